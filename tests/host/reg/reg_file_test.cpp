// ".reg" files: export, import, refusal of broken files, and the tovrek-reg command line.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/reg/reg_file.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace tovrek::reg {
namespace {

using tovrek::test::ChildProcess;

// Checks that registry trees survive a trip through ".reg" text, that damaged input changes
// nothing, and that the tovrek-reg program reports and exits as expected. Tests seed keys with
// Set, then call the regfile functions directly or start the built tool through RunTool, and
// compare the outcome with DumpKey snapshots, output text or files under platformDir. The registry
// is the state they share: keys written in the test process are seen by the tool, and the reverse,
// so the order of steps within a test matters.
class RegFile : public tovrek::test::IsolatedTest {};

// Every key below root\path with its values as "type:hex bytes", keyed by the key's path
// and the value's name as stored.
using Dump = std::map<std::string, std::string>;

// Records the key itself first, then its values, then recurses into its subkeys. The "key" entry
// makes a key without values still count in comparisons. A failed ASSERT here only leaves this
// call, since gtest assertions return from the function they stand in.
void DumpTree(HKEY key, const std::string &path, Dump *dump) {
    (*dump)[path] = "key";
    // Windows limits a value name to 16383 characters, so this holds the longest one and its NUL.
    std::vector<char> name(16384);
    for (DWORD i = 0;; ++i) {
        // Both sizes are in-out: the call replaces the buffer's capacity with the length it found.
        // They must be set again on each round, or a short entry would shrink the room for the
        // next.
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD type = 0;
        // Values dumped here must fit in 4096 bytes, because a result other than success ends the
        // loop. The largest value these tests store has 1176.
        BYTE data[4096];
        DWORD size = sizeof data;
        if (RegEnumValueA(key, i, name.data(), &nameSize, nullptr, &type, data, &size) !=
            ERROR_SUCCESS) {
            break;
        }
        std::ostringstream text;
        // The type is written before std::hex takes effect, so it is decimal while the bytes are
        // hex: type 0x99 with bytes FF 00 reads "153:ff.0.". The dots are needed because single
        // digits are not padded.
        text << type << ":";
        for (DWORD b = 0; b < size; ++b) {
            // Without the cast to int the stream would print the byte as a character.
            text << std::hex << static_cast<int>(data[b]) << ".";
        }
        (*dump)[path + "|" + std::string(name.data(), nameSize)] = text.str();
    }
    char sub[MAX_PATH];
    for (DWORD i = 0; RegEnumKeyA(key, i, sub, sizeof sub) == ERROR_SUCCESS; ++i) {
        HKEY child = nullptr;
        ASSERT_EQ(RegOpenKeyExA(key, sub, 0, KEY_READ, &child), ERROR_SUCCESS);
        DumpTree(child, path + "\\" + sub, dump);
        RegCloseKey(child);
    }
}

// A missing key gives an empty map, while an existing key without values gives one entry. The
// tests use empty() to tell that a key is gone or was never created.
Dump DumpKey(HKEY root, const char *path) {
    Dump dump;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DumpTree(key, path, &dump);
        RegCloseKey(key);
    }
    return dump;
}

