// Reading a password or another secret without it ever being an argument of the process: an
// argument is readable by every local user in /proc/<pid>/cmdline and in `ps`.
#pragma once

#include <string>

namespace tovrek::host {

// Longer than any secret field the settings hold; a longer line is refused, not cut.
inline constexpr size_t kMaxSecretLine = 4096;

// One line of standard input without its line end. When standard input is a terminal, prompt
// goes to standard error and echo is off while it is typed. False at the end of input, or when
// the line is longer than kMaxSecretLine (*secret is then cleared).
bool ReadSecretLine(const std::string &prompt, std::string *secret);

}  // namespace tovrek::host
