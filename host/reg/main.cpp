// tovrek-reg: query, change, export and import the registry hives of the platform layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/reg/reg_file.h"
#include "platform/base/atomic_file.h"
#include "platform/registry/unique_hkey.h"

namespace tovrek::reg {

namespace {

// Turns one command line into one registry operation and an exit code. main settles the command,
// ParseOptions sorts the other arguments into an Options, and the key path is parsed before Query,
// Add, Delete or Export receives it; import takes only a file name. No key or file is opened until
// the arguments have passed these checks. Add, Delete and Export ask through Confirm before they
// overwrite or delete, unless force is set. Errors go through Usage or Fail, whose results travel
// back unchanged as the exit code, and the .reg format itself is left to the regfile functions.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char *kUsage =
    "Usage:\n"
    "  tovrek-reg query KEY [/v NAME | /ve] [/s]\n"
    "  tovrek-reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  tovrek-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  tovrek-reg export KEY FILE [/y]\n"
    "  tovrek-reg import FILE\n"
    "\n"
    "KEY is ROOT\\SubKey with ROOT one of HKLM, HKCU, HKCR (or HKEY_LOCAL_MACHINE,\n"
    "HKEY_CURRENT_USER, HKEY_CLASSES_ROOT). Options may also be written -v, -ve, ...\n"
    "  /v NAME  the value NAME          /ve  the default (unnamed) value\n"
    "  /va      every value of the key  /s   query: the whole tree below KEY\n"
    "  /t TYPE  REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
    "           REG_BINARY, REG_NONE\n"
    "  /s SEP   add: separator of REG_MULTI_SZ parts (default \\0)\n"
    "  /d DATA  the data: text, a number (decimal or 0x hex) or hex digits for binary\n"
    "  /f /y    change or overwrite without asking\n"
    "\n"
    "Files are in the format of the Windows registry editor: \"Windows Registry Editor\n"
    "Version 5.00\" (UTF-16LE) or \"REGEDIT4\". An import that has an error changes nothing.\n"
    "Exit codes: 0 done, 1 failed or declined, 2 bad arguments.\n";

// Returns the exit code rather than ending the process, so a caller can write "return Usage(...)"
// and the handles it holds are released on the way out.
int Usage(const std::string &message) {
    std::cerr << "tovrek-reg: " << message << "\n"
              << "Try 'tovrek-reg --help'.\n";
    return kExitUsage;
}

// Counterpart of Usage for arguments that were fine but whose work failed. A "no" at Confirm ends
// here too.
int Fail(const std::string &message) {
    std::cerr << "ERROR: " << message << "\n";
    return kExitFailed;
}

struct Options {
    // When this is set and valueName is empty, the key's default value is meant; when it is clear,
    // valueName has no meaning.
    bool hasValue = false;  // /v or /ve
    std::string valueName;
    // ParseOptions never sets this together with hasValue, and Delete picks its branch on that
    // basis.
    bool allValues = false;
    bool recursive = false;
    // Set by both /f and /y; the table of allowed options decides which of the two a command
    // accepts.
    bool force = false;
    bool hasType = false;
    // Stored in upper case by ParseOptions, because EncodeData compares it exactly with its table
    // of names.
    std::string type = "REG_SZ";
    bool hasData = false;
    std::string data;
    bool hasSeparator = false;
    // Two characters, a backslash and a zero, not a NUL byte: a user can type these in a shell,
    // whereas an argument cannot contain a NUL.
    std::string separator = "\\0";
    // Arguments that are not options, in the order given: the key path first, then the file for
    // export. For import the only entry is the file.
    std::vector<std::string> positional;
};

// Brings an option to the one spelling the tables use, so "-VE" becomes "/ve". Only the first
// character is changed from '-' to '/', so "--x" becomes "/-x" and matches no option name.
std::string LowerOption(const std::string &arg) {
    std::string lower = arg;
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (!lower.empty() && lower[0] == '-') {
        lower[0] = '/';
    }
    return lower;
}

// Parses the options a command allows; false with *message on anything else.
bool ParseOptions(const std::string &command, const std::vector<std::string> &args,
                  Options *options, std::string *message) {
    auto allowed = [&](const std::string &option) {
        static const std::vector<std::pair<std::string, std::string>> kAllowed = {
            {"query", "/v /ve /s"},
            {"add", "/v /ve /t /s /d /f"},
            {"delete", "/v /ve /va /f"},
            {"export", "/y"},
            {"import", ""}};
        for (const auto &entry : kAllowed) {
            if (entry.first == command) {
                // The blanks around both strings make this a whole-word search; without them "/v"
                // would also be found inside "/ve". For import the text searched is two blanks, so
                // no option is found.
                return (" " + entry.second + " ").find(" " + option + " ") != std::string::npos;
            }
        }
        return false;
    };
    // Only the known option names count as options, so that POSIX paths such as /tmp/x.reg
    // are taken as arguments; "--" ends the options.
    static const std::vector<std::string> kOptionNames = {"/v", "/ve", "/va", "/s",
                                                          "/t", "/d",  "/f",  "/y"};
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Only the first "--" is swallowed. A second one is an ordinary argument, as is everything
        // else after the first.
        if (arg == "--" && !optionsEnded) {
            optionsEnded = true;
            continue;
        }
        bool isOption = false;
        if (!optionsEnded && arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-')) {
            for (const std::string &name : kOptionNames) {
                isOption = isOption || LowerOption(arg) == name;
            }
            // The two prefixes are treated differently: an unknown word with '-' is an error,
            // while one with '/' may be a path and falls through to the positional arguments. A
            // lone "-" is too short for the test above and is positional as well.
            if (!isOption && arg[0] == '-') {
                *message = "unknown option " + arg;
                return false;
            }
        }
        if (!isOption) {
            options->positional.push_back(arg);
            continue;
        }
        std::string option = LowerOption(arg);
        // A known option that does not belong to this command is refused here instead of being
        // taken as a path, so a file really called "/s" has to come after "--".
        if (!allowed(option)) {
            *message = "the option " + arg + " is not known to '" + command + "'";
            return false;
        }
        // /s has two meanings: for add it is the separator and takes an argument, for query it is
        // a plain switch.
        bool takesArgument = option == "/v" || option == "/t" || option == "/d" ||
                             (option == "/s" && command == "add");
        std::string argument;
        if (takesArgument) {
            if (i + 1 >= args.size()) {
                *message = "the option " + arg + " needs an argument";
                return false;
            }
            // The next argument is taken as it stands, even if it looks like an option, so "/d -v"
            // stores the text "-v". Advancing i keeps the loop from reading it a second time.
            argument = args[++i];
        }
        if (option == "/v" || option == "/ve" || option == "/va") {
            // Covers a repeated /v as well as a mix of the three, so valueName can never be
            // overwritten by a later option.
            if (options->hasValue || options->allValues) {
                *message = "only one of /v, /ve and /va may be given";
                return false;
            }
            options->hasValue = option != "/va";
            options->allValues = option == "/va";
            // /ve takes no argument, so argument is still empty here and the name becomes that of
            // the default value.
            options->valueName = argument;
        } else if (option == "/s" && command == "add") {
            options->hasSeparator = true;
            options->separator = argument;
        } else if (option == "/s") {
            options->recursive = true;
        } else if (option == "/t") {
            options->hasType = true;
            options->type = argument;
            for (char &c : options->type) {
                if (c >= 'a' && c <= 'z') {
                    c = static_cast<char>(c - 'a' + 'A');
                }
            }
        } else if (option == "/d") {
            options->hasData = true;
            options->data = argument;
        } else if (option == "/f" || option == "/y") {
            options->force = true;
        }
    }
    return true;
}

// Asks on standard output and reads one line. End of input counts as "no", so an unattended run
// without /f or /y changes nothing that needs an answer.
bool Confirm(const std::string &question) {
    std::cout << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::cout << "\n";
        return false;
    }
    // Only these five spellings agree; an empty line or anything else declines.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

// Returns null for a type without a name here, so the result must be tested before use, as
// TypeText does.
const char *TypeName(DWORD type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return nullptr;
    }
}

