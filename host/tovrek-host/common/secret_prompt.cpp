// The secrets' prompt: echo off on a terminal, one bounded line otherwise.
#include "host/tovrek-host/common/secret_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace tovrek::host {

bool ReadSecretLine(const std::string &prompt, std::string *secret) {
    secret->clear();
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    termios saved{};
    bool quiet = false;
    if (terminal) {
        std::cerr << prompt << std::flush;
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios silent = saved;
            silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) == 0;
        }
    }
    bool complete = false;
    bool tooLong = false;
    for (;;) {
        const int c = std::cin.get();
        if (c == std::char_traits<char>::eof()) {
            break;
        }
        if (c == '\n') {
            complete = true;
            break;
        }
        if (secret->size() >= kMaxSecretLine) {
            tooLong = true;
            continue;  // the rest of the line is read, so that it is not taken for the next
        }
        secret->push_back(static_cast<char>(c));
    }
    if (quiet) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    if (terminal) {
        std::cerr << "\n";
    }
    if (!secret->empty() && secret->back() == '\r') {
        secret->pop_back();
    }
    if (tooLong) {
        secret->clear();
        return false;
    }
    // A last line without its newline still counts.
    return complete || !secret->empty();
}

}  // namespace tovrek::host
