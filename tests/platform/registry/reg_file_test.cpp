// ".reg" files: export, import, refusal of broken files, and the tovrek-reg command line.
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/reg/reg_file.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace {

using tovrek::testing::ChildProcess;

class RegFile : public tovrek::testing::IsolatedTest {};

// Every key below root\path with its values as "type:hex bytes", keyed by the key's path
// and the value's name as stored.
using Dump = std::map<std::string, std::string>;

void DumpTree(HKEY key, const std::string &path, Dump *dump) {
    (*dump)[path] = "key";
    std::vector<char> name(16384);
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD type = 0;
        BYTE data[4096];
        DWORD size = sizeof data;
        if (RegEnumValueA(key, i, name.data(), &nameSize, nullptr, &type, data, &size) !=
            ERROR_SUCCESS) {
            break;
        }
        std::ostringstream text;
        text << type << ":";
        for (DWORD b = 0; b < size; ++b) {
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

Dump DumpKey(HKEY root, const char *path) {
    Dump dump;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DumpTree(key, path, &dump);
        RegCloseKey(key);
    }
    return dump;
}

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

std::string Utf16File(const std::string &ascii) {
    std::string bytes = "\xFF\xFE";
    for (char c : ascii) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

std::string AsciiOfUtf16(const std::string &bytes) {
    std::string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        text.push_back(bytes[i]);
    }
    return text;
}

TEST_F(RegFile, ExportWipeImportGivesIdenticalKeysTypesAndBytes) {
    std::string table(1176, '\0');
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<char>(i * 7);
    }
    Set("Software\\KORVA\\KORVA", "Binary6", REG_BINARY, table);
    Set("Software\\KORVA\\KORVA", "Binary1", REG_BINARY, std::string());
    Set("Software\\KORVA\\CAM32\\10", "Binary1", REG_BINARY, "\x01\x02");
    Set("Software\\KORVA\\CAM32\\2", "", REG_SZ, std::string("default\0", 8));
    Set("Software\\KORVA\\UNINSTALL", "korRoot", REG_SZ, "/opt/korva/BIN");  // no NUL
    Set("Software\\KORVA\\Odd", "quote\"and\\slash", REG_SZ, std::string("a\"b\\c\0", 6));
    Set("Software\\KORVA\\Odd", "latin", REG_SZ, std::string("caf\xE9 \xC3\xA9\0", 8));
    Set("Software\\KORVA\\Odd", "lines", REG_SZ, std::string("one\r\ntwo\0", 9));
    Set("Software\\KORVA\\Odd", "multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6));
    Set("Software\\KORVA\\Odd", "word", REG_DWORD, std::string("\x78\x56\x34\x12", 4));
    Set("Software\\KORVA\\Odd", "shortword", REG_DWORD, std::string("\x01", 1));
    Set("Software\\KORVA\\Odd", "quad", REG_QWORD, std::string("\1\2\3\4\5\6\7\x08", 8));
    Set("Software\\KORVA\\Odd", "raw", 0x99, std::string("\xFF\x00", 2));
    const Dump before = DumpKey(HKEY_LOCAL_MACHINE, "Software\\KORVA");
    ASSERT_EQ(before.size(), 20u);  // 7 keys, 13 values

    regfile::KeyPath path;
    ASSERT_TRUE(regfile::ParseKeyPath("hklm\\software\\korva", &path));
    std::string exported;
    std::string error;
    ASSERT_TRUE(regfile::ExportRegFile(path, &exported, &error)) << error;

    std::string text = AsciiOfUtf16(exported);
    EXPECT_EQ(exported.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\"
                         "Software\\KORVA]\r\n",
                         0),
              0u);
    EXPECT_NE(text.find("\"word\"=dword:12345678\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"quote\\\"and\\\\slash\"=\"a\\\"b\\\\c\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("@=\"default\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"raw\"=hex(99):ff,00\r\n"), std::string::npos);
    size_t start = 0;
    int continued = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
        continued += end > start && text[end - 1] == '\\';
        start = end + 2;
    }
    EXPECT_GT(continued, 40) << "the 1176-byte table is wrapped over many lines";

    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\KORVA"), ERROR_SUCCESS);
    ASSERT_TRUE(DumpKey(HKEY_LOCAL_MACHINE, "Software\\KORVA").empty());
    ASSERT_TRUE(regfile::ImportRegFile(exported, &error)) << error;
    EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, "Software\\KORVA"), before);

    std::string again;
    ASSERT_TRUE(regfile::ExportRegFile(path, &again, &error)) << error;
    EXPECT_EQ(again, exported);
}