// Gives the display form of stored bytes. The number branches require the exact size, so a
// REG_DWORD with 3 bytes falls through to the hex dump at the end, together with REG_BINARY,
// REG_NONE and types without a name.
std::string FormatData(DWORD type, const std::vector<BYTE> &data) {
    char buffer[32];
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::string text(data.begin(), data.end());
        // Cuts at the first NUL. If there is none, find returns npos and substr keeps the whole
        // text.
        return text.substr(0, text.find('\0'));
    }
    if (type == REG_MULTI_SZ) {
        std::string text(data.begin(), data.end());
        // Drops the terminators at the end, so that only the separators between parts are shown:
        // the bytes of "a", NUL, "b", NUL, NUL print as a\0b. That is also the default form in
        // which add accepts such data.
        while (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        std::string shown;
        for (char c : text) {
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        }
        return shown;
    }
    if (type == REG_DWORD && data.size() == 4) {
        // The lowest byte is stored first: 10 02 00 00 gives 0x210. The cast on the last byte is
        // needed because a byte of 0x80 or more, shifted by 24, does not fit a signed int.
        uint32_t value =
            data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
        std::snprintf(buffer, sizeof buffer, "0x%x", value);
        return buffer;
    }
    if (type == REG_QWORD && data.size() == 8) {
        uint64_t value = 0;
        // Starts at the highest byte, which is stored last, and pushes it up by 8 bits with each
        // further byte.
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | data[static_cast<size_t>(i)];
        }
        std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
        return buffer;
    }
    std::string hex;
    for (BYTE b : data) {
        std::snprintf(buffer, sizeof buffer, "%02X", b);
        hex += buffer;
    }
    return hex;
}