// Creates the key with its missing parents and stores exactly the bytes given. No terminator is
// added and no size is checked against the type, so a test can store an unterminated REG_SZ or a
// one-byte REG_DWORD.
void Set(const char *path, const char *name, DWORD type, const std::string &bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE *>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Puts the little-endian byte order mark in front and a zero high byte after each character, so
// "A" becomes 41 00. This is right for ASCII input, which is what the callers pass.
std::string Utf16File(const std::string &ascii) {
    std::string bytes = "\xFF\xFE";
    for (char c : ascii) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

// Skips the two-byte mark and keeps the low byte of each pair. Text outside Latin-1 loses its high
// bytes, so use this only to look for ASCII parts.
std::string AsciiOfUtf16(const std::string &bytes) {
    std::string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        text.push_back(bytes[i]);
    }
    return text;
}

TEST_F(RegFile, ExportWipeImportGivesIdenticalKeysTypesAndBytes) {
    // Since 7 is odd, i * 7 cut to a byte runs through all 256 values before repeating, so zeros,
    // quotes, line breaks and high bytes all occur in the table.
    std::string table(1176, '\0');
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<char>(i * 7);
    }
    Set("Software\\KORVA\\KORVA", "Binary6", REG_BINARY, table);
    // A value with no data must come back as an existing, empty value and not vanish.
    Set("Software\\KORVA\\KORVA", "Binary1", REG_BINARY, std::string());
    Set("Software\\KORVA\\CAM32\\10", "Binary1", REG_BINARY, "\x01\x02");
    Set("Software\\KORVA\\CAM32\\2", "", REG_SZ, std::string("default\0", 8));
    Set("Software\\KORVA\\UNINSTALL", "korRoot", REG_SZ, "/opt/korva/BIN");  // no NUL
    Set("Software\\KORVA\\Odd", "quote\"and\\slash", REG_SZ, std::string("a\"b\\c\0", 6));
    // A lone E9 is not valid UTF-8, while C3 A9 is. Both must return byte for byte even though the
    // exported text is UTF-16.
    Set("Software\\KORVA\\Odd", "latin", REG_SZ, std::string("caf\xE9 \xC3\xA9\0", 8));
    Set("Software\\KORVA\\Odd", "lines", REG_SZ, std::string("one\r\ntwo\0", 9));
    Set("Software\\KORVA\\Odd", "multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6));
    Set("Software\\KORVA\\Odd", "word", REG_DWORD, std::string("\x78\x56\x34\x12", 4));
    // One byte under REG_DWORD: written as "dword:" it would come back as four bytes, and the
    // comparison of dumps would fail.
    Set("Software\\KORVA\\Odd", "shortword", REG_DWORD, std::string("\x01", 1));
    Set("Software\\KORVA\\Odd", "quad", REG_QWORD, std::string("\1\2\3\4\5\6\7\x08", 8));
    Set("Software\\KORVA\\Odd", "raw", 0x99, std::string("\xFF\x00", 2));
    const Dump before = DumpKey(HKEY_LOCAL_MACHINE, "Software\\KORVA");
    // The seven keys include the top one and CAM32, which exists only as the parent of 10 and 2.
    ASSERT_EQ(before.size(), 20u);  // 7 keys, 13 values

    regfile::KeyPath path;
    // The path is given in lower case on purpose; the header check below still expects
    // "Software\KORVA" in the exported key line.
    ASSERT_TRUE(regfile::ParseKeyPath("hklm\\software\\korva", &path));
    std::string exported;
    std::string error;
    ASSERT_TRUE(regfile::ExportRegFile(path, &exported, &error)) << error;

    std::string text = AsciiOfUtf16(exported);
    EXPECT_EQ(exported.substr(0, 2), "\xFF\xFE");
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\"
                         "Software\\KORVA]\r\n",
                         0),
              0u);
    // The stored bytes 78 56 34 12 are little-endian, so the text shows the number 12345678.
    EXPECT_NE(text.find("\"word\"=dword:12345678\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"quote\\\"and\\\\slash\"=\"a\\\"b\\\\c\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("@=\"default\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"raw\"=hex(99):ff,00\r\n"), std::string::npos);
    size_t start = 0;
    int continued = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        // Fails if the last line lacks its CRLF, so the export has to end with a complete line.
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
        // A backslash at the end marks a line that continues on the next. The end > start test
        // keeps an empty line from looking at the character before it.
        continued += end > start && text[end - 1] == '\\';
        start = end + 2;
    }
    // 1176 bytes as two digits plus commas take 3527 characters. At 80 per line that is at least
    // 45 lines, hence more than 40 continued ones.
    EXPECT_GT(continued, 40) << "the 1176-byte table is wrapped over many lines";

    // The wipe has to come before the import; otherwise values that the import failed to restore
    // would still be there and the dumps would match anyway.
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\KORVA"), ERROR_SUCCESS);
    ASSERT_TRUE(DumpKey(HKEY_LOCAL_MACHINE, "Software\\KORVA").empty());
    ASSERT_TRUE(regfile::ImportRegFile(exported, &error)) << error;
    EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, "Software\\KORVA"), before);

    // Exporting the restored tree must give the same bytes, which also holds the order of keys and
    // values and the line wrapping steady.
    std::string again;
    ASSERT_TRUE(regfile::ExportRegFile(path, &again, &error)) << error;
    EXPECT_EQ(again, exported);
}

