// The released alarm messages waiting in the PostBox, and the small state file beside each that
// says which channels have taken it, so a restart resends only to the others.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovrek::host::delivery {

// A released message as the PostBox holds it.
struct QueuedMessage {
    std::string name;  // "0k3a9b1c.msg"
    std::string path;  // PostBox/name
    std::string text;
    int64_t releasedNs = 0;  // the copy's modification time, nanoseconds since the epoch
    std::string cameraName;  // "" when the text has another form
    std::optional<uint32_t> firstPicture;  // the number of the first alarm picture
};

// What the system writes: "KORVA Alarm hh:mm:ss UTC Month dd yyyy <camera>, first alarm picture
// = 00000012.jpg". False when text has another form.
bool ParseAlarmMessage(const std::string &text, std::string *cameraName, uint32_t *firstPicture);

// The released messages in installRoot/PostBox (regular files, never through a link, named as
// the system names them), oldest first. Unreadable ones are skipped and stay.
std::vector<QueuedMessage> ListPostBox(const std::string &installRoot);

// The channels that took the message. An absent or damaged state file is "none": at worst a
// message goes out twice, never not at all.
std::set<std::string> ReadDeliveryState(const std::string &postBox, const std::string &name);
// Replaces the state file whole (temporary name, then rename); false with *error when it could
// not be stored.
bool WriteDeliveryState(const std::string &postBox, const std::string &name,
                        const std::set<std::string> &taken, std::string *error);
// The message was delivered: its PostBox copy and then its state file go (the kept copy in
// PostBox/Messages stays). False with *error when the copy could not be removed.
bool RemoveDelivered(const std::string &postBox, const std::string &name, std::string *error);
// State files whose message is gone (a crash between the two removals).
void RemoveOrphanStates(const std::string &postBox);

// The existing alarm pictures of camera `camera` from number `first` on, at most `count`
// (regular files, never through a link), as paths.
std::vector<std::string> AlarmPicturePaths(const std::string &installRoot, int32_t camera,
                                           uint32_t first, int count);

// A whole file of at most maxBytes, never read through a link; nullopt otherwise.
std::optional<std::string> ReadSmallFile(const std::string &path, size_t maxBytes);

}  // namespace tovrek::host::delivery
