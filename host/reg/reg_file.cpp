// Reading and writing ".reg" files and parsing the registry paths users type.
#include "host/reg/reg_file.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/registry/unique_hkey.h"

namespace tovrek::reg::regfile {
namespace {

// Translates between the bytes of a .reg file and registry content, in both directions. For an
// import, ParseRegFile turns the decoded lines into a list of Operation entries, and ImportRegFile
// applies them in file order once the whole file has parsed. For an export, ExportTree walks the
// keys and appends text, which ExportRegFile then encodes as UTF-16LE. In between, text is held in
// 8-bit strings, and bytes turned into UTF-16 and back come out unchanged. AppendValue and
// ParseValueData are a pair: a change to what one writes needs the same change in what the other
// reads.
constexpr const char *kHeader5 = "Windows Registry Editor Version 5.00";
constexpr const char *kHeader4 = "REGEDIT4";
constexpr size_t kLineWidth = 80;

// Changes ASCII letters only and leaves bytes of 0x80 and above alone, so UTF-8 sequences survive.
// Names that differ in the case of other letters therefore do not compare equal.
std::string Upper(std::string text) {
    for (char &c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::string TrimRight(const std::string &text) {
    // Besides blanks and tabs this removes CR and LF, while TrimLeft removes only blanks and tabs.
    size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string TrimLeft(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t");
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

std::string Trim(const std::string &text) {
    return TrimLeft(TrimRight(text));
}

// ---- 8-bit <-> UTF-16

std::vector<char32_t> CodePointsFromBytes(const std::string &bytes) {
    std::vector<char32_t> points;
    size_t i = 0;
    while (i < bytes.size()) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        // The number of continuation bytes that the first byte announces, or -1 if it cannot begin
        // a sequence, as with 0x80 to 0xBF.
        int extra = b0 < 0x80             ? 0
                    : (b0 & 0xE0) == 0xC0 ? 1
                    : (b0 & 0xF0) == 0xE0 ? 2
                    : (b0 & 0xF8) == 0xF0 ? 3
                                          : -1;
        char32_t point = extra == 0   ? b0
                         : extra == 1 ? (b0 & 0x1F)
                         : extra == 2 ? (b0 & 0x0F)
                                      : (b0 & 0x07);
        // A sequence cut off by the end of the text is invalid. The test comes first so that the
        // loop below does not read past the end.
        bool valid = extra >= 0 && i + static_cast<size_t>(extra) < bytes.size();
        for (int k = 1; valid && k <= extra; ++k) {
            auto b = static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]);
            valid = (b & 0xC0) == 0x80;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 =
            // 0xE9.
            point = (point << 6) | (b & 0x3F);
        }
        if (valid) {
            static const char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
            // Refuses sequences longer than needed, such as C0 80 for 0, as well as values past
            // the Unicode range and encoded surrogates. With surrogates refused, a code point from
            // 0xDC80 to 0xDCFF in the result can only come from the escape below.
            valid = point >= kMinimum[extra] && point <= 0x10FFFF &&
                    !(point >= 0xD800 && point <= 0xDFFF);
        }
        if (!valid) {
            // A byte that is not UTF-8 is kept as a lone low surrogate: E9 becomes 0xDCE9, which
            // BytesFromUtf16 turns back into E9. Only this one byte is consumed, so the bytes
            // after it get a fresh chance to start a valid sequence.
            points.push_back(0xDC00 + b0);
            ++i;
            continue;
        }
        points.push_back(point);
        i += static_cast<size_t>(extra) + 1;
    }
    return points;
}

// Writes the shortest form for the value, so 0xE9 gives C3 A9. It does no check of its own;
// BytesFromUtf16 replaces or unescapes lone surrogates before calling it.
void AppendUtf8(char32_t point, std::string *out) {
    if (point < 0x80) {
        out->push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (point >> 6)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (point >> 12)));
        out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (point >> 18)));
        out->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

}  // namespace

