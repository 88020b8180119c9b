// What the camera slave and 'tovrek-host slave-answer' on the other computer say to each other.
//
// The slave runs one of three fixed commands there; a record to store goes on standard input as
// its 1136 raw bytes. Every answer is lines of printable text:
//
//   tovrek-slave <version> <computer name>
//   <body lines>
//   end <number of body lines>
//
// Bodies: hello none; cameras "camera <base64 of a 1136-byte main record>" per camera; store
// "stored <camera number>", or "refused <why>" with exit status 1. Records travel as base64 so
// that no byte of a camera name can make a line of its own; the closing count shows a cut answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovrek::remote {

inline constexpr int kProtocolVersion = 1;
inline constexpr char kAnswerWord[] = "tovrek-slave";
inline constexpr char kHelloCommand[] = "tovrek-host slave-answer hello";
inline constexpr char kCamerasCommand[] = "tovrek-host slave-answer cameras";
inline constexpr char kStoreCommand[] = "tovrek-host slave-answer store";
inline constexpr size_t kMainRecordSize = 1136;
// Room for several hundred cameras; an answer beyond it is not one of ours.
inline constexpr size_t kAnswerLimit = 1024 * 1024;

// A computer name as an answer may carry it, and as a camera record stores it: 1 to 255
// printable ASCII characters without a blank.
bool IsReportableComputerName(const std::string &name);

std::string Base64Encode(const uint8_t *bytes, size_t size);
// Strict: the standard alphabet with padding, nothing else. False for anything malformed.
bool Base64Decode(const std::string &text, std::vector<uint8_t> *bytes);

// The whole answer text for a body.
std::string FormatAnswer(const std::string &computerName, const std::vector<std::string> &body);

struct SlaveAnswer {
    std::string computerName;
    std::vector<std::string> body;
};
// Reads an answer; false with *why saying what is wrong with it (another protocol version, a cut
// or garbled answer).
bool ParseAnswer(const std::string &text, SlaveAnswer *answer, std::string *why);

}  // namespace tovrek::remote