struct BrokenCase {
    const char *line;
    const char *why;
};

class BrokenFile : public RegFile, public ::testing::WithParamInterface<BrokenCase> {};

// Import is all or nothing: the good key and value before the broken line must not be created
// either.
TEST_P(BrokenFile, IsRefusedWithItsLineAndImportsNothing) {
    // Lines 1 to 5 are valid and would create a key and a value; line 6 is broken.
    const std::string file = std::string("Windows Registry Editor Version 5.00\r\n"
                                         "\r\n"
                                         "[HKEY_LOCAL_MACHINE\\Software\\Good]\r\n"
                                         "\"a\"=dword:00000001\r\n"
                                         "; a comment\r\n") +
                             GetParam().line + "\r\n" + "\"b\"=\"after\"\r\n";
    // The same text is tried as UTF-16 with its mark and as plain 8-bit bytes; the line number
    // must not depend on the encoding.
    for (const std::string &bytes : {Utf16File(file), file}) {
        std::string error;
        EXPECT_FALSE(regfile::ImportRegFile(bytes, &error)) << GetParam().why;
        EXPECT_EQ(error.rfind("line 6: ", 0), 0u) << error;
        EXPECT_TRUE(DumpKey(HKEY_LOCAL_MACHINE, "Software\\Good").empty());
    }
}

// Several cases sit just past an accepted form: a dword may have fewer than eight digits but not
// nine or none, and "[-...]" may delete a subkey but not a whole root.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenFile,
    ::testing::Values(BrokenCase{"\"x\"=dword:123456789", "dword with nine digits"},
                      BrokenCase{"\"x\"=dword:", "dword without digits"},
                      BrokenCase{"\"x\"=hex:01,zz", "bad hex byte"},
                      BrokenCase{"\"x\"=hex:01,,02", "empty hex item"},
                      BrokenCase{"\"x\"=hex:123", "three-digit byte"},
                      BrokenCase{"\"x\"=hex(b:00", "unclosed type"},
                      BrokenCase{"\"x\"=\"open", "unclosed string"},
                      BrokenCase{"\"x\"=\"a\" b", "text after the string"},
                      BrokenCase{"\"x\" 5", "no equals sign"},
                      BrokenCase{"\"x\"=word:1", "unknown data"},
                      BrokenCase{"garbage", "not a key or value"},
                      BrokenCase{"[HKEY_NOWHERE\\x]", "unknown root"},
                      BrokenCase{"[HKEY_LOCAL_MACHINE\\x", "unclosed key"},
                      BrokenCase{"[-HKEY_LOCAL_MACHINE]", "deleting a root"}));

// The key line is well formed, so the lack of a header is the one reason to refuse it.
TEST_F(RegFile, MissingHeaderIsRefusedAtLineOne) {
    std::string error;
    EXPECT_FALSE(regfile::ImportRegFile("[HKEY_LOCAL_MACHINE\\Software\\X]\r\n", &error));
    EXPECT_EQ(error.rfind("line 1: ", 0), 0u) << error;
}