struct BrokenCase {
    const char *line;
    const char *why;
};

class BrokenFile : public RegFile, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenFile, IsRefusedWithItsLineAndImportsNothing) {
    // Lines 1 to 5 are valid and would create a key and a value; line 6 is broken.
    const std::string file = std::string("Windows Registry Editor Version 5.00\r\n"
                                         "\r\n"
                                         "[HKEY_LOCAL_MACHINE\\Software\\Good]\r\n"
                                         "\"a\"=dword:00000001\r\n"
                                         "; a comment\r\n") +
                             GetParam().line + "\r\n" + "\"b\"=\"after\"\r\n";
    for (const std::string &bytes : {Utf16File(file), file}) {
        std::string error;
        EXPECT_FALSE(regfile::ImportRegFile(bytes, &error)) << GetParam().why;
        EXPECT_EQ(error.rfind("line 6: ", 0), 0u) << error;
        EXPECT_TRUE(DumpKey(HKEY_LOCAL_MACHINE, "Software\\Good").empty());
    }
}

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

TEST_F(RegFile, MissingHeaderIsRefusedAtLineOne) {
    std::string error;
    EXPECT_FALSE(regfile::ImportRegFile("[HKEY_LOCAL_MACHINE\\Software\\X]\r\n", &error));
    EXPECT_EQ(error.rfind("line 1: ", 0), 0u) << error;
}

TEST_F(RegFile, Regedit4FileWithContinuationsDeletionsAndEscapes) {
    Set("Software\\Gone\\Deep", "v", REG_BINARY, "x");
    Set("Software\\Keep", "old", REG_BINARY, "x");
    Set("Software\\Keep", "stays", REG_BINARY, "y");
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
    EXPECT_EQ(keep.count("Software\\Keep|old"), 0u);
    EXPECT_EQ(keep["Software\\Keep|stays"], "3:79.");
    EXPECT_EQ(keep["Software\\Keep|"], "1:43.3a.5c.64.69.72.20.22.71.22.0.");  // C:\dir "q"
    EXPECT_EQ(keep["Software\\Keep|bin"], "3:1.2.3.4.5.");
    EXPECT_EQ(keep["Software\\Keep|exp"], "2:25.41.25.0.");  // 8-bit file: bytes as written
    EXPECT_EQ(keep["Software\\Keep|w"], "4:1e.0.0.0.");
    EXPECT_EQ(DumpKey(HKEY_CURRENT_USER, "Software\\KORVA\\Preview\\1")
                  ["Software\\KORVA\\Preview\\1|x"],
              "4:10.0.0.0.");
}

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

// Runs tovrek-reg through the shell and answers its exit code and its whole output.
int RunTool(const std::string &arguments, std::string *output) {
    std::string command = "'" + tovrek::testing::BuiltProgram("host/reg/tovrek-reg") + "' " +
                          arguments + " 2>&1 </dev/null";
    ChildProcess tool = ChildProcess::StartProgram({"/bin/sh", "-c", command});
    *output = tool.ReadAllOutput();
    return tool.Wait();
}

TEST_F(RegFile, CommandLineChangesQueriesAndRefusesBadArguments) {
    std::string out;
    EXPECT_EQ(RunTool("--help", &out), 0);
    EXPECT_NE(out.find("tovrek-reg import FILE"), std::string::npos);

    struct Usage {
        const char *arguments;
        const char *message;
    };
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
    EXPECT_EQ(RunTool("delete 'HKLM\\Software\\KORVA'", &out), 1) << "declined without /f";
    EXPECT_EQ(RunTool("delete 'HKLM\\Software\\KORVA' /f", &out), 0) << out;
    EXPECT_EQ(RunTool("query 'HKLM\\Software\\KORVA'", &out), 1);
    EXPECT_EQ(RunTool("import '" + file + "'", &out), 0) << out;
    EXPECT_EQ(RunTool("query 'HKLM\\Software\\KORVA\\CAM32\\2' /v Name", &out), 0);
    EXPECT_NE(out.find("Front door"), std::string::npos);
}

}  // namespace
