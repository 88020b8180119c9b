// The stored camera records as the host's command line sees them: listing them, the numbering
// rules of the camera list (numbers 0 .. count-1 in list order, names "Camera N"), and the
// editable fields with the ranges of the camera setup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/main_record.h"
#include "server/camera_settings.h"

namespace tovrek::host {

// One stored camera, loaded. List order is the order of the camera numbers.
struct StoredCamera {
    std::string key;  // the "CAM32" subkey name
    std::unique_ptr<server::CameraSettings> settings;
    // kStored, or kDamaged: the record did not decipher or is not a camera record; settings
    // then hold the defaults with the key's number, and problem names the damaged value.
    system::RecordState state = system::RecordState::kStored;
    std::string problem;
    // Key of an earlier record (in the camera list's order) holding the same camera number:
    // the camera list runs only that one.
    std::string sameNumberAs;
};
// Throws StoreFailure when the registry cannot be read (a hive that is not a database is not
// "no camera").
std::vector<StoredCamera> LoadStoredCameras();

// The settings store could not do what a command needs; main() reports it and exits 1.
class StoreFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Software\\KORVA\\CAM32\\<key>", for messages.
std::string CameraRecordPath(const std::string &key);

// The number a new camera gets: the count of stored cameras (the camera list's rule), unless a
// camera stored from elsewhere already uses it; then the smallest unused number.
int32_t NextCameraNumber(const std::vector<StoredCamera> &cameras);
// "Camera N" with the smallest N >= 1 that no stored camera is named exactly.
std::string NextCameraName(const std::vector<StoredCamera> &cameras);
// The stored camera using this device on this computer (display names equal, computer names
// equal ignoring case), if any.
const StoredCamera *FindCameraWithDevice(const std::vector<StoredCamera> &cameras,
                                         const std::string &displayName,
                                         const std::string &computerName);
const StoredCamera *FindCamera(const std::vector<StoredCamera> &cameras, int32_t number);

// Deletes camera `number` and renumbers the others 0, 1, ... in list order, each stored under
// its new key, all in one registry transaction (a kill leaves the old or the new numbering).
// Damaged records move with their stored bytes unchanged. Then each camera's picture
// directory Alarm/Cam<n> follows its camera and the deleted camera's goes to
// Alarm/Deleted/Cam<n>-<time>; the moves are journalled with the records, so that a killed
// run is completed by the next command (CompletePendingRenumber). Throws StoreFailure when
// nothing could be stored or the directories could not be moved; false when no such camera
// is stored.
bool DeleteAndRenumber(int32_t number);
// Finishes the directory moves of a renumbering that was interrupted; idempotent. Throws
// StoreFailure when a move fails (the journal is kept for the next try).
void CompletePendingRenumber();

// A field `cameras set` may change, with its range; the same rules judge records pushed here
// and records answered by other computers.
using remote::CameraField;
using remote::EditableNumberFields;

// Applies "field=value" to the settings in memory; throws UsageError naming what is wrong.
// Besides the number fields: name=TEXT and size=WIDTHxHEIGHT or size=device. TEXT is UTF-8, as
// a terminal gives it, and is stored as ISO 8859-1; a name Latin-1 cannot hold is refused.
void ApplyFieldAssignment(server::CameraSettings &settings, const std::string &assignment);
// The rules of a stored (ISO 8859-1) camera name: not blank, at most 259 characters, no control
// characters. Throws UsageError naming what is wrong.
void CheckStoredCameraName(const std::string &latin1);

// The computer's name as the system compares it (upper-case host name).
std::string LocalComputerName();

// Multi-line description of a camera for `cameras show`; the name in UTF-8, as every name
// printed.
std::string DescribeCamera(const server::CameraSettings &settings);
// One line for `cameras list`.
std::string CameraListLine(const server::CameraSettings &settings);
// The lines of `cameras list` (and of `status` without a host): a damaged record or a second
// record of one camera number is shown as such. False when any is shown.
bool PrintCameraLines(std::ostream &out, const std::vector<StoredCamera> &cameras);

}  // namespace tovrek::host
