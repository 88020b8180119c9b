// A camera's main record as it travels between computers: its text fields read within their
// bounds, and the record put into a settings object.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "server/camera_settings.h"

namespace tovrek::remote {

// A text field up to its NUL or its end: a field without a NUL never makes a read run on.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

// Whether a text holds no control character (so that it cannot make a line of its own).
bool IsCleanText(const std::string &text);

// Every field of the record into the settings but the camera number and the computer name,
// which say where the record is stored; the network camera record stays as it is.
void CopyMainRecordInto(const server::CameraMainRecord &record, server::CameraSettings &settings);

}  // namespace tovrek::remote
