// Formatting and strict reading of the slave's answers.
#include "remote/slave_protocol.h"

#include <cerrno>
#include <cstdlib>

#include "remote/ssh_runner.h"

namespace tovrek::remote {
namespace {

// Writes and reads the line-based answers that two computers exchange, and the base64 that carries
// binary records inside them. FormatAnswer frames body lines between a header and a closing count.
// ParseAnswer takes that frame apart, checking the version, the computer name and the count in
// this order, and fills the answer once they hold. Body lines pass through as plain text: neither
// function calls the base64 pair, so callers encode and decode records themselves.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of c, which is its index in kAlphabet, or -1 for a character outside it. '='
// gives -1 too, so Base64Decode has to deal with padding before it asks.
int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// A final newline ends the last line and adds no empty one, while empty lines in between are kept.
// ParseAnswer's arithmetic on the number of lines depends on this.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool ParseCount(const std::string &text, long *value) {
    // Nine digits at most keep the value at 999,999,999 or below, which fits a 32-bit long. A sign
    // or a blank is refused, and *value then stays as it was.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *value = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

bool IsReportableComputerName(const std::string &name) {
    if (name.empty() || name.size() > 255) {
        return false;
    }
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            return false;
        }
    }
    return true;
}

std::string Base64Encode(const uint8_t *bytes, size_t size) {
    std::string text;
    // A started group of three bytes takes four characters: 1136 bytes make 379 groups and 1516
    // characters.
    text.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t chunk = (uint32_t{bytes[i]} << 16) |
                               (i + 1 < size ? uint32_t{bytes[i + 1]} << 8 : 0) |
                               (i + 2 < size ? uint32_t{bytes[i + 2]} : 0);
        text += kAlphabet[(chunk >> 18) & 63];
        text += kAlphabet[(chunk >> 12) & 63];
        // A short last group is filled with zero bits above and marked here: one byte left gives
        // two characters and "==", two bytes give three characters and "=".
        text += i + 1 < size ? kAlphabet[(chunk >> 6) & 63] : '=';
        text += i + 2 < size ? kAlphabet[chunk & 63] : '=';
    }
    return text;
}

bool Base64Decode(const std::string &text, std::vector<uint8_t> *bytes) {
    bytes->clear();
    // Empty text passes and decodes to no bytes. After a later failure *bytes may still hold the
    // groups decoded before it.
    if (text.size() % 4 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' counts as padding in the last two places of the last group; elsewhere it falls
            // through to the checks below and is refused.
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) {
                return false;  // data after padding
            }
            values[k] = Sextet(c);
            if (values[k] < 0) {
                return false;
            }
        }
        const uint32_t chunk =
            (static_cast<uint32_t>(values[0]) << 18) | (static_cast<uint32_t>(values[1]) << 12) |
            (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
        bytes->push_back(static_cast<uint8_t>(chunk >> 16));
        // Padding says how many bytes the last group lacks: "QQ==" has the values 16, 16, 0, 0,
        // the chunk is 0x410000, and the single byte 0x41 comes out.
        if (padding < 2) {
            bytes->push_back(static_cast<uint8_t>(chunk >> 8));
        }
        if (padding < 1) {
            bytes->push_back(static_cast<uint8_t>(chunk));
        }
    }
    return true;
}

std::string FormatAnswer(const std::string &computerName, const std::vector<std::string> &body) {
    std::string text = std::string(kAnswerWord) + " " + std::to_string(kProtocolVersion) + " " +
                       computerName + "\n";
    // A body line must hold no newline of its own: it would add a line that the count leaves out,
    // and ParseAnswer would refuse the answer.
    for (const std::string &line : body) {
        text += line + "\n";
    }
    text += "end " + std::to_string(body.size()) + "\n";
    return text;
}

bool ParseAnswer(const std::string &text, SlaveAnswer *answer, std::string *why) {
    const std::vector<std::string> lines = SplitLines(text);
    if (lines.empty()) {
        *why = "no answer from tovrek-host there";
        return false;
    }
    const std::string &header = lines[0];
    const std::string prefix = std::string(kAnswerWord) + " ";
    if (header.compare(0, prefix.size(), prefix) != 0) {
        *why = "not an answer of tovrek-host: \"" + OneLine(header, 80) + "\"";
        return false;
    }
    const size_t versionEnd = header.find(' ', prefix.size());
    const std::string version =
        header.substr(prefix.size(), versionEnd == std::string::npos ? std::string::npos
                                                                     : versionEnd - prefix.size());
    if (version != std::to_string(kProtocolVersion)) {
        *why = "tovrek-host there speaks version " + OneLine(version, 20) + ", this side knows " +
               std::to_string(kProtocolVersion);
        return false;
    }
    // The name is the whole rest of the header, so a further blank stays in it and fails the next
    // check.
    const std::string name =
        versionEnd == std::string::npos ? std::string() : header.substr(versionEnd + 1);
    if (!IsReportableComputerName(name)) {
        *why = "the answer names no usable computer name";
        return false;
    }
    long count = -1;
    const std::string &last = lines.back();
    // The size test comes first because lines.size() - 2 is unsigned and would wrap for a lone
    // header. A header, two body lines and "end 2" are four lines, and 4 - 2 matches. The newline
    // test catches a closing line that was cut.
    if (lines.size() < 2 || last.compare(0, 4, "end ") != 0 ||
        !ParseCount(last.substr(4), &count) || static_cast<size_t>(count) != lines.size() - 2 ||
        text.back() != '\n') {
        *why = "the answer is cut short or garbled";
        return false;
    }
    answer->computerName = name;
    answer->body.assign(lines.begin() + 1, lines.end() - 1);
    return true;
}

}  // namespace tovrek::remote