std::u16string Utf16FromBytes(const std::string &bytes) {
    std::u16string text;
    for (char32_t point : CodePointsFromBytes(bytes)) {
        if (point >= 0x10000) {
            // Values past 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
            // upper ten bits give D83D and lower ten bits DE00.
            point -= 0x10000;
            text.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            text.push_back(static_cast<char16_t>(point));
        }
    }
    return text;
}

std::string BytesFromUtf16(const std::u16string &text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        // The pair test has to come before the escape test, because the second half of a real pair
        // can also lie between 0xDC80 and 0xDCFF.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00), &bytes);
            // The low half has been used up together with the high one; the loop's own step then
            // moves past the pair.
            ++i;
        } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
            // Undoes the escape of CodePointsFromBytes, so bytes that were not UTF-8 come back
            // exactly.
            bytes.push_back(static_cast<char>(unit - 0xDC00));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Any other surrogate without its partner has no UTF-8 form and becomes the
            // replacement character, so this text does not convert back to the same units.
            AppendUtf8(0xFFFD, &bytes);
        } else {
            AppendUtf8(unit, &bytes);
        }
    }
    return bytes;
}

// Splits "hkcu\Software\" into the root HKEY_CURRENT_USER and the subkey "Software". Roots match
// in any case and in both spellings, and a root alone gives an empty subkey. *path is written only
// on success.
bool ParseKeyPath(const std::string &text, KeyPath *path) {
    struct Root {
        const char *longName;
        const char *shortName;
        HKEY root;
    };
    static const Root kRoots[] = {
        {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
        {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
        {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
    };
    size_t slash = text.find('\\');
    std::string rootText = Upper(text.substr(0, slash));
    std::string rest = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    // Backslashes at the end are dropped before the check for one at the front, so a root followed
    // by nothing but backslashes still means the root itself.
    while (!rest.empty() && rest.back() == '\\') {
        rest.pop_back();
    }
    if (!rest.empty() && rest.front() == '\\') {
        return false;
    }
    for (const Root &root : kRoots) {
        if (rootText == root.longName || rootText == root.shortName) {
            path->root = root.root;
            // The long name is stored whichever spelling was typed, and an export uses it for its
            // key lines.
            path->rootName = root.longName;
            path->subKey = rest;
            return true;
        }
    }
    return false;
}

namespace {

// ---- Parsing

struct Line {
    std::string text;
    // Counts from 1 and includes blank lines and comments, so that error messages agree with what
    // an editor shows.
    int number;
};

// Brings the three possible encodings to 8-bit text, so the parser needs to know only one form.
// The marks at the start decide: FF FE means UTF-16LE, EF BB BF is skipped, and without a mark the
// bytes are taken as they are.
bool DecodeFile(const std::string &bytes, std::vector<Line> *lines, std::string *error) {
    std::string text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (bytes.size() % 2 != 0) {
            *error = "the UTF-16 text ends in the middle of a character";
            return false;
        }
        std::u16string units;
        for (size_t i = 2; i < bytes.size(); i += 2) {
            units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        }
        text = BytesFromUtf16(units);
    } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = bytes.substr(3);
    } else {
        text = bytes;
    }
    int number = 1;
    size_t start = 0;
    // The "<=" lets text that ends in a line feed yield one last empty line, and empty text a
    // single one, so the list is never empty after success.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines->push_back({line, number++});
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

// Reads a quoted string starting at text[*pos] == '"'; *pos ends after the closing quote.
// "\\\\" and "\\\"" are the editor's escapes; any other backslash is kept as written.
bool ReadQuoted(const std::string &text, size_t *pos, std::string *out) {
    size_t i = *pos + 1;
    out->clear();
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        // Only these two pairs are shortened, so a name written as a\\b is read as a\b, while \n
        // stays two characters. The second character is consumed together with the first, so an
        // escaped quote does not end the string.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            out->push_back(text[i + 1]);
            i += 2;
            continue;
        }
        out->push_back(c);
        ++i;
    }
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Takes bare digits without "0x" or a sign. The limit on digits also bounds the value: 2 digits
// fit a byte and 8 fit 32 bits, which is what the casts in the callers rely on. After a failure
// *value may hold part of the number.
bool ParseHexNumber(const std::string &text, size_t maxDigits, uint64_t *value) {
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    *value = 0;
    for (char c : text) {
        int digit = HexDigit(c);
        if (digit < 0) {
            return false;
        }
        *value = (*value << 4) | static_cast<uint64_t>(digit);
    }
    return true;
}

bool ParseHexBytes(const std::string &text, std::vector<BYTE> *data) {
    data->clear();
    std::string list = Trim(text);
    // An empty list is valid and means data of length zero; AppendHexLines writes such a value as
    // a bare prefix.
    if (list.empty()) {
        return true;
    }
    size_t start = 0;
    while (true) {
        size_t comma = list.find(',', start);
        std::string token = Trim(
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (token.empty()) {
            // Only a trailing comma may leave an empty item.
            return comma == std::string::npos && !data->empty();
        }
        // One or two digits are accepted, so "1,02" gives the bytes 01 02.
        uint64_t value = 0;
        if (!ParseHexNumber(token, 2, &value)) {
            return false;
        }
        data->push_back(static_cast<BYTE>(value));
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// The types whose data changes form between registry and file. Writing and reading both ask here,
// so the two sides agree on which values to convert.
bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::vector<BYTE> BytesOf(const std::string &text) {
    return {text.begin(), text.end()};
}

// Parses the part after '=' of a value line.
bool ParseValueData(const std::string &text, bool unicodeFile, Operation *op, std::string *error) {
    std::string data = Trim(text);
    // A bare minus sign removes the value; the text "-" as data has to stand in quotes.
    if (data == "-") {
        op->kind = Operation::DeleteValue;
        return true;
    }
    op->kind = Operation::SetValue;
    if (!data.empty() && data[0] == '"') {
        size_t pos = 0;
        std::string value;
        if (!ReadQuoted(data, &pos, &value)) {
            *error = "a quoted string is not closed";
            return false;
        }
        // What follows the closing quote may only be blanks, so a quote inside the text that was
        // not escaped shows up as an error instead of cutting the string short.
        if (!Trim(data.substr(pos)).empty()) {
            *error = "unexpected text after a quoted string";
            return false;
        }
        op->type = REG_SZ;
        op->data = BytesOf(value);
        // The file does not write the terminating NUL of a quoted string, so it is added here;
        // AppendValue leaves it out on export.
        op->data.push_back(0);
        return true;
    }
    // Used to recognise the prefixes in any case. It has the same length as data, so positions
    // found in it hold for data too.
    std::string lower = data;
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (lower.rfind("dword:", 0) == 0) {
        uint64_t value = 0;
        if (!ParseHexNumber(Trim(data.substr(6)), 8, &value)) {
            *error = "a dword value needs 1 to 8 hexadecimal digits";
            return false;
        }
        op->type = REG_DWORD;
        auto word = static_cast<uint32_t>(value);
        // The file writes the number with its highest digit first, the registry stores the lowest
        // byte first: dword:0000000a becomes 0A 00 00 00.
        op->data = {static_cast<BYTE>(word), static_cast<BYTE>(word >> 8),
                    static_cast<BYTE>(word >> 16), static_cast<BYTE>(word >> 24)};
        return true;
    }
    size_t listStart = 0;
    if (lower.rfind("hex:", 0) == 0) {
        op->type = REG_BINARY;
        listStart = 4;
    } else if (lower.rfind("hex(", 0) == 0) {
        size_t close = lower.find("):", 4);
        uint64_t type = 0;
        // The text between the brackets is hexadecimal, so "hex(b):" is type 11, REG_QWORD. Here
        // close is 5 and the list starts at 7; with nothing between the brackets the number is
        // empty and refused.
        if (close == std::string::npos || !ParseHexNumber(lower.substr(4, close - 4), 8, &type)) {
            *error = "a hex(N) type needs a hexadecimal type number";
            return false;
        }
        op->type = static_cast<DWORD>(type);
        listStart = close + 2;
    } else {
        *error = "unknown value data (expected \"text\", dword:, hex:, hex(N): or -)";
        return false;
    }
    if (!ParseHexBytes(data.substr(listStart), &op->data)) {
        *error = "hex data must be comma-separated bytes of two hexadecimal digits";
        return false;
    }
    // In the UTF-16 editor format string types carry UTF-16LE text.
    if (unicodeFile && IsStringType(op->type) && op->data.size() % 2 == 0) {
        // Joins the bytes in pairs, low byte first, and stores the text in 8-bit form: 41 00 00 00
        // becomes "A" and its NUL. Data of odd length is not made of whole units and stays as it
        // was.
        std::u16string units;
        for (size_t i = 0; i < op->data.size(); i += 2) {
            units.push_back(static_cast<char16_t>(op->data[i] | (op->data[i + 1] << 8)));
        }
        op->data = BytesOf(BytesFromUtf16(units));
    }
    return true;
}

}  // namespace

bool ParseRegFile(const std::string &bytes, std::vector<Operation> *operations, int *errorLine,
                  std::string *error) {
    std::vector<Line> lines;
    *errorLine = 1;
    if (!DecodeFile(bytes, &lines, error)) {
        return false;
    }
    std::string header = lines.empty() ? std::string() : Trim(lines[0].text);
    // Decided by the header line, not by the encoding of the file: it tells ParseValueData whether
    // the hex data of string types holds UTF-16 text.
    bool unicodeFile = header == kHeader5;
    if (!unicodeFile && header != kHeader4) {
        *error = std::string("the file does not start with \"") + kHeader5 + "\" or \"" + kHeader4 +
                 "\"";
        return false;
    }
    operations->clear();
    bool haveKey = false;
    // True while the last key line was a deletion. Values below such a line would have no key to
    // go to, so they are refused.
    bool keyDeleted = false;
    KeyPath current;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string text = Trim(lines[i].text);
        // Fixed at the first line of an entry. A value continued over several lines is reported
        // under the line where it starts.
        int number = lines[i].number;
        *errorLine = number;
        if (text.empty() || text[0] == ';') {
            continue;
        }
        if (text[0] == '[') {
            if (text.back() != ']') {
                *error = "a key line must end with ']'";
                return false;
            }
            // The length is at least 2 here, because a lone "[" does not end in ']' and was
            // refused above.
            std::string inside = text.substr(1, text.size() - 2);
            bool deletion = !inside.empty() && inside[0] == '-';
            if (deletion) {
                inside = inside.substr(1);
            }
            KeyPath path;
            if (!ParseKeyPath(inside, &path)) {
                *error = "unknown registry root or malformed key path \"" + inside + "\"";
                return false;
            }
            if (deletion && path.subKey.empty()) {
                *error = "a whole root cannot be deleted";
                return false;
            }
            Operation op;
            // A key line creates its key even when no values follow. It also comes before the
            // values in the list, so the key exists by the time ApplyOperation opens it for them.
            op.kind = deletion ? Operation::DeleteKey : Operation::CreateKey;
            op.key = path;
            op.line = number;
            operations->push_back(op);
            current = path;
            haveKey = true;
            keyDeleted = deletion;
            continue;
        }
        if (text[0] != '"' && text[0] != '@') {
            *error = "expected a key, a value or a comment";
            return false;
        }
        if (!haveKey || keyDeleted) {
            *error = "a value line must follow a key line";
            return false;
        }
        Operation op;
        op.key = current;
        op.line = number;
        // For '@' the search for '=' starts right after it and valueName stays empty, which stands
        // for the default value.
        size_t pos = 1;
        if (text[0] == '"') {
            pos = 0;
            if (!ReadQuoted(text, &pos, &op.valueName)) {
                *error = "a value name is not closed";
                return false;
            }
        }
        // Blanks and tabs may stand between the name and the '='.
        pos = text.find_first_not_of(" \t", pos);
        if (pos == std::string::npos || text[pos] != '=') {
            *error = "expected '=' after the value name";
            return false;
        }
        std::string data = TrimLeft(text.substr(pos + 1));
        // Hex data may go on over several lines, each but the last ending in a backslash.
        if (data.size() >= 3 && Upper(data.substr(0, 3)) == "HEX") {
            // The lines are trimmed, so a backslash that continues the value is the last
            // character: "hex:01,\" followed by "  02" joins to "hex:01,02". Quoted strings never
            // get here, since their data starts with a quote, so a backslash in them keeps its
            // meaning.
            while (!data.empty() && data.back() == '\\') {
                data.pop_back();
                if (i + 1 >= lines.size()) {
                    *error = "the file ends inside a continued value";
                    return false;
                }
                // Moves the index of the outer loop, so lines joined here are not parsed again as
                // entries of their own.
                ++i;
                data += Trim(lines[i].text);
            }
        }
        if (!ParseValueData(data, unicodeFile, &op, error)) {
            return false;
        }
        operations->push_back(op);
    }
    return true;
}

namespace {

// Carries out one parsed entry with a key handle of its own, so no key stays open between entries
// and a later line can delete any of them.
bool ApplyOperation(const Operation &op, std::string *error) {
    LONG rc = ERROR_SUCCESS;
    switch (op.kind) {
        case Operation::DeleteKey:
            rc = RegDeleteTreeA(op.key.root, op.key.subKey.c_str());
            // A key that is already gone is the wanted result, so a file with a deletion can be
            // imported twice.
            if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
                rc = ERROR_SUCCESS;
            }
            break;
        case Operation::CreateKey: {
            platform::UniqueHkey key;
            rc = RegCreateKeyExA(op.key.root, op.key.subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, key.Out(), nullptr);
            break;
        }
        case Operation::SetValue:
        case Operation::DeleteValue: {
            platform::UniqueHkey key;
            // Opens without creating: the key line above a value has already made the key. If
            // another entry's failure or an outside change left it missing, the import fails with
            // this line's number.
            rc = RegOpenKeyExA(op.key.root, op.key.subKey.c_str(), 0, KEY_ALL_ACCESS, key.Out());
            if (rc != ERROR_SUCCESS) {
                break;
            }
            if (op.kind == Operation::SetValue) {
                rc = RegSetValueExA(key.Get(), op.valueName.c_str(), 0, op.type, op.data.data(),
                                    static_cast<DWORD>(op.data.size()));
            } else {
                rc = RegDeleteValueA(key.Get(), op.valueName.c_str());
                // As with keys, deleting a value that does not exist counts as done.
                if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
                    rc = ERROR_SUCCESS;
                }
            }
            break;
        }
    }
    if (rc != ERROR_SUCCESS) {
        *error = "line " + std::to_string(op.line) + ": cannot change " + op.key.Full() +
                 " (error " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

}  // namespace

bool ImportRegFile(const std::string &bytes, std::string *error) {
    std::vector<Operation> operations;
    int errorLine = 0;
    std::string why;
    // The whole file is parsed before the first change, so a syntax error on the last line leaves
    // the registry as it was.
    if (!ParseRegFile(bytes, &operations, &errorLine, &why)) {
        *error = "line " + std::to_string(errorLine) + ": " + why;
        return false;
    }
    // HKEY_CLASSES_ROOT lives in the machine hive, so two batches cover every root.
    RegistryBatch machine(HKEY_LOCAL_MACHINE);
    RegistryBatch user(HKEY_CURRENT_USER);
    for (const Operation &op : operations) {
        // Entries run in file order, which matters when a file first deletes a key and then builds
        // it again. The first failure cancels both batches.
        if (!ApplyOperation(op, error)) {
            user.Cancel();
            machine.Cancel();
            return false;
        }
    }
    LONG userResult = user.Commit();
    LONG machineResult = machine.Commit();
    if (userResult != ERROR_SUCCESS || machineResult != ERROR_SUCCESS) {
        *error = "the changes could not be stored";
        return false;
    }
    return true;
}

namespace {

// ---- Export

std::string Escape(const std::string &text) {
    // Puts back the two escapes that ReadQuoted removes. Both characters have to be covered: an
    // unescaped quote would end the string early, and an unescaped backslash could swallow the
    // character after it.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// A REG_SZ value that reads back byte for byte from a quoted string: one terminating NUL and
// no control characters (a line break could not stand inside one line of the file).
bool IsPlainString(const std::vector<BYTE> &data) {
    if (data.empty() || data.back() != 0) {
        return false;
    }
    // The last byte, already known to be the NUL, is left out. A NUL further in is below 0x20 and
    // makes the value go out as hex, so its exact length is kept. Writing i + 1 < size avoids
    // subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] < 0x20) {
            return false;
        }
    }
    return true;
}

// Starts with the prefix and wraps between bytes, never inside one. Continuation lines begin with
// two blanks, which the parser trims away.
void AppendHexLines(std::string prefix, const std::vector<BYTE> &data, std::string *out) {
    std::string line = std::move(prefix);
    char hex[4];
    for (size_t i = 0; i < data.size(); ++i) {
        // Each line, its closing backslash included, stays within the 80 columns.
        if (line.size() + 3 > kLineWidth - 1) {
            *out += line + "\\\r\n";
            line = "  ";
        }
        std::snprintf(hex, sizeof hex, "%02x", data[i]);
        line += hex;
        // The last byte gets no comma. The others do, so a wrapped line ends in a comma and the
        // backslash.
        if (i + 1 < data.size()) {
            line += ',';
        }
    }
    *out += line + "\r\n";
}

void AppendValue(const std::string &name, DWORD type, const std::vector<BYTE> &data,
                 std::string *out) {
    std::string prefix = name.empty() ? "@=" : "\"" + Escape(name) + "\"=";
    // A string that cannot be quoted, for instance one without its NUL, falls through to the hex
    // form below, as does a REG_DWORD that is not 4 bytes long.
    if (type == REG_SZ && IsPlainString(data)) {
        std::string text(data.begin(), data.end() - 1);
        *out += prefix + "\"" + Escape(text) + "\"\r\n";
        return;
    }
    if (type == REG_DWORD && data.size() == 4) {
        char word[16];
        std::snprintf(word, sizeof word, "%08x",
                      static_cast<unsigned>(data[0] | (data[1] << 8) | (data[2] << 16) |
                                            (static_cast<unsigned>(data[3]) << 24)));
        *out += prefix + "dword:" + word + "\r\n";
        return;
    }
    if (type == REG_BINARY) {
        AppendHexLines(prefix + "hex:", data, out);
        return;
    }
    // Reached by everything else. Only string types are converted, to UTF-16LE, which
    // ParseValueData reverses: "A" and its NUL go out as 41,00,00,00. Other types keep their
    // bytes.
    std::vector<BYTE> bytes = data;
    if (IsStringType(type)) {
        std::u16string units = Utf16FromBytes(std::string(data.begin(), data.end()));
        bytes.clear();
        for (char16_t unit : units) {
            bytes.push_back(static_cast<BYTE>(unit & 0xFF));
            bytes.push_back(static_cast<BYTE>(unit >> 8));
        }
    }
    char typeText[16];
    // The type number is written in hexadecimal, so REG_MULTI_SZ gives hex(7): and REG_QWORD gives
    // hex(b):, the form in which ParseValueData reads it.
    std::snprintf(typeText, sizeof typeText, "hex(%x):", static_cast<unsigned>(type));
    AppendHexLines(prefix + typeText, bytes, out);
}

// A line of the file ends at CR or LF and neither a key line nor a quoted name has an escape
// for them: such a name would be read back as other keys and values.
bool HasLineBreak(const std::string &name) {
    return name.find_first_of("\r\n") != std::string::npos;
}

// A name as a message can show it on one line: control characters as <CR>, <LF>, <0x01>.
std::string Shown(const std::string &name) {
    std::string shown;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            shown += "<CR>";
        } else if (c == '\n') {
            shown += "<LF>";
        } else if (byte < 0x20 || byte == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "<0x%02X>", byte);
            shown += code;
        } else {
            shown.push_back(c);
        }
    }
    return shown;
}