TEST_F(RegFile, Regedit4FileWithContinuationsDeletionsAndEscapes) {
    // The value sits one level below Gone, so "[-...Gone]" must remove the whole subtree.
    Set("Software\\Gone\\Deep", "v", REG_BINARY, "x");
    Set("Software\\Keep", "old", REG_BINARY, "x");
    Set("Software\\Keep", "stays", REG_BINARY, "y");
    // Uses bare LF line ends and the older header. A trailing backslash joins the next line, whose
    // indent is skipped; "=-" deletes one value and "@" names the default one.
    const std::string file =
        "REGEDIT4\n"
        "\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\Gone]\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Keep]\n"
        "\"old\"=-\n"
        "@=\"C:\\\\dir \\\"q\\\"\"\n"
        "\"bin\"=hex:01,02,\\\n"
        "  03,04,\\\n"
        "  05\n"
        "\"exp\"=hex(2):25,41,25,00\n"
        "\"w\"=dword:0000001E\n"
        "[HKEY_CURRENT_USER\\Software\\KORVA\\Preview\\1]\n"
        "\"x\"=dword:10\n";
    std::string error;
    ASSERT_TRUE(regfile::ImportRegFile(file, &error)) << error;
    EXPECT_TRUE(DumpKey(HKEY_LOCAL_MACHINE, "Software\\Gone").empty());
    Dump keep = DumpKey(HKEY_LOCAL_MACHINE, "Software\\Keep");
    // count is used because operator[] would add the missing entry. The "stays" check next shows
    // that naming an existing key merges into it and does not replace it.
    EXPECT_EQ(keep.count("Software\\Keep|old"), 0u);
    EXPECT_EQ(keep["Software\\Keep|stays"], "3:79.");
    // The default value has an empty name, so nothing follows the bar. The quoted string gets its
    // closing NUL on import, seen as the last "0.".
    EXPECT_EQ(keep["Software\\Keep|"], "1:43.3a.5c.64.69.72.20.22.71.22.0.");  // C:\dir "q"
    EXPECT_EQ(keep["Software\\Keep|bin"], "3:1.2.3.4.5.");
    EXPECT_EQ(keep["Software\\Keep|exp"], "2:25.41.25.0.");  // 8-bit file: bytes as written
    EXPECT_EQ(keep["Software\\Keep|w"], "4:1e.0.0.0.");
    // Short dword digits are still hexadecimal: "10" is 16, stored as 10 00 00 00.
    EXPECT_EQ(DumpKey(HKEY_CURRENT_USER, "Software\\KORVA\\Preview\\1")
                  ["Software\\KORVA\\Preview\\1|x"],
              "4:10.0.0.0.");
}

// In a UTF-16 file the hex bytes of a string type are UTF-16 too. The eight bytes here are four
// units, 0025 0041 00E9 0000, and become five bytes in the registry because U+00E9 takes two in
// UTF-8.
TEST_F(RegFile, UnicodeFileStringTypesInHexAreUtf16) {
    const std::string file =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\U]\r\n"
        "\"exp\"=hex(2):25,00,41,00,e9,00,00,00\r\n";
    std::string error;
    ASSERT_TRUE(regfile::ImportRegFile(Utf16File(file), &error)) << error;
    EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, "Software\\U")["Software\\U|exp"],
              "2:25.41.c3.a9.0.");  // "%A\u00e9" in UTF-8
}

// Runs tovrek-reg through the shell and answers its exit code and its whole output; shell is
// run first in the same shell (a limit to set, for instance).
int RunTool(const std::string &arguments, std::string *output, const std::string &shell = "") {
    // Errors are merged into the output so that tests can search for messages. Input comes from
    // /dev/null, so a question from the tool meets end of file and counts as declined.
    std::string command = shell + "'" + tovrek::test::BuiltProgram("host/reg/tovrek-reg") + "' " +
                          arguments + " 2>&1 </dev/null";
    ChildProcess tool = ChildProcess::StartProgram({"/bin/sh", "-c", command});
    *output = tool.ReadAllOutput();
    // The output is read to its end before waiting; in the other order, a child stuck on a full
    // pipe would never exit.
    return tool.Wait();
}

