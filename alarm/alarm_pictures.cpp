// Alarm pictures of one camera: directories, numbering, JPEG encoding and index files.
#include "alarm/alarm_pictures.h"

#include <unistd.h>
#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE without including it
#include <cstring>

#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "alarm/alarm_messages.h"
#include "alarm/disk_reserve.h"
#include "alarm/logs.h"
#include "platform/files/files.h"
#include "platform/identity/identity.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unique_handle.h"

namespace tovrek::alarm {

static_assert(JPEG_LIB_VERSION == 62, "the pictures are written through the version 62 interface");

namespace {

std::string Format(const char *format, const std::string &dir, long number) {
    char name[32];
    std::snprintf(name, sizeof name, format, number);
    return dir + name;
}

// Copies text into a fixed record field: NUL-terminated, cut to fit, the rest zero.
template <size_t N>
void CopyField(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// ---- JPEG encoding. libjpeg reports errors through error_exit, whose standard form ends the
// process; ours jumps back into EncodeJpeg. Nothing with a destructor may live in EncodeJpeg
// across the setjmp, so it holds plain C objects only.

struct JpegErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegErrorExit(j_common_ptr info) {
    auto *manager = reinterpret_cast<JpegErrorManager *>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

// Warnings (corrupt-data notices and the like) are of no use on a camera's streaming thread.
void JpegQuietMessage(j_common_ptr) {}

// Encodes height rows of width blue-green-red pixels, handed bottom row first so the picture is
// upright, straight from the frame. False with errorText filled when libjpeg gave up.
bool EncodeJpeg(FILE *out, const BYTE *frame, JDIMENSION width, JDIMENSION height, int quality,
                char *errorText, size_t errorSize) {
    jpeg_compress_struct compress;
    std::memset(&compress, 0, sizeof compress);  // a failed create leaves nothing to destroy
    JpegErrorManager errors;
    std::memset(&errors, 0, sizeof errors);
    compress.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = JpegErrorExit;
    errors.base.output_message = JpegQuietMessage;
    if (setjmp(errors.jump) != 0) {
        std::snprintf(errorText, errorSize, "%s", errors.message);
        jpeg_destroy_compress(&compress);
        return false;
    }
    jpeg_CreateCompress(&compress, JPEG_LIB_VERSION, sizeof compress);
    jpeg_stdio_dest(&compress, out);
    compress.image_width = width;
    compress.image_height = height;
    compress.input_components = 3;
    compress.in_color_space = JCS_EXT_BGR;  // the frame's byte order; no row conversion
    jpeg_set_defaults(&compress);
    jpeg_simple_progression(&compress);
    jpeg_set_quality(&compress, quality, TRUE);
    jpeg_start_compress(&compress, TRUE);
    const size_t stride = static_cast<size_t>(width) * 3;
    while (compress.next_scanline < compress.image_height) {
        const BYTE *row = frame + static_cast<size_t>(height - 1 - compress.next_scanline) * stride;
        JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};  // libjpeg only reads input rows
        jpeg_write_scanlines(&compress, rows, 1);
    }
    jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);
    return true;
}

std::string DirectoryOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

std::string ErrorText(DWORD error) {
    const std::string text = platform::SystemErrorText(error);
    return text.empty() ? "error " + std::to_string(error) : text;
}

// A temporary that a killed process left is older than this; a live write lasts milliseconds.
constexpr uint64_t kStaleTemporaryAge = 60ull * 10000000ull;  // in 100 ns units

uint64_t Ticks(const FILETIME &time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Removes the temporaries (".*.part") that writers killed in the middle left in dir. Fresh ones
// may belong to a write in progress of another camera or process and stay.
void RemoveStaleTemporaries(const std::string &dir) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((dir + ".*.part").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            Ticks(now) > Ticks(found.ftLastWriteTime) + kStaleTemporaryAge) {
            names.emplace_back(found.cFileName);
        }
    } while (FindNextFileA(find, &found));
    FindClose(find);
    for (const std::string &name : names) {
        DeleteFileA((dir + name).c_str());
    }
}

std::string KiBText(uint64_t bytes) {
    return std::to_string((bytes + 1023) / 1024) + " KiB";
}

// FNV-1a: a short, stable fingerprint of a name that had to be cut.
uint32_t NameHash(const std::string &text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

}  // namespace

std::string SafeFileNamePart(const std::string &name) {
    std::string safe = name;
    for (char &c : safe) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || std::strchr("/\\:*?\"<>|", c) != nullptr) {
            c = '_';
        }
    }
    return safe;
}