// Always returns false, so a caller can report the name and stop with a single return statement.
bool RefuseLineBreak(const std::string &what, const std::string &name, std::string *error) {
    *error = "cannot export " + what + " \"" + Shown(name) +
             "\": its name holds a line break, which a .reg file cannot carry";
    return false;
}

// The "[path]" line, the key's values and the blank line that ends them.
bool AppendKey(HKEY key, const std::string &path, std::string *out, std::string *error) {
    *out += "[" + path + "]\r\n";
    std::vector<char> name(16384);
    std::vector<BYTE> data;
    for (DWORD index = 0;; ++index) {
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD type = 0;
        DWORD dataSize = 0;
        LONG rc =
            RegEnumValueA(key, index, name.data(), &nameSize, nullptr, &type, nullptr, &dataSize);
        // Only this code means that the list is complete. Any other error fails the export, so a
        // file is not written with values silently left out.
        if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {
            break;
        }
        if (rc == ERROR_SUCCESS) {
            data.assign(dataSize, 0);
            // The first call replaced the room in the buffer with the length of the name, so it
            // has to be restored before the second one.
            nameSize = static_cast<DWORD>(name.size());
            rc = RegEnumValueA(key, index, name.data(), &nameSize, nullptr, &type, data.data(),
                               &dataSize);
        }
        if (rc != ERROR_SUCCESS) {
            *error = "cannot read the values of " + path + " (error " + std::to_string(rc) + ")";
            return false;
        }
        data.resize(dataSize);
        std::string valueName(name.data(), nameSize);
        // Checked before anything of the value is written; the text built so far is dropped by the
        // callers when this fails.
        if (HasLineBreak(valueName)) {
            return RefuseLineBreak("the value", path + "\\" + valueName, error);
        }
        AppendValue(valueName, type, data, out);
    }
    *out += "\r\n";
    return true;
}