std::string TypeText(DWORD type) {
    const char *name = TypeName(type);
    // The number is kept in the text, so a value of an unnamed type can still be told apart: type
    // 6 prints as REG_UNKNOWN(6).
    return name != nullptr ? std::string(name) : "REG_UNKNOWN(" + std::to_string(type) + ")";
}

void PrintValue(const std::string &name, DWORD type, const std::vector<BYTE> &data) {
    std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeText(type) << "    "
              << FormatData(type, data) << "\n";
}

// Asks first for the size and then for the data. Any failure gives false, which Query reports as a
// missing value and Add takes to mean that there is nothing to overwrite.
bool ReadValue(HKEY key, const std::string &name, DWORD *type, std::vector<BYTE> *data) {
    DWORD size = 0;
    if (RegQueryValueExA(key, name.c_str(), nullptr, type, nullptr, &size) != ERROR_SUCCESS) {
        return false;
    }
    data->assign(size, 0);
    if (RegQueryValueExA(key, name.c_str(), nullptr, type, data->data(), &size) != ERROR_SUCCESS) {
        return false;
    }
    // The second call stores the size it really delivered, so the vector is cut to that if the
    // value became shorter in between.
    data->resize(size);
    return true;
}

void PrintValues(HKEY key) {
    std::vector<char> name(16384);
    for (DWORD index = 0;; ++index) {
        // In and out parameter: the room in the buffer before the call, the length of the name
        // after it. It therefore has to be set again before each call.
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD type = 0;
        DWORD size = 0;
        if (RegEnumValueA(key, index, name.data(), &nameSize, nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS) {
            break;
        }
        std::vector<BYTE> data(size);
        // The first call left the length of this name here, for example 3 for "abc", which would
        // be too little room for the name and its NUL.
        nameSize = static_cast<DWORD>(name.size());
        if (RegEnumValueA(key, index, name.data(), &nameSize, nullptr, &type, data.data(), &size) !=
            ERROR_SUCCESS) {
            break;
        }
        data.resize(size);
        // Built from the returned length, not from a search for the NUL, since the buffer is
        // reused and may hold the rest of a longer name.
        PrintValue(std::string(name.data(), nameSize), type, data);
    }
    std::cout << "\n";
}

// The key, its values and its subkeys; with recursive, each subkey the same way, depth first.
// The walk keeps its own stack (open key, length of the path above it), so no depth of keys
// can exhaust the thread's stack.
void QueryTree(HKEY top, const std::string &topPath, bool recursive) {
    std::cout << topPath << "\n";
    PrintValues(top);
    char sub[MAX_PATH];
    if (!recursive) {
        // Without recursive the subkeys are only named, not opened, so keys the user may not read
        // are listed too.
        for (DWORD index = 0; RegEnumKeyA(top, index, sub, sizeof sub) == ERROR_SUCCESS; ++index) {
            std::cout << topPath << "\\" << sub << "\n";
        }
        return;
    }
    struct Level {
        // Used for the calls on this level. For the levels below the top it is the same handle
        // that owned holds, so it is valid only while the level is on the stack.
        HKEY key;
        platform::UniqueHkey owned;  // null for the caller's key
        size_t parentLength;
        DWORD nextSubkey = 0;
    };
    std::string path = topPath;
    std::vector<Level> stack;
    // The caller keeps ownership of top, so owned stays null. The parent length is the full
    // length, which makes the final resize leave the path as it is.
    stack.push_back(Level{top, platform::UniqueHkey(), path.size()});
    while (!stack.empty()) {
        // The reference is good only until the push_back at the end of the loop, which may move
        // the elements.
        Level &level = stack.back();
        if (RegEnumKeyA(level.key, level.nextSubkey, sub, sizeof sub) != ERROR_SUCCESS) {
            // This level is done: its name is cut off the shared path, and the loop goes on with
            // the parent, whose nextSubkey already points at the next sibling.
            path.resize(level.parentLength);
            stack.pop_back();
            continue;
        }
        // Advanced before the open, so that a subkey which cannot be opened is passed over;
        // otherwise the continue below would try the same one for ever.
        ++level.nextSubkey;
        HKEY child = nullptr;
        if (RegOpenKeyExA(level.key, sub, 0, KEY_READ, &child) != ERROR_SUCCESS) {
            continue;
        }
        platform::UniqueHkey owned(child);
        const size_t parentLength = path.size();
        path += "\\";
        path += sub;
        std::cout << path << "\n";
        PrintValues(child);
        // Moving owned into the level keeps the child open while its own subkeys are listed.
        // parentLength was taken before the name was added, so it marks where to cut.
        stack.push_back(Level{child, std::move(owned), parentLength});
    }
}

int Query(const regfile::KeyPath &path, const Options &options) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(path.root, path.subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return Fail("The registry key " + path.Full() + " does not exist.");
    }
    platform::UniqueHkey owned(key);
    // A named value is looked up and printed alone; options.recursive matters only for the listing
    // of a whole key below.
    if (options.hasValue) {
        DWORD type = 0;
        std::vector<BYTE> data;
        if (!ReadValue(key, options.valueName, &type, &data)) {
            return Fail("The value " +
                        (options.valueName.empty() ? "(Default)" : options.valueName) +
                        " does not exist in " + path.Full() + ".");
        }
        std::cout << path.Full() << "\n";
        PrintValue(options.valueName, type, data);
        return kExitOk;
    }
    QueryTree(key, path.Full(), options.recursive);
    return kExitOk;
}

