// Registry paths as users type them and the ".reg" text files of the Windows registry editor:
// export of a key tree and import with all-or-nothing semantics.
#pragma once

#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace tovrek::reg::regfile {

// "HKLM\\Software\\X", "HKEY_LOCAL_MACHINE\\Software\\X", HKCU, HKCR (any letter case).
struct KeyPath {
    HKEY root = nullptr;
    std::string rootName;  // the long form, as files and listings show it
    std::string subKey;    // without leading or trailing backslashes; empty for the root
    std::string Full() const { return subKey.empty() ? rootName : rootName + "\\" + subKey; }
};
bool ParseKeyPath(const std::string &text, KeyPath *path);

// One change read from a ".reg" file.
struct Operation {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
    Kind kind = CreateKey;
    KeyPath key;
    std::string valueName;  // "" for the default value ("@")
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    int line = 0;
};

// Parses a whole file: "Windows Registry Editor Version 5.00" files in UTF-16LE with a byte
// order mark (8-bit accepted too) and "REGEDIT4" 8-bit files. On a syntax error answers false
// with *errorLine set and *error saying what is wrong. Touches nothing but its arguments, so it
// may be fed any bytes (a fuzzer does).
bool ParseRegFile(const std::string &bytes, std::vector<Operation> *operations,
                  int *errorLine, std::string *error);

// Parses and applies a file in one transaction per hive: on any error nothing is changed.
bool ImportRegFile(const std::string &bytes, std::string *error);

// Writes the key and everything below it in the editor's format: UTF-16LE with a byte order
// mark, version 5.00 header, CR LF line ends, hex lines wrapped at 80 columns. A key or value
// whose name holds CR or LF cannot be written so that it reads back: the export is refused,
// naming it, and *bytes is not touched.
bool ExportRegFile(const KeyPath &key, std::string *bytes, std::string *error);

// Text conversions used for the file's UTF-16 and the registry's 8-bit strings. 8-bit text is
// taken as UTF-8; bytes that are not valid UTF-8 travel as the code points U+DC80..U+DCFF, so
// that any 8-bit string survives an export and import unchanged.
std::u16string Utf16FromBytes(const std::string &bytes);
std::string BytesFromUtf16(const std::u16string &text);

}  // namespace tovrek::reg::regfile