// Walks the tree depth first with a stack of its own, so that no depth of keys can exhaust the
// thread's stack. Each level holds its open key and the length of the path above it, so the
// one path string is shared by all levels.
bool ExportTree(HKEY top, const std::string &topPath, std::string *out, std::string *error) {
    struct Level {
        HKEY key;
        platform::UniqueHkey owned;  // null for the caller's key
        size_t parentLength;  // path.size() before this level's name was added
        DWORD nextSubkey = 0;
    };
    std::string path = topPath;
    // The top key is written before the loop, and each child is written when it is opened, so a
    // key line always comes before those of its subkeys.
    if (!AppendKey(top, path, out, error)) {
        return false;
    }
    std::vector<Level> stack;
    stack.push_back(Level{top, platform::UniqueHkey(), path.size()});
    char subName[MAX_PATH];
    while (!stack.empty()) {
        // Valid only until the push_back at the end of the loop, which may move the levels.
        Level &level = stack.back();
        DWORD size = sizeof subName;
        LONG rc = RegEnumKeyExA(level.key, level.nextSubkey, subName, &size, nullptr, nullptr,
                                nullptr, nullptr);
        if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {
            // Cuts this level's name off again. With a path of 19 characters, a child "B" makes it
            // 21, and the 19 kept in the child's level brings it back for the next sibling.
            path.resize(level.parentLength);
            stack.pop_back();
            continue;
        }
        ++level.nextSubkey;
        HKEY child = nullptr;
        if (rc == ERROR_SUCCESS) {
            rc = RegOpenKeyExA(level.key, subName, 0, KEY_READ, &child);
        }
        // Covers both a failed enumeration and a failed open. The path still names the parent
        // here, which is the key the message speaks of.
        if (rc != ERROR_SUCCESS) {
            *error = "cannot read the subkeys of " + path + " (error " + std::to_string(rc) + ")";
            return false;
        }
        platform::UniqueHkey owned(child);
        const size_t parentLength = path.size();
        path += "\\";
        path += subName;
        // Only the new part needs the check, as ExportRegFile has tested the path of the top key
        // and each level above was tested on its way in.
        if (HasLineBreak(subName)) {
            return RefuseLineBreak("the key", path, error);
        }
        if (!AppendKey(child, path, out, error)) {
            return false;
        }
        stack.push_back(Level{child, std::move(owned), parentLength});
    }
    return true;
}