// Accepts decimal and 0x numbers up to limit. A leading sign is refused first because strtoull
// takes "-1" and wraps it to the largest value.
bool ParseNumber(const std::string &text, uint64_t limit, uint64_t *value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a failure of this call.
    errno = 0;
    char *end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    // The test of end refuses text after the number, as in "12abc". For a REG_DWORD the limit
    // refuses 0x100000000, which fits 64 bits but not 32.
    if (errno != 0 || *end != '\0' || parsed > limit) {
        return false;
    }
    *value = parsed;
    return true;
}

// Converts /d to stored bytes for the type; false with *message when it does not fit.
bool EncodeData(const Options &options, DWORD *type, std::vector<BYTE> *bytes,
                std::string *message) {
    static const std::pair<const char *, DWORD> kTypes[] = {
        {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_MULTI_SZ", REG_MULTI_SZ},
        {"REG_DWORD", REG_DWORD}, {"REG_QWORD", REG_QWORD},         {"REG_BINARY", REG_BINARY},
        {"REG_NONE", REG_NONE}};
    bool known = false;
    for (const auto &entry : kTypes) {
        if (options.type == entry.first) {
            *type = entry.second;
            known = true;
        }
    }
    if (!known) {
        *message = "unknown type " + options.type;
        return false;
    }
    const std::string &data = options.data;
    bytes->clear();
    switch (*type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            bytes->assign(data.begin(), data.end());
            // The terminating NUL is part of the stored data. Without /d the text is empty and
            // this NUL is all that is stored.
            bytes->push_back(0);
            return true;
        case REG_MULTI_SZ: {
            // find would report an empty separator at start every time, and start would never move
            // on.
            if (options.separator.empty()) {
                *message = "the separator of /s must not be empty";
                return false;
            }
            size_t start = 0;
            // For empty data the loop is skipped; otherwise it ends at the break. With the default
            // separator, a\0b is split at position 1, start moves to 3, and the bytes become 61 00
            // 62 00, to which the line after the loop adds the closing 00.
            while (!data.empty()) {
                size_t at = data.find(options.separator, start);
                std::string part =
                    data.substr(start, at == std::string::npos ? std::string::npos : at - start);
                bytes->insert(bytes->end(), part.begin(), part.end());
                bytes->push_back(0);
                if (at == std::string::npos) {
                    break;
                }
                start = at + options.separator.size();
            }
            bytes->push_back(0);
            return true;
        }
        case REG_DWORD:
        case REG_QWORD: {
            uint64_t value = 0;
            bool dword = *type == REG_DWORD;
            // Missing data counts as 0. The limit is chosen by type, so the loop below cannot drop
            // bits that are set.
            if (!data.empty() && !ParseNumber(data, dword ? 0xFFFFFFFFULL : ~0ULL, &value)) {
                *message = "the data is not a " + std::string(dword ? "32" : "64") +
                           "-bit number: " + data;
                return false;
            }
            for (int i = 0; i < (dword ? 4 : 8); ++i) {
                // Lowest byte first, the order FormatData reads: 0x1234 as a REG_DWORD becomes 34
                // 12 00 00.
                bytes->push_back(static_cast<BYTE>(value >> (8 * i)));
            }
            return true;
        }
        // Reached for REG_BINARY and REG_NONE, the remaining types in the table. Each two digits
        // give one byte, so "0aFF" becomes 0A FF and empty data gives no bytes.
        default: {
            if (data.size() % 2 != 0) {
                *message = "binary data needs an even number of hex digits";
                return false;
            }
            for (size_t i = 0; i < data.size(); i += 2) {
                char pair[3] = {data[i], data[i + 1], '\0'};
                char *end = nullptr;
                long value = std::strtol(pair, &end, 16);
                // strtol on its own would take a sign or a leading blank, as in "+5", so the first
                // character is tested as well as the end of the number.
                if (*end != '\0' || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') {
                    *message = "binary data must be hex digits: " + data;
                    return false;
                }
                bytes->push_back(static_cast<BYTE>(value));
            }
            return true;
        }
    }
}

int Add(const regfile::KeyPath &path, const Options &options) {
    if ((options.hasType || options.hasData || options.hasSeparator) && !options.hasValue) {
        return Usage("/t, /s and /d need /v NAME or /ve");
    }
    DWORD type = REG_SZ;
    std::vector<BYTE> bytes;
    std::string message;
    // The data is converted before the key is created, so a mistake in /t or /d leaves no new
    // empty key behind.
    if (options.hasValue && !EncodeData(options, &type, &bytes, &message)) {
        return Usage(message);
    }
    HKEY key = nullptr;
    // Opens the key if it exists and creates it otherwise, so add works the same way for both.
    LONG rc = RegCreateKeyExA(path.root, path.subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        return Fail("cannot create " + path.Full() + " (error " + std::to_string(rc) + ")");
    }
    platform::UniqueHkey owned(key);
    if (!options.hasValue) {
        std::cout << "The operation completed successfully.\n";
        return kExitOk;
    }
    DWORD existingType = 0;
    std::vector<BYTE> existing;
    // The order matters: with force the old value is not read at all, and the question is asked
    // only when there is something to overwrite. A value that exists also means the key was there
    // before, so declining leaves nothing new.
    if (!options.force && ReadValue(key, options.valueName, &existingType, &existing) &&
        !Confirm("Value " + (options.valueName.empty() ? "(Default)" : options.valueName) +
                 " exists, overwrite it")) {
        return Fail("The operation was cancelled.");
    }
    rc = RegSetValueExA(key, options.valueName.c_str(), 0, type, bytes.data(),
                        static_cast<DWORD>(bytes.size()));
    if (rc != ERROR_SUCCESS) {
        return Fail("cannot write the value (error " + std::to_string(rc) + ")");
    }
    std::cout << "The operation completed successfully.\n";
    return kExitOk;
}

int Delete(const regfile::KeyPath &path, const Options &options) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(path.root, path.subKey.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        return Fail("The registry key " + path.Full() + " does not exist.");
    }
    platform::UniqueHkey owned(key);
    // Used in both the question and the error message, so the user is told of the same target each
    // time.
    std::string what = options.allValues ? "every value of " + path.Full()
                       : options.hasValue
                           ? "the value " +
                                 (options.valueName.empty() ? "(Default)" : options.valueName) +
                                 " of " + path.Full()
                           : "the registry key " + path.Full() + " and everything below it";
    // Only the deletion of the key itself is refused for a root; single values or all values of a
    // root key may still be deleted.
    if (!options.hasValue && !options.allValues && path.subKey.empty()) {
        return Usage("a whole root cannot be deleted");
    }
    if (!options.force && !Confirm("Permanently delete " + what)) {
        return Fail("The operation was cancelled.");
    }
    LONG rc = ERROR_SUCCESS;
    if (options.hasValue) {
        rc = RegDeleteValueA(key, options.valueName.c_str());
    } else if (options.allValues) {
        RegistryBatch batch(path.root);
        // The names are collected before the first deletion. Deleting during the enumeration would
        // shift the indexes: with a, b, c, removing a at index 0 moves c to index 1, and b would
        // be missed.
        std::vector<std::string> names;
        std::vector<char> name(16384);
        for (DWORD index = 0;; ++index) {
            DWORD size = static_cast<DWORD>(name.size());
            if (RegEnumValueA(key, index, name.data(), &size, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            names.emplace_back(name.data(), size);
        }
        for (const std::string &valueName : names) {
            // After the first failure the remaining names are skipped and rc keeps that error for
            // the message; the batch is then cancelled.
            if (rc == ERROR_SUCCESS) {
                rc = RegDeleteValueA(key, valueName.c_str());
            }
        }
        if (rc != ERROR_SUCCESS) {
            batch.Cancel();
        }
    } else {
        // Lets go of this function's own handle first, since RegDeleteTreeA goes by path from the
        // root and needs no open key.
        owned.Reset();
        rc = RegDeleteTreeA(path.root, path.subKey.c_str());
    }
    if (rc != ERROR_SUCCESS) {
        return Fail("cannot delete " + what + " (error " + std::to_string(rc) + ")");
    }
    std::cout << "The operation completed successfully.\n";
    return kExitOk;
}

// Writes bytes to file through a new temporary in the same directory that is then renamed over
// it: whatever stands at file (a link another user planted, a file being read) is replaced,
// never opened, followed or truncated, and a failure leaves it as it was. The file is created
// readable by its owner only.
bool WriteFileReplacing(const std::string &file, const std::string &bytes, std::string *error) {
    // The directory is worked out for the warning below: "a/b.reg" gives "a", "/b.reg" gives "/"
    // and a bare name gives ".".
    const size_t slash = file.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : file.substr(0, slash);
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    // A path such as "out/" has nothing after the last slash, and "." and ".." stand for
    // directories, so none of them can be replaced by a file.
    if (base.empty() || base == "." || base == "..") {
        *error = "cannot write " + file + ": not a file name";
        return false;
    }
    const platform::AtomicWriteResult written =
        platform::WriteFileAtomically(file, bytes, {0600, true, true});
    if (!written.Replaced()) {
        *error = "cannot write " + file + ": " + std::strerror(written.error);
        return false;
    }
    // The rename itself is made durable too; a failure here cannot undo it, so it is only said.
    if (!written.Ok()) {
        std::cerr << "tovrek-reg: warning: " << directory
                  << " could not be synced; the new file may not survive a power loss\n";
    }
    return true;
}

int Export(const regfile::KeyPath &path, const std::string &file, const Options &options) {
    // lstat: a link at the name is something that would be replaced, even a dangling one.
    struct stat existing {};
    // Asked before the export is built, so declining costs no walk through the registry.
    if (!options.force && ::lstat(file.c_str(), &existing) == 0 &&
        !Confirm("The file " + file + " exists, overwrite it")) {
        return Fail("The operation was cancelled.");
    }
    std::string bytes;
    std::string error;
    // The whole text is built in memory first. If a key cannot be read, an existing file has not
    // been touched yet.
    if (!regfile::ExportRegFile(path, &bytes, &error)) {
        return Fail(error);
    }
    // The file carries the cipher tables next to the records they open, so it is as private
    // as the settings themselves.
    if (!WriteFileReplacing(file, bytes, &error)) {
        return Fail(error);
    }
    std::cout << "The operation completed successfully.\n";
    return kExitOk;
}

int Import(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return Fail("cannot read " + file + ": " + std::strerror(errno));
    }
    std::ostringstream content;
    // Reads the bytes undecoded, since the importer picks the encoding from the first ones. An
    // empty file gives an empty string, which is then refused for its missing header.
    content << in.rdbuf();
    std::string error;
    if (!regfile::ImportRegFile(content.str(), &error)) {
        return Fail(file + ": " + error + "; nothing was imported.");
    }
    std::cout << "The operation completed successfully.\n";
    return kExitOk;
}

}  // namespace

}  // namespace tovrek::reg

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return tovrek::reg::Usage("a command is needed");
    }
    std::string command = args[0];
    // Only the copy is lowered, so "QUERY" works while an error message still shows the command as
    // typed.
    for (char &c : command) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (command == "--help" || command == "-h" || command == "/?" || command == "help") {
        std::cout << tovrek::reg::kUsage;
        return tovrek::reg::kExitOk;
    }
    if (command != "query" && command != "add" && command != "delete" && command != "export" &&
        command != "import") {
        return tovrek::reg::Usage("unknown command '" + args[0] + "'");
    }
    args.erase(args.begin());
    // Looked for before the options are parsed, so a request for help is answered even when the
    // rest of the line has mistakes.
    for (const std::string &arg : args) {
        if (arg == "--help" || arg == "/?") {
            std::cout << tovrek::reg::kUsage;
            return tovrek::reg::kExitOk;
        }
    }
    tovrek::reg::Options options;
    std::string message;
    if (!tovrek::reg::ParseOptions(command, args, &options, &message)) {
        return tovrek::reg::Usage(message);
    }
    // The count is checked here once, which makes the use of positional[0] and, for export,
    // positional[1] valid below.
    size_t wanted = command == "export" ? 2 : 1;
    if (options.positional.size() != wanted) {
        return tovrek::reg::Usage("'" + command + "' takes " +
                                  (command == "export"   ? std::string("a key and a file")
                                   : command == "import" ? std::string("one file")
                                                         : std::string("one key")));
    }
    // Handled before the key path is parsed, because its one argument is a file name.
    if (command == "import") {
        return tovrek::reg::Import(options.positional[0]);
    }
    tovrek::reg::regfile::KeyPath path;
    if (!tovrek::reg::regfile::ParseKeyPath(options.positional[0], &path)) {
        return tovrek::reg::Usage(
            "'" + options.positional[0] +
            "' is not a key path (ROOT\\SubKey, ROOT one of HKLM, HKCU, HKCR)");
    }
    if (command == "query") {
        return tovrek::reg::Query(path, options);
    }
    if (command == "add") {
        return tovrek::reg::Add(path, options);
    }
    if (command == "delete") {
        return tovrek::reg::Delete(path, options);
    }
    return tovrek::reg::Export(path, options.positional[1], options);
}
