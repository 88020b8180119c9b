// Argument parsing of the commands.
#include "host/tovrek-host/common/cli.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace tovrek::host {

// Splits a command's arguments into flags, valued options and positionals, and turns bad input
// into UsageError. The constructor makes one pass and sorts each argument by the two sets of known
// names; Value and ExpectPositional then read what it stored. ParseInteger and AbsolutePath work
// on single strings and share no state with it.
ParsedArgs::ParsedArgs(const std::vector<std::string> &args,
                       const std::set<std::string> &knownFlags,
                       const std::set<std::string> &knownValued) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Anything shorter than three characters is positional, so "-h" and a bare "--" land here.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> inlineValue;
        // Splits at the first '=' only: "--name=a=b" gives name "name" and value "a=b".
        if (size_t eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.erase(eq);
        }
        if (knownFlags.count(name) != 0) {
            if (inlineValue) {
                throw UsageError("option --" + name + " takes no value");
            }
            flags.insert(name);
        } else if (knownValued.count(name) != 0) {
            if (inlineValue) {
                values[name] = *inlineValue;
            } else if (i + 1 < args.size()) {
                // Takes the next argument whatever it looks like, even one starting with "--"; the
                // increment keeps the loop from parsing it again. A repeated option keeps its last
                // value.
                values[name] = args[++i];
            } else {
                throw UsageError("option --" + name + " needs a value");
            }
        } else {
            throw UsageError("unknown option --" + name);
        }
    }
}

std::optional<std::string> ParsedArgs::Value(const std::string &name) const {
    auto found = values.find(name);
    if (found == values.end()) {
        return std::nullopt;
    }
    return found->second;
}

void ParsedArgs::ExpectPositional(size_t min, size_t max) const {
    if (positional.size() < min) {
        throw UsageError("missing argument");
    }
    if (positional.size() > max) {
        // positional[max] is the first surplus argument; the size check above makes the index
        // valid.
        throw UsageError("unexpected argument '" + positional[max] + "'");
    }
}

int64_t ParseInteger(const std::string &text, const std::string &what, int64_t min, int64_t max) {
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // On overflow strtoll returns the nearest limit, which could pass the range check, so ERANGE
    // is tested. Blanks are searched for because strtoll skips leading ones.
    if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE ||
        text.find_first_of(" \t") != std::string::npos) {
        throw UsageError(what + " must be a whole number, got '" + text + "'");
    }
    if (value < min || value > max) {
        throw UsageError(what + " must be between " + std::to_string(min) + " and " +
                         std::to_string(max) + ", got " + text);
    }
    return value;
}

bool WantsHelp(const std::vector<std::string> &args) {
    for (const std::string &arg : args) {
        if (arg == "--help" || arg == "-h") {
            return true;
        }
    }
    return false;
}

std::string AbsolutePath(const std::string &path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        absolute = path;
    }
    std::string text = absolute.lexically_normal().string();
    // Normalizing "/a/b/" keeps the final slash, so it is cut to "/a/b"; the size test leaves the
    // root "/" whole.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

}  // namespace tovrek::host