// The exit codes form a contract: 0 for done, 1 for a failed, declined or unfound request, 2 for a
// wrong command line.
TEST_F(RegFile, CommandLineChangesQueriesAndRefusesBadArguments) {
    std::string out;
    EXPECT_EQ(RunTool("--help", &out), 0);
    EXPECT_NE(out.find("tovrek-reg import FILE"), std::string::npos);

    struct Usage {
        const char *arguments;
        const char *message;
    };
    // Single quotes keep the shell from treating the backslashes in key paths as escapes. "12x"
    // starts with digits, so the whole argument must be a number, not just its beginning.
    for (const Usage &bad : {Usage{"", "a command is needed"},
                             Usage{"frobnicate", "unknown command"},
                             Usage{"query", "takes one key"},
                             Usage{"query 'HKXX\\Software'", "is not a key path"},
                             Usage{"query 'HKLM\\Software' -x", "unknown option -x"},
                             Usage{"add 'HKLM\\S' /v", "needs an argument"},
                             Usage{"add 'HKLM\\S' /v a /t REG_DWORD /d 12x", "not a 32-bit number"},
                             Usage{"add 'HKLM\\S' /v a /t REG_WORD", "unknown type"},
                             Usage{"delete 'HKLM\\S' /v a /va", "only one of"},
                             Usage{"export 'HKLM\\S'", "a key and a file"}}) {
        EXPECT_EQ(RunTool(bad.arguments, &out), 2) << bad.arguments;
        EXPECT_NE(out.find(bad.message), std::string::npos) << bad.arguments << ": " << out;
    }

    EXPECT_EQ(RunTool("add 'HKLM\\Software\\KORVA\\CAM32\\2' /v Count /t REG_DWORD /d 0x1e", &out),
              0)
        << out;
    // Without /t the type is REG_SZ, as the query output below confirms.
    EXPECT_EQ(RunTool("add 'HKLM\\Software\\KORVA\\CAM32\\2' /v Name /d 'Front door'", &out), 0);
    EXPECT_EQ(RunTool("query 'HKLM\\software\\korva\\cam32\\2'", &out), 0);
    EXPECT_NE(out.find("    Count    REG_DWORD    0x1e\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Name    REG_SZ    Front door\n"), std::string::npos) << out;
    EXPECT_EQ(RunTool("query 'HKLM\\Software\\KORVA\\CAM32\\2' /v Missing", &out), 1);

    const std::string file = platformDir + "/out.reg";
    EXPECT_EQ(RunTool("export 'HKLM\\Software\\KORVA' '" + file + "'", &out), 0) << out;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the tables inside open the records: owner only";
    // Without /y an existing file is not overwritten (no answer on standard input).
    EXPECT_EQ(RunTool("export 'HKLM\\Software\\KORVA' '" + file + "'", &out), 1);
    // Runs before the forced delete, because it needs the key to exist for the question to be
    // asked.
    EXPECT_EQ(RunTool("delete 'HKLM\\Software\\KORVA'", &out), 1) << "declined without /f";
    EXPECT_EQ(RunTool("delete 'HKLM\\Software\\KORVA' /f", &out), 0) << out;
    // Shows that the key is really gone, so the later query can only succeed through the import.
    EXPECT_EQ(RunTool("query 'HKLM\\Software\\KORVA'", &out), 1);
    EXPECT_EQ(RunTool("import '" + file + "'", &out), 0) << out;
    EXPECT_EQ(RunTool("query 'HKLM\\Software\\KORVA\\CAM32\\2' /v Name", &out), 0);
    EXPECT_NE(out.find("Front door"), std::string::npos);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Skips only "." and "..", so hidden files left behind are listed as well. The order is that of
// readdir, and a directory that cannot be opened gives an empty list.
std::vector<std::string> NamesIn(const std::string &directory) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(directory.c_str());
    for (dirent *entry = dir != nullptr ? ::readdir(dir) : nullptr; entry != nullptr;
         entry = ::readdir(dir)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
            names.emplace_back(entry->d_name);
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return names;
}

// Key lines of an exported file, or the key lines of "query /s" output, in order.
std::vector<std::string> KeyLines(const std::string &text, const std::string &prefix) {
    std::vector<std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The exported file ends lines with CRLF and the tool's output with LF; dropping the CR
        // lets both be compared with the same strings.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The prefix must start the line, which leaves out the indented value lines of a query.
        if (line.rfind(prefix, 0) == 0) {
            keys.push_back(line);
        }
    }
    return keys;
}

