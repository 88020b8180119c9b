// The host's part of the alarm web pages: the system writes Data/index.html and
// Alarm/History.html; the host gathers them into one tree under "Alarm" with the two images they
// show and one page per camera listing its alarm pictures.
#pragma once

#include <string>

namespace tovrek::host {

// Directories every installation needs ("Data", "PostBox/Messages", "Alarm"); false with *error
// when one cannot be made.
bool CreateInstallDirectories(const std::string &installRoot, std::string *error);

// Writes what the pages need and is missing: the images (kept when present, so a user's own
// stay), the per-camera pages of the enabled cameras (rewritten), and a copy of the start page
// beside the history page so that their relative links meet.
void PublishWebTree(const std::string &installRoot);

// Text made safe inside HTML, apostrophe included (the shared escaper of alarm/logs.h).
std::string HtmlEscape(const std::string &text);

}  // namespace tovrek::host