// The path with each part spelled as stored, so that an import recreates the same names.
bool StoredSpelling(const KeyPath &key, std::string *path) {
    *path = key.rootName;
    // Borrowed at first from the root, which owned does not hold; later it is the same handle as
    // in owned.
    HKEY parent = key.root;
    platform::UniqueHkey owned;
    size_t start = 0;
    while (start < key.subKey.size()) {
        size_t end = key.subKey.find('\\', start);
        std::string part =
            key.subKey.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? key.subKey.size() : end + 1;
        // Skips the gap left by a doubled backslash inside the path, so it adds no empty part to
        // the result.
        if (part.empty()) {
            continue;
        }
        std::string stored = part;
        char name[MAX_PATH];
        for (DWORD index = 0;; ++index) {
            DWORD size = sizeof name;
            if (RegEnumKeyExA(parent, index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            // The typed part may differ in case, so "software" finds a stored "Software". If no
            // name matches, the part is kept as typed and the open below decides whether the key
            // exists.
            if (Upper(name) == Upper(part)) {
                stored = name;
                break;
            }
        }
        HKEY child = nullptr;
        if (RegOpenKeyExA(parent, part.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) {
            return false;
        }
        // The child was opened through parent, so the handle of the level above may be replaced
        // only now, and parent has to follow at once.
        owned.Reset(child);
        parent = child;
        *path += "\\" + stored;
    }
    return true;
}

}  // namespace

bool ExportRegFile(const KeyPath &key, std::string *bytes, std::string *error) {
    platform::UniqueHkey handle;
    LONG rc = RegOpenKeyExA(key.root, key.subKey.c_str(), 0, KEY_READ, handle.Out());
    std::string path;
    if (rc != ERROR_SUCCESS || !StoredSpelling(key, &path)) {
        *error = "the key " + key.Full() + " does not exist";
        return false;
    }
    // The walk checks the names below this key, so the path down to it is checked here.
    if (HasLineBreak(path)) {
        return RefuseLineBreak("the key", path, error);
    }
    std::string text = std::string(kHeader5) + "\r\n\r\n";
    // *bytes is not written until the walk has succeeded, so a failed export leaves the caller's
    // string alone.
    if (!ExportTree(handle.Get(), path, &text, error)) {
        return false;
    }
    std::u16string units = Utf16FromBytes(text);
    // The two bytes FF FE mark the text as UTF-16LE and are what DecodeFile looks for; each unit
    // then follows with its low byte first.
    bytes->assign("\xFF\xFE");
    for (char16_t unit : units) {
        bytes->push_back(static_cast<char>(unit & 0xFF));
        bytes->push_back(static_cast<char>(unit >> 8));
    }
    return true;
}

}  // namespace tovrek::reg::regfile