// A chain of 1500 keys, walked by a tool whose stack is limited to 256 KiB: the walk must not
// grow the stack with the depth (a recursive walk fails at a few hundred levels here). After
// the chain the walk comes back up to "z", a sibling near the top.
TEST_F(RegFile, DeepTreeIsWalkedWithoutGrowingTheStack) {
    constexpr int kDepth = 1500;
    std::string chain = "Software\\Deep";
    for (int i = 0; i < kDepth; ++i) {
        chain += "\\k";
    }
    // One call creates all 1500 levels. "z" is then added beside the second "k", under the first.
    Set(chain.c_str(), "leaf", REG_DWORD, std::string("\x07\0\0\0", 4));
    Set("Software\\Deep\\k\\z", "v", REG_SZ, std::string("x\0", 2));
    const std::string deepest = "HKEY_LOCAL_MACHINE\\" + chain;
    const std::string last = "HKEY_LOCAL_MACHINE\\Software\\Deep\\k\\z";

    std::string out;
    const std::string smallStack = "ulimit -s 256 && ";
    // The limit is set in the shell and inherited by the tool, so the test process keeps its
    // normal stack.
    ASSERT_EQ(RunTool("query 'HKLM\\Software\\Deep' /s", &out, smallStack), 0);
    std::vector<std::string> keys = KeyLines(out, "HKEY_LOCAL_MACHINE\\");
    // Deep itself, 1500 times "k", and "z" make 1502 keys. With Deep at index 0, the deepest key
    // is at index 1500.
    ASSERT_EQ(keys.size(), static_cast<size_t>(kDepth + 2));
    // (EXPECT_TRUE: a failure would print paths of 3000 characters.)
    EXPECT_TRUE(keys[kDepth] == deepest);
    // "z" comes last because the walk finishes the whole chain under its sibling "k" before it
    // returns to it.
    EXPECT_EQ(keys.back(), last);
    EXPECT_NE(out.find(deepest + "\n    leaf    REG_DWORD    0x7\n"), std::string::npos);

    const std::string file = platformDir + "/deep.reg";
    ASSERT_EQ(RunTool("export 'HKLM\\Software\\Deep' '" + file + "'", &out, smallStack), 0)
        << out.substr(0, 200);
    keys = KeyLines(AsciiOfUtf16(ReadFile(file)), "[HKEY_LOCAL_MACHINE\\");
    ASSERT_EQ(keys.size(), static_cast<size_t>(kDepth + 2));
    EXPECT_TRUE(keys[kDepth] == "[" + deepest + "]");
    EXPECT_EQ(keys.back(), "[" + last + "]");
}

