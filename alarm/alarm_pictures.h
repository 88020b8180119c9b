// Alarm pictures of one camera: its directories, the picture numbering, the JPEG files and the
// ".ipr" index files that announce every alarm picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/win_types.h"
#include "platform/kernel/unique_handle.h"

namespace tovrek::system {
class SettingsStore;
}  // namespace tovrek::system

namespace tovrek::alarm {

// One index record (".ipr"): 1068 bytes, little-endian, texts NUL-padded to their field size.
struct PictureRecord {
    char pictureName[260];  // "%8.8lu.jpg" of the picture number
    char reserved260[260];
    char cameraName[260];
    SYSTEMTIME creationTime;  // of the picture file, UTC
    uint32_t reserved796;
    uint32_t zero800;   // always written as 0
    uint32_t fileSize;  // low 32 bits of the picture file's size
    char picturePath[256];
    uint32_t zero1064;  // always written as 0
};
static_assert(sizeof(PictureRecord) == 1068);
static_assert(offsetof(PictureRecord, cameraName) == 520);
static_assert(offsetof(PictureRecord, creationTime) == 780);
static_assert(offsetof(PictureRecord, zero800) == 800);
static_assert(offsetof(PictureRecord, fileSize) == 804);
static_assert(offsetof(PictureRecord, picturePath) == 808);
static_assert(offsetof(PictureRecord, zero1064) == 1064);

constexpr int32_t kMaxPictureNumber = 999999;
constexpr uint32_t kDefaultJpegQuality = 55;

// The file side of one camera's alarm recorder. Owned by the camera's MotionDetector; used on
// the streaming thread (RecordFrame) and on the threads that apply settings or switch detection.
// It takes no lock: the detector's own lock keeps those callers apart.
class AlarmPictures {
public:
    AlarmPictures();

    // The camera's number (names its directories; set before PrepareDirectories).
    void SetCameraNumber(uint32_t number);
    // The camera's name, written into index records and the host index file names.
    void SetCameraName(const char *name);
    // JPEG quality of the pictures, 5 to 100 (libjpeg clamps other values to 1..100).
    void SetJpegQuality(uint32_t quality);

    // Builds and creates the directories under root, refreshes the index page and empties the
    // pre-alarm directory.
    void PrepareDirectories(const char *root);
    // Deletes every "*.jpg", then every "*.msg" file of dir (which ends with "/"). Emptying the
    // pre-alarm directory starts its count at 0 again.
    void ClearDirectory(const char *dir);
    // Sets pictureNumber to the first number whose alarm picture is missing and returns it.
    int32_t FindFirstFreePicture();
    // picturePath := alarm picture pictureNumber (wrapping to 0 outside 0..999999); counts up.
    const char *NextAlarmPicture();
    // picturePath := pre-alarm picture preAlarmCount; counts up.
    const char *NextPreAlarmPicture();
    // Encodes a frame (height rows of width blue-green-red pixels, bottom row first, at least
    // width * height * 3 bytes) as a progressive JPEG at picturePath, written under a temporary
    // name and moved into place. FALSE when the file cannot be created; an encoder failure
    // (disk full) abandons and removes the picture and answers TRUE so that the caller handles
    // the frame on, and so does a picture that would cut into the disk's reserve (not started);
    // a pre-alarm picture that was not written gives its number back.
    // Each failure is logged as "Cam<number>: picture <path> not written: <reason>", once until
    // a picture is written again. Wakes the retention keeper when the disk runs short.
    BOOL WritePicture(const BYTE *frame, int32_t width, int32_t height);
    // Wakes the host's retention keeper (a write found the disk short); never waits.
    void WakeRetention();
    // Writes the index record of the picture at picturePath as index files of number.
    void WriteIndexFiles(int32_t number);
    // Turns the pre-alarm pictures into alarm pictures with index files, then dispatches the
    // pending messages (the store answers the system mode and wakes the host).
    void PromotePreAlarmPictures(system::SettingsStore &store);

    // The fields, for the detector and for tests. Directory texts end with "/".
    const std::string &InstallRoot() const { return installRoot; }
    const std::string &AlarmDir() const { return alarmDir; }
    const std::string &PreAlarmDir() const { return preAlarmDir; }
    const std::string &FtpDir() const { return ftpDir; }
    const std::string &PostBoxDir() const { return postBoxDir; }
    const std::string &PicturePath() const { return picturePath; }
    const std::string &CameraName() const { return cameraName; }
    uint32_t CameraNumber() const { return cameraNumber; }
    uint32_t JpegQuality() const { return jpegQuality; }
    int32_t PictureNumber() const { return pictureNumber; }
    void SetPictureNumber(int32_t number) { pictureNumber = number; }
    int32_t PreAlarmCount() const { return preAlarmCount; }
    const PictureRecord &Record() const { return pictureRecord; }

    // Path of the host's index file of a number in postBoxDir: HostIndexNamePart of the camera
    // name, "_", the number, ".ipr".
    std::string HostIndexPath(int32_t number) const;
    // Path of the upload index file of a number in ftpDir.
    std::string FtpIndexPath(int32_t number) const;

private:
    // Fills pictureRecord from the file at sourcePath, naming picture number and destination.
    bool FillRecord(const std::string &sourcePath, int32_t number, const std::string &destination);
    void WriteRecordTo(const std::string &path, DWORD shareMode);
    // A pre-alarm picture at picturePath that was not written gives its number back.
    void ReleasePreAlarmNumber();
    // Logs a file that could not be written, once per run of failures of its kind (the flag).
    void ReportFailure(bool &failureReported, const std::string &what, const std::string &reason);

    std::string installRoot;
    std::string alarmDir;
    std::string preAlarmDir;
    std::string ftpDir;
    std::string postBoxDir;
    std::string picturePath;
    std::string cameraName;
    uint32_t cameraNumber = 0;
    int32_t pictureNumber = 0;
    int32_t preAlarmCount = 0;
    uint32_t jpegQuality = kDefaultJpegQuality;
    PictureRecord pictureRecord{};
    bool pictureFailureReported = false;
    bool indexFailureReported = false;
    // The last picture's size: what the next one is expected to take.
    uint64_t lastPictureBytes = 0;
    // Opened with the directories, off the streaming thread, which then only sets it.
    platform::UniqueHandle retentionWake;
};

// Makes a camera name usable as part of one file name: path separators, control characters
// and the other characters Windows forbids in names become "_".
std::string SafeFileNamePart(const std::string &name);

// The longest camera name part of a host index file name: with "_", eight digits and ".ipr"
// the name fills the 255 bytes a Linux file name may have.
constexpr size_t kMaxHostIndexNamePart = 255 - 13;
// SafeFileNamePart of the camera name; a longer one is cut and ends with "~" and eight hex
// digits of a hash of the whole name, so that two long names stay apart.
std::string HostIndexNamePart(const std::string &cameraName);

}  // namespace tovrek::alarm
