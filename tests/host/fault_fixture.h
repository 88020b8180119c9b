// The host run under faults: the real tovrek-host in child processes with a synthetic intruder
// camera, and the checks that the evidence it leaves (pictures, index files, messages, pages,
// logs) is whole whatever stopped it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/host_fixture.h"
#include "tests/support/jpeg_reading.h"
#include "tests/support/test_support.h"

namespace tovrek::test::faults {

namespace fs = std::filesystem;

// The program with its standard error joined to its standard output; args[0] may be "--as"
// followed by a command prefix ending in "--" (a user switch), then the host's arguments.
TOVREK_CHILD(FaultHost) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> words;
    size_t first = 0;
    if (!args.empty() && args[0] == "--as") {
        for (first = 1; first < args.size() && args[first] != "--"; ++first) {
            words.push_back(args[first]);
        }
        ++first;
    }
    words.push_back(HostPath());
    words.insert(words.end(),
                 args.begin() + static_cast<std::ptrdiff_t>(std::min(first, args.size())),
                 args.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::perror(argv[0]);
    return 127;
}

using Result = tovrek::test::ProgramResult;

inline std::vector<fs::path> FilesEndingIn(const fs::path &dir, const std::string &ending) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_symlink(error) && entry.is_regular_file(error) &&
            name.size() >= ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Starts with SOI, ends with EOI and decodes to its last line without a warning.
inline bool IsWholeJpeg(const std::string &bytes) {
    if (bytes.size() < 4 || bytes.compare(0, 2, "\xFF\xD8") != 0 ||
        bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") != 0) {
        return false;
    }
    DecodedJpeg picture;
    return DecodeJpeg(bytes, &picture) && picture.warnings == 0;
}

// "KORVA Alarm hh:mm:ss UTC Month dd yyyy <text>" and CR LF, once.
inline bool IsWholeMessage(const std::string &message) {
    int hour = -1, minute = -1, second = -1, day = -1, year = -1, consumed = 0;
    char month[32] = {};
    if (std::sscanf(message.c_str(), "KORVA Alarm %2d:%2d:%2d UTC %31[A-Za-z] %2d %4d %n", &hour,
                    &minute, &second, month, &day, &year, &consumed) != 6 ||
        consumed == 0) {
        return false;
    }
    const size_t end = message.find("\r\n");
    return end != std::string::npos && end + 2 == message.size() &&
           static_cast<size_t>(consumed) < end && hour < 24 && minute < 60 && year >= 2000;
}

inline bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every file of the evidence that is not whole, one line each: pictures that are not whole
// JPEGs, index files of another size than their record, messages that do not parse, pages cut
// short, and pictures a page lists that are temporaries, missing or not whole.
inline std::vector<std::string> TornEvidence(const std::string &installRoot) {
    std::vector<std::string> torn;
    const fs::path root(installRoot);
    for (const fs::path &picture : FilesEndingIn(root / "Alarm", ".jpg")) {
        if (!IsWholeJpeg(ReadFileBytes(picture.string()))) {
            torn.push_back("picture not a whole JPEG: " + picture.string() + " (" +
                           std::to_string(fs::file_size(picture)) + " bytes)");
        }
    }
    for (const fs::path &index : FilesEndingIn(root, ".ipr")) {
        const auto size = fs::file_size(index);
        if (size != 1068) {
            torn.push_back("index file of " + std::to_string(size) + " bytes: " + index.string());
        }
    }
    for (const fs::path &message : FilesEndingIn(root / "PostBox", ".msg")) {
        if (!IsWholeMessage(ReadFileBytes(message.string()))) {
            torn.push_back("message not whole: " + message.string());
        }
    }
    for (const fs::path &page : FilesEndingIn(root, ".html")) {
        const std::string text = ReadFileBytes(page.string());
        // The system's pages end in CRLF or nothing; the help pages of the install are text
        // files with Unix line ends.
        if (!EndsWith(text, "</html>") && !EndsWith(text, "</html>\r\n") &&
            !EndsWith(text, "</html>\n")) {
            torn.push_back("page cut short: " + page.string() + " (" + std::to_string(text.size()) +
                           " bytes)");
        }
        // What a page shows of the camera's pictures.
        for (size_t at = 0; (at = text.find("src=\"JPG/", at)) != std::string::npos;) {
            at += 9;
            const std::string name = text.substr(at, text.find('"', at) - at);
            const fs::path listed = page.parent_path() / "JPG" / name;
            if (EndsWith(name, ".tmp") || name.find(".tmp") != std::string::npos) {
                torn.push_back("page lists a temporary: " + page.string() + " -> " + name);
            } else if (fs::exists(listed) && !IsWholeJpeg(ReadFileBytes(listed.string()))) {
                torn.push_back("page lists a torn picture: " + page.string() + " -> " + name);
            }
        }
    }
    return torn;
}

// The last bytes of a file (fewer when it is shorter).
inline std::string TailOf(const fs::path &path, size_t count) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return {};
    }
    std::string tail(count, '\0');
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
    }
    const long from = size > static_cast<long>(count) ? size - static_cast<long>(count) : 0;
    size_t got = 0;
    if (size >= 0 && std::fseek(file, from, SEEK_SET) == 0) {
        got = std::fread(tail.data(), 1, count, file);
    }
    std::fclose(file);
    tail.resize(got);
    return tail;
}

// A cheap look for a file caught in the middle of its write: a picture without its end marker,
// an index file short of its record, a page without its end. For probing a stopped process.
inline bool SomethingHalfWritten(const std::string &installRoot) {
    const fs::path root(installRoot);
    for (const fs::path &picture : FilesEndingIn(root / "Alarm", ".jpg")) {
        if (TailOf(picture, 2) != "\xFF\xD9") {
            return true;
        }
    }
    for (const fs::path &index : FilesEndingIn(root, ".ipr")) {
        std::error_code error;
        if (fs::file_size(index, error) != 1068) {
            return true;
        }
    }
    for (const fs::path &page : FilesEndingIn(root, ".html")) {
        const std::string tail = TailOf(page, 9);
        if (!EndsWith(tail, "</html>") && !EndsWith(tail, "</html>\r\n")) {
            return true;
        }
    }
    return false;
}

inline std::string Lines(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += "  " + line + "\n";
    }
    return text;
}

class HostFaultTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ::unsetenv("TOVREK_WINDOWS_VERSION");
    }

    // args may begin with "--as" (see FaultHost).
    Result Host(const std::vector<std::string> &args, int timeoutMs = 60000) {
        return tovrek::test::RunChild("FaultHost", args, timeoutMs);
    }

    // Installed, with one camera that sees an intruder walk through every few seconds and
    // gives the alarm five seconds after the motion starts. Large frames make each picture
    // take long enough to write that a fault falls inside a write as often as between two.
    void InstallWithIntruder(const std::string &size = "1280x960") {
        Install();
        if (HasFatalFailure()) {
            return;
        }
        Result result = Host({"synthetic", "add", "--name", "Yard Cam", "--scene", "intruder",
                              "--enter", "1", "--leave", "14", "--rate", "10", "--size", size});
        ASSERT_EQ(result.code, 0) << result.output;
        result = Host({"cameras", "add", "--device", "Yard Cam", "--name", "Yard",
                       "leaveImmediate=1", "enterTime=5", "detectFps=10", "size=" + size});
        ASSERT_EQ(result.code, 0) << result.output;
    }
};

}  // namespace tovrek::test::faults
