// Alarm pictures of one camera: directories, numbering, JPEG encoding and index files.
#include "alarm/alarm_pictures.h"

#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE without including it
#include <cstring>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "alarm/alarm_messages.h"
#include "alarm/logs.h"
#include "platform/files/files.h"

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

// Opens a file for writing at its start, created when missing.
HANDLE OpenIndexFile(const std::string &path, DWORD shareMode) {
    return CreateFileA(path.c_str(), GENERIC_WRITE, shareMode, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_ARCHIVE, nullptr);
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

AlarmPictures::AlarmPictures() = default;

void AlarmPictures::SetCameraNumber(uint32_t number) { cameraNumber = number; }

void AlarmPictures::SetCameraName(const char *name) { cameraName = name != nullptr ? name : ""; }

void AlarmPictures::SetJpegQuality(uint32_t quality) { jpegQuality = quality; }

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
    HANDLE file = CreateFileA(picturePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    // libjpeg writes through stdio: a second descriptor of the same open file, so the share
    // lock of the handle stays in force until both are closed.
    int fd = FileHandleDescriptor(file);
    FILE *out = fd >= 0 ? ::fdopen(::dup(fd), "wb") : nullptr;
    char errorText[JMSG_LENGTH_MAX] = "cannot write through the file handle";
    bool written = false;
    if (out != nullptr) {
        const int quality = static_cast<int>(std::min<uint32_t>(jpegQuality, 100));
        written = EncodeJpeg(out, frame, static_cast<JDIMENSION>(width),
                             static_cast<JDIMENSION>(height), quality, errorText,
                             sizeof errorText);
        if (std::fclose(out) != 0 && written) {
            written = false;
            std::snprintf(errorText, sizeof errorText, "%s", std::strerror(errno));
        }
    }
    CloseHandle(file);
    if (!written) {
        // A half-written picture would be announced and uploaded as if it were whole.
        DeleteFileA(picturePath.c_str());
        ErrorLog().Write(("Picture " + picturePath + " not written: " + errorText).c_str());
    }
    return TRUE;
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
    HANDLE file = OpenIndexFile(path, shareMode);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(file, &pictureRecord, sizeof pictureRecord, &written, nullptr);
    // An index file is one record; a longer file left from elsewhere is cut to it.
    SetEndOfFile(file);
    CloseHandle(file);
}

std::string AlarmPictures::FtpIndexPath(int32_t number) const {
    return Format("%8.8lu.ipr", ftpDir, number);
}

std::string AlarmPictures::HostIndexPath(int32_t number) const {
    return Format("%8.8lu.ipr", postBoxDir + SafeFileNamePart(cameraName) + "_", number);
}

void AlarmPictures::WriteIndexFiles(int32_t number) {
    if (!FillRecord(picturePath, number, picturePath)) {
        return;
    }
    WriteRecordTo(FtpIndexPath(number), 0);
    WriteRecordTo(HostIndexPath(number), 0);
}

void AlarmPictures::PromotePreAlarmPictures(SettingsStore &store) {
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
    DispatchMessages(installRoot, preAlarmDir, store);
}