std::string HostIndexNamePart(const std::string &cameraName) {
    std::string part = SafeFileNamePart(cameraName);
    if (part.size() <= kMaxHostIndexNamePart) {
        return part;
    }
    // Cut, and told apart from other long names with the same beginning by a hash of the whole
    // name; never in the middle of a UTF-8 character.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "~%08x", NameHash(cameraName));
    size_t keep = kMaxHostIndexNamePart - std::strlen(suffix);
    while (keep > 0 && (static_cast<unsigned char>(part[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    part.resize(keep);
    return part + suffix;
}

AlarmPictures::AlarmPictures() = default;

void AlarmPictures::SetCameraNumber(uint32_t number) {
    cameraNumber = number;
}

void AlarmPictures::SetCameraName(const char *name) {
    cameraName = name != nullptr ? name : "";
}

void AlarmPictures::SetJpegQuality(uint32_t quality) {
    jpegQuality = quality;
}

void AlarmPictures::PrepareDirectories(const char *root) {
    // Creation fails harmlessly when a directory already exists.
    installRoot = root != nullptr ? root : "";
    alarmDir = installRoot + "/Alarm";
    CreateDirectoryA(alarmDir.c_str(), nullptr);
    alarmDir += "/Cam" + std::to_string(cameraNumber);
    CreateDirectoryA(alarmDir.c_str(), nullptr);

    IndexPage().Write();

    alarmDir += "/JPG";
    CreateDirectoryA(alarmDir.c_str(), nullptr);
    alarmDir += "/";

    preAlarmDir = alarmDir + "Temp";
    CreateDirectoryA(preAlarmDir.c_str(), nullptr);
    DWORD attributes = GetFileAttributesA(preAlarmDir.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        SetFileAttributesA(preAlarmDir.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
    }
    preAlarmDir += "/";
    // Applying the settings drops whatever an earlier episode left pending.
    ClearDirectory(preAlarmDir.c_str());

    ftpDir = alarmDir + "Ftp";
    CreateDirectoryA(ftpDir.c_str(), nullptr);
    attributes = GetFileAttributesA(ftpDir.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        SetFileAttributesA(ftpDir.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
    }
    ftpDir += "/";

    postBoxDir = installRoot + "/PostBox";
    CreateDirectoryA(postBoxDir.c_str(), nullptr);
    postBoxDir += "/";

    for (const std::string *dir : {&alarmDir, &preAlarmDir, &ftpDir, &postBoxDir}) {
        RemoveStaleTemporaries(*dir);
    }
    // Created by whichever comes first, the host's keeper or a camera; a camera without it still
    // keeps the reserve, and the keeper then finds the short disk at its next look.
    if (!retentionWake.IsValid()) {
        retentionWake.Reset(CreateEventA(nullptr, FALSE, FALSE, kRetentionWakeEventName));
    }
}

void AlarmPictures::WakeRetention() {
    if (retentionWake.IsValid()) {
        SetEvent(retentionWake.Get());
    }
}

void AlarmPictures::ClearDirectory(const char *dir) {
    const std::string base = dir != nullptr ? dir : "";
    for (const char *pattern : {"*.jpg", "*.msg"}) {
        // Names first, deletions after: the search is not disturbed by its own deletions.
        std::vector<std::string> names;
        WIN32_FIND_DATAA found;
        HANDLE find = FindFirstFileA((base + pattern).c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) {
            continue;
        }
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                names.emplace_back(found.cFileName);
            }
        } while (FindNextFileA(find, &found));
        FindClose(find);
        for (const std::string &name : names) {
            DeleteFileA((base + name).c_str());
        }
    }
    // The count names the next pre-alarm picture and promotion walks from 00000: a count left
    // from before the clearing would put the next episode's pictures where promotion never
    // looks.
    if (!preAlarmDir.empty() && base == preAlarmDir) {
        preAlarmCount = 0;
    }
}

int32_t AlarmPictures::FindFirstFreePicture() {
    int32_t number = 0;
    while (number <= kMaxPictureNumber &&
           GetFileAttributesA(Format("%8.8lu.jpg", alarmDir, number).c_str()) !=
               INVALID_FILE_ATTRIBUTES) {
        ++number;
    }
    pictureNumber = number;
    return number;
}

const char *AlarmPictures::NextAlarmPicture() {
    if (pictureNumber < 0 || pictureNumber > kMaxPictureNumber) {
        pictureNumber = 0;
    }
    picturePath = Format("%8.8lu.jpg", alarmDir, pictureNumber);
    ++pictureNumber;
    return picturePath.c_str();
}

const char *AlarmPictures::NextPreAlarmPicture() {
    picturePath = Format("%5.5ld.jpg", preAlarmDir, preAlarmCount);
    ++preAlarmCount;
    return picturePath.c_str();
}

BOOL AlarmPictures::WritePicture(const BYTE *frame, int32_t width, int32_t height) {
    if (frame == nullptr || width <= 0 || height <= 0) {
        return TRUE;  // nothing to encode; the frame itself goes on
    }
    // The last of the disk is kept for the messages, index files and logs of this and the next
    // alarm: a picture that would cut into it is not started, and the keeper is woken to make
    // room. The first picture is expected at three bits a pixel.
    DiskSpace space;
    const bool spaceKnown = QueryDiskSpace(DirectoryOf(picturePath), &space);
    if (spaceKnown) {
        const uint64_t expected =
            (lastPictureBytes > 0
                 ? lastPictureBytes
                 : static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 8) +
            2 * kIndexFileAllowance;
        const uint64_t reserve = PictureReserveBytes(space.totalBytes);
        if (space.freeBytes < reserve + expected) {
            WakeRetention();
            ReleasePreAlarmNumber();
            ReportFailure(pictureFailureReported, "picture " + picturePath,
                          "the disk's last " + KiBText(reserve) +
                              " are kept for messages, index files and logs (" +
                              KiBText(space.freeBytes) + " free)");
            return TRUE;
        }
    }
    // Encoded under a temporary name and moved into place: a picture that others list is whole,
    // and a link planted at its name is replaced, never written through.
    std::string temporary;
    platform::UniqueHandle file(CreateTemporaryFileA(DirectoryOf(picturePath).c_str(), 0,
                                                     FILE_FLAG_GROUP_READ, &temporary));
    if (!file.IsValid()) {
        ReportFailure(pictureFailureReported, "picture " + picturePath, ErrorText(GetLastError()));
        return FALSE;
    }
    // libjpeg writes through stdio: a second descriptor of the same open file, so the share
    // lock of the handle stays in force until both are closed.
    int fd = FileHandleDescriptor(file.Get());
    FILE *out = fd >= 0 ? ::fdopen(::dup(fd), "wb") : nullptr;
    char errorText[JMSG_LENGTH_MAX] = "cannot write through the file handle";
    bool written = false;
    if (out != nullptr) {
        const int quality = static_cast<int>(std::min<uint32_t>(jpegQuality, 100));
        written = EncodeJpeg(out, frame, static_cast<JDIMENSION>(width),
                             static_cast<JDIMENSION>(height), quality, errorText, sizeof errorText);
        const long size = std::ftell(out);
        if (written && size > 0) {
            lastPictureBytes = static_cast<uint64_t>(size);
        }
        if (std::fclose(out) != 0 && written) {
            written = false;
            std::snprintf(errorText, sizeof errorText, "%s", std::strerror(errno));
        }
    }
    // Checked: a picture whose close failed is not known to be whole.
    if (!file.Close() && written) {
        written = false;
        std::snprintf(errorText, sizeof errorText, "%s", ErrorText(GetLastError()).c_str());
    }
    if (!written) {
        // The file was created, the encoder gave up (a full disk): the frame goes on.
        DeleteFileA(temporary.c_str());
        WakeRetention();
        ReleasePreAlarmNumber();
        ReportFailure(pictureFailureReported, "picture " + picturePath, errorText);
        return TRUE;
    }
    if (!MoveFileExA(temporary.c_str(), picturePath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // Held open without sharing, or a directory in its place: the picture cannot be created.
        const DWORD error = GetLastError();
        DeleteFileA(temporary.c_str());
        ReportFailure(pictureFailureReported, "picture " + picturePath, ErrorText(error));
        return FALSE;
    }
    pictureFailureReported = false;
    if (spaceKnown && space.freeBytes < RetentionWakeBytes(space.totalBytes) + lastPictureBytes) {
        WakeRetention();
    }
    return TRUE;
}

void AlarmPictures::ReleasePreAlarmNumber() {
    // Promotion walks the pre-alarm pictures from 00000 and stops at the first missing one: a
    // number left empty would hide every later picture of the episode.
    if (preAlarmCount > 0 && !preAlarmDir.empty() &&
        picturePath.compare(0, preAlarmDir.size(), preAlarmDir) == 0) {
        --preAlarmCount;
    }
}

void AlarmPictures::ReportFailure(bool &failureReported, const std::string &what,
                                  const std::string &reason) {
    // Once per run of failures: a full disk fails every frame, and the error log must stay
    // readable. The next success opens a new run.
    if (failureReported) {
        return;
    }
    failureReported = true;
    ErrorLog().Write(
        ("Cam" + std::to_string(cameraNumber) + ": " + what + " not written: " + reason).c_str());
}

bool AlarmPictures::FillRecord(const std::string &sourcePath, int32_t number,
                               const std::string &destination) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(sourcePath.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(find);
    std::memset(&pictureRecord, 0, sizeof pictureRecord);
    FileTimeToSystemTime(&found.ftCreationTime, &pictureRecord.creationTime);
    char name[32];
    std::snprintf(name, sizeof name, "%8.8lu.jpg", static_cast<unsigned long>(number));
    CopyField(pictureRecord.pictureName, name);
    CopyField(pictureRecord.cameraName, cameraName);
    pictureRecord.fileSize = found.nFileSizeLow;
    CopyField(pictureRecord.picturePath, destination);
    pictureRecord.zero800 = 0;
    pictureRecord.zero1064 = 0;
    return true;
}

void AlarmPictures::WriteRecordTo(const std::string &path, DWORD shareMode) {
    // Whole or absent, and never through a link: written under a temporary name beside it.
    std::string temporary;
    platform::UniqueHandle file(CreateTemporaryFileA(DirectoryOf(path).c_str(), shareMode,
                                                     FILE_ATTRIBUTE_ARCHIVE | FILE_FLAG_GROUP_READ,
                                                     &temporary));
    if (!file.IsValid()) {
        ReportFailure(indexFailureReported, "index file " + path, ErrorText(GetLastError()));
        return;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(file.Get(), &pictureRecord, sizeof pictureRecord, &written, nullptr);
    DWORD error = GetLastError();
    // Checked: a record whose close failed is not known to be whole.
    if (!file.Close() && ok) {
        ok = FALSE;
        error = GetLastError();
    }
    if (ok && !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ok = FALSE;
        error = GetLastError();
    }
    if (!ok) {
        DeleteFileA(temporary.c_str());
        WakeRetention();
        ReportFailure(indexFailureReported, "index file " + path, ErrorText(error));
        return;
    }
    indexFailureReported = false;
}

std::string AlarmPictures::FtpIndexPath(int32_t number) const {
    return Format("%8.8lu.ipr", ftpDir, number);
}

std::string AlarmPictures::HostIndexPath(int32_t number) const {
    return Format("%8.8lu.ipr", postBoxDir + HostIndexNamePart(cameraName) + "_", number);
}

void AlarmPictures::WriteIndexFiles(int32_t number) {
    if (!FillRecord(picturePath, number, picturePath)) {
        return;
    }
    WriteRecordTo(FtpIndexPath(number), 0);
    WriteRecordTo(HostIndexPath(number), 0);
}

void AlarmPictures::PromotePreAlarmPictures(system::SettingsStore &store) {
    if (preAlarmCount != 0) {
        for (long n = 0;; ++n) {
            const std::string source = Format("%5.5ld.jpg", preAlarmDir, n);
            if (GetFileAttributesA(source.c_str()) == INVALID_FILE_ATTRIBUTES) {
                break;
            }
            const std::string destination = NextAlarmPicture();
            const int32_t number = pictureNumber - 1;
            FillRecord(source, number, destination);
            // After the numbers wrapped, or when numbering restarted below older pictures, the
            // destination may hold an older picture: the new one replaces it, as a new alarm
            // picture written at that number does.
            if (!MoveFileExA(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                DeleteFileA(source.c_str());
            }
            WIN32_FIND_DATAA found;
            HANDLE find = FindFirstFileA(destination.c_str(), &found);
            if (find != INVALID_HANDLE_VALUE) {
                FindClose(find);
                pictureRecord.fileSize = found.nFileSizeLow;
            }
            WriteRecordTo(FtpIndexPath(number), FILE_SHARE_READ);
            WriteRecordTo(HostIndexPath(number), FILE_SHARE_READ);
        }
        preAlarmCount = 0;
    }
    if (!DispatchMessages(installRoot, preAlarmDir, store)) {
        WakeRetention();
    }
}

}  // namespace tovrek::alarm