// The file has no escape for a line break in a key line or a quoted name: such a name would
// come back as other keys and values. The export is refused, naming the key or value on one
// line, and no file is written; data with line breaks still travels (as hex).
TEST_F(RegFile, NamesWithLineBreaksAreRefusedAndNothingIsWritten) {
    struct Case {
        const char *key;    // below Software\Bad
        const char *value;  // its value's name
        const char *export_;
        const char *named;  // as the error shows it
    };
    // The cases put a break in a subkey's name, in a value's name, as a lone CR deeper down, and
    // in the very key that is exported.
    const Case cases[] = {
        {"one\r\ntwo", "v", "HKLM\\Software\\Bad",
         "the key \"HKEY_LOCAL_MACHINE\\Software\\Bad\\one<CR><LF>two\""},
        {"ok", "a\n\"b\"=\"forged", "HKLM\\Software\\Bad",
         "the value \"HKEY_LOCAL_MACHINE\\Software\\Bad\\ok\\a<LF>\"b\"=\"forged\""},
        {"deep\\er\rx", "v", "HKLM\\Software\\Bad\\deep",
         "the key \"HKEY_LOCAL_MACHINE\\Software\\Bad\\deep\\er<CR>x\""},
        {"top\n", "v", "HKLM\\Software\\Bad\\top\n",
         "the key \"HKEY_LOCAL_MACHINE\\Software\\Bad\\top<LF>\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.named);
        // The result is not checked, since there is nothing to delete in the first case.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Bad");  // the previous case's
        Set("Software\\Bad", "data", REG_SZ, std::string("line one\r\nline two\0", 19));
        Set((std::string("Software\\Bad\\") + c.key).c_str(), c.value, REG_DWORD,
            std::string(4, '\1'));

        regfile::KeyPath path;
        // Parsing accepts a name with a line break; the refusal has to come from the export.
        ASSERT_TRUE(regfile::ParseKeyPath(c.export_, &path));
        std::string bytes;
        std::string error;
        EXPECT_FALSE(regfile::ExportRegFile(path, &bytes, &error));
        // Bad and its harmless value could already have been turned into text when the bad name is
        // met, yet no partial output may be returned.
        EXPECT_TRUE(bytes.empty());
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        // The breaks are shown as <CR> and <LF>, so the message cannot spill onto a second line.
        EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;

        // The tool says so, exits 1 and leaves an existing file as it was.
        const std::string file = platformDir + "/out.reg";
        { std::ofstream(file) << "before"; }
        std::string out;
        // With /y the question about overwriting is out of the way, so exit code 1 comes from the
        // refused name.
        EXPECT_EQ(RunTool("export '" + std::string(c.export_) + "' '" + file + "' /y", &out), 1);
        EXPECT_NE(out.find(c.named), std::string::npos) << out;
        EXPECT_EQ(ReadFile(file), "before");
    }
    // Without the bad names the same tree exports, data with line breaks included.
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Bad\\top\n"), ERROR_SUCCESS);
    regfile::KeyPath path;
    // Only the last case's keys remain after the loop. Exporting from one level up takes in Bad
    // and its two-line value.
    ASSERT_TRUE(regfile::ParseKeyPath("HKLM\\Software", &path));
    std::string bytes;
    std::string error;
    EXPECT_TRUE(regfile::ExportRegFile(path, &bytes, &error)) << error;
}

// The export never opens the name it is given: a link planted there (here to a file of
// another's) is replaced by the new file, the link's target keeps its bytes, and no temporary
// is left behind.
TEST_F(RegFile, ExportReplacesALinkAtItsNameAndNeverFollowsIt) {
    Set("Software\\KORVA\\KORVA", "Binary2", REG_BINARY, "tables");
    const std::string victim = platformDir + "/victim";
    { std::ofstream(victim) << "precious"; }
    // The mode differs from the 0600 of an exported file, so a mode change made through the link
    // would be noticed below.
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    // A directory of its own lets the test compare the full list of names later.
    const std::string out = platformDir + "/out";
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    const std::string file = out + "/korva.reg";
    const std::string dangling = out + "/dangling.reg";
    ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    ASSERT_EQ(::symlink((platformDir + "/nowhere").c_str(), dangling.c_str()), 0);

    std::string text;
    // Without /y a link counts as an existing file, even a dangling one: asked, declined.
    EXPECT_EQ(RunTool("export 'HKLM\\Software\\KORVA' '" + dangling + "'", &text), 1) << text;
    struct stat info {};
    // lstat looks at the link itself; stat would follow it and fail because the target does not
    // exist.
    ASSERT_EQ(::lstat(dangling.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));

    EXPECT_EQ(RunTool("export 'HKLM\\Software\\KORVA' '" + file + "' /y", &text), 0) << text;
    EXPECT_EQ(ReadFile(victim), "precious");
    ASSERT_EQ(::lstat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    // The name now holds a regular file, so the link was replaced and not written through.
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(AsciiOfUtf16(ReadFile(file)).find("\"Binary2\"=hex:74,61,62,6c,65,73"),
              std::string::npos);
    std::vector<std::string> names = NamesIn(out);
    // readdir promises no order, so the names are sorted before the comparison. The declined
    // dangling link must still be among them.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling.reg", "korva.reg"}));

    // A name that cannot be replaced (a directory) fails and leaves nothing behind.
    names = NamesIn(platformDir);
    EXPECT_EQ(RunTool("export 'HKLM\\Software\\KORVA' '" + out + "' /y", &text), 1);
    EXPECT_NE(text.find("cannot write " + out + ": "), std::string::npos) << text;
    // The listing was taken just before the attempt, so a leftover beside the directory would show
    // whatever its name.
    EXPECT_EQ(NamesIn(platformDir), names);
}

}  // namespace
}  // namespace tovrek::reg
