// Command-line plumbing shared by the commands: argument parsing with usage errors, number
// parsing and exit codes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrek::host {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A command line the user got wrong; main prints it with a pointer to --help and exits 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options of one command: "--name value" (or "--name=value") for valued options, "--name" for
// flags; everything else is positional. Anything unknown is a UsageError.
class ParsedArgs {
public:
    ParsedArgs(const std::vector<std::string> &args, const std::set<std::string> &flags,
               const std::set<std::string> &valued);

    bool Flag(const std::string &name) const { return flags.count(name) != 0; }
    std::optional<std::string> Value(const std::string &name) const;
    const std::vector<std::string> &Positional() const { return positional; }
    // Fails unless there are between min and max positional arguments.
    void ExpectPositional(size_t min, size_t max) const;

private:
    std::set<std::string> flags;
    std::map<std::string, std::string> values;
    std::vector<std::string> positional;
};

// A whole decimal number within [min, max]; what names the value in the error message.
int64_t ParseInteger(const std::string &text, const std::string &what, int64_t min, int64_t max);

// True when any argument asks for help.
bool WantsHelp(const std::vector<std::string> &args);

// "/a/b/../c/" → "/a/c", made absolute from the current directory.
std::string AbsolutePath(const std::string &path);

}  // namespace tovrek::host
