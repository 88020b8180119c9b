// Images, per-camera pages and the gathered start page of the alarm web tree.
#include "host/tovrek-host/common/web_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <vector>

#include "alarm/logs.h"
#include "host/tovrek-host/common/camera_catalog.h"
#include "platform/base/atomic_file.h"
#include "platform/base/unique_fd.h"

namespace tovrek::host {
namespace {

namespace fs = std::filesystem;

// Files of the web tree are replaced whole. The tree may be writable by others in old
// installations, so the rename replaces whatever sits at the name (a planted link included)
// instead of writing through it. Pages and images are for the owner and the install group only.
constexpr mode_t kWebFileMode = 0640;

bool ReplaceFile(const fs::path &target, std::string_view bytes) {
    return platform::WriteFileAtomically(target.string(), bytes, {kWebFileMode, false, true})
        .Replaced();
}

// A regular file's bytes, never read through a link (a planted link could expose any file the
// host may read on the web server).
bool ReadRegularFile(const fs::path &path, std::string *bytes) {
    const platform::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.IsValid()) {
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode);
    bytes->clear();
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n >= 0;
        if (n <= 0) {
            break;
        }
        bytes->append(buffer, static_cast<size_t>(n));
    }
    return ok;
}

struct Rgb {
    unsigned char r, g, b;
};

// A small top-down RGB canvas for our own drawings.
class Canvas {
public:
    Canvas(int canvasWidth, int canvasHeight, Rgb background)
        : width(canvasWidth),
          height(canvasHeight),
          pixels(static_cast<size_t>(canvasWidth * canvasHeight), background) {}
    void Fill(int x0, int y0, int x1, int y1, Rgb colour) {
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y) {
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
                pixels[static_cast<size_t>(y * width + x)] = colour;
            }
        }
    }
    void Disc(double cx, double cy, double radius, Rgb colour) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= radius) {
                    pixels[static_cast<size_t>(y * width + x)] = colour;
                }
            }
        }
    }
    bool WriteJpeg(const std::string &path) const;
    // The picture as JPEG bytes in *jpeg (malloc'd by the library, the caller frees it).
    bool Encode(unsigned char **jpeg, unsigned long *size) const;

    int width;
    int height;
    std::vector<Rgb> pixels;
};

struct JpegErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void JpegErrorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrorManager *>(info->err)->jump, 1);
}

bool Canvas::WriteJpeg(const std::string &path) const {
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    const bool encoded = Encode(&jpeg, &size);
    const bool written =
        encoded && ReplaceFile(path, std::string_view(reinterpret_cast<const char *>(jpeg), size));
    std::free(jpeg);
    return written;
}

bool Canvas::Encode(unsigned char **jpeg, unsigned long *size) const {
    // No object with a destructor lives across the setjmp below.
    jpeg_compress_struct compress{};
    JpegErrorManager errors{};
    compress.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = JpegErrorExit;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&compress);
        return false;
    }
    jpeg_create_compress(&compress);
    jpeg_mem_dest(&compress, jpeg, size);
    compress.image_width = static_cast<JDIMENSION>(width);
    compress.image_height = static_cast<JDIMENSION>(height);
    compress.input_components = 3;
    compress.in_color_space = JCS_RGB;
    jpeg_set_defaults(&compress);
    jpeg_set_quality(&compress, 90, TRUE);
    jpeg_start_compress(&compress, TRUE);
    while (compress.next_scanline < compress.image_height) {
        auto *row = const_cast<JSAMPLE *>(reinterpret_cast<const JSAMPLE *>(
            pixels.data() + static_cast<size_t>(compress.next_scanline) * width));
        jpeg_write_scanlines(&compress, &row, 1);
    }
    jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);
    return true;
}

// The banner of the start page: a camera body with its lens on a dark band.
Canvas DrawBanner() {
    Canvas canvas(160, 48, Rgb{24, 40, 72});
    canvas.Fill(8, 8, 152, 10, Rgb{220, 170, 40});
    canvas.Fill(8, 38, 152, 40, Rgb{220, 170, 40});
    canvas.Fill(56, 14, 104, 34, Rgb{200, 205, 215});
    canvas.Fill(104, 19, 114, 29, Rgb{160, 165, 175});
    canvas.Disc(80, 24, 8, Rgb{30, 30, 36});
    canvas.Disc(78, 22, 2.5, Rgb{230, 230, 240});
    canvas.Disc(96, 18, 1.8, Rgb{210, 40, 40});
    return canvas;
}

// The camera housing next to each camera's link (49 x 39, the size the start page gives it).
Canvas DrawHousing() {
    Canvas canvas(49, 39, Rgb{255, 255, 255});
    canvas.Fill(6, 6, 42, 12, Rgb{90, 95, 105});
    canvas.Fill(8, 12, 40, 30, Rgb{180, 185, 195});
    canvas.Fill(21, 30, 27, 36, Rgb{90, 95, 105});
    canvas.Disc(24, 21, 6, Rgb{25, 25, 30});
    canvas.Disc(22.5, 19.5, 1.8, Rgb{235, 235, 245});
    return canvas;
}

std::vector<std::string> AlarmPictures(const fs::path &jpgDir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(jpgDir, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(error) && name.size() == 12 && name.compare(8, 4, ".jpg") == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.rbegin(), names.rend());
    return names;
}

void WriteCameraPage(const fs::path &alarmDir, int32_t number, const std::string &cameraName) {
    const fs::path cameraDir = alarmDir / ("Cam" + std::to_string(number));
    std::error_code error;
    fs::create_directories(cameraDir, error);
    constexpr size_t kShownPictures = 200;
    const std::vector<std::string> pictures = AlarmPictures(cameraDir / "JPG");
    const std::string title = HtmlEscape(cameraName);
    std::string page =
        "<html>\r\n<head>\r\n<META HTTP-EQUIV=\"Refresh\" CONTENT=\"15\">\r\n<title>" + title +
        " alarm pictures</title>\r\n</head>\r\n<body>\r\n<font face='Arial' size='2'>\r\n<p><b>" +
        title + "</b>: " + std::to_string(pictures.size()) + " alarm picture(s)</p>\r\n";
    for (size_t i = 0; i < pictures.size() && i < kShownPictures; ++i) {
        page += "<a href=\"JPG/" + pictures[i] + "\"><img src=\"JPG/" + pictures[i] +
                "\" width=\"160\" border=\"0\" title=\"" + pictures[i] + "\"></a>\r\n";
    }
    page +=
        "<p><a href=\"../History.html\">History</a> | <a href=\"../index.html\">Alarm "
        "home</a></p>\r\n</font>\r\n</body>\r\n</html>\r\n";
    ReplaceFile(cameraDir / "Alarm.html", page);
}

}  // namespace

bool CreateInstallDirectories(const std::string &installRoot, std::string *error) {
    for (const char *relative : {"", "/Data", "/PostBox", "/PostBox/Messages", "/Alarm"}) {
        const fs::path dir = installRoot + relative;
        std::error_code code;
        fs::create_directories(dir, code);
        if (!fs::is_directory(dir, code)) {
            *error =
                "cannot create " + dir.string() + (code ? ": " + code.message() : std::string());
            return false;
        }
    }
    return true;
}

void PublishWebTree(const std::string &installRoot) {
    const fs::path alarmDir = fs::path(installRoot) / "Alarm";
    std::error_code error;
    fs::create_directories(alarmDir, error);
    // The start page lives in Data and is copied beside History.html; both copies show images.
    for (const fs::path &dir : {alarmDir, fs::path(installRoot) / "Data"}) {
        if (!fs::exists(dir / "korvasmall.jpg", error)) {
            DrawBanner().WriteJpeg((dir / "korvasmall.jpg").string());
        }
        if (!fs::exists(dir / "behuizing1.jpg", error)) {
            DrawHousing().WriteJpeg((dir / "behuizing1.jpg").string());
        }
    }
    for (const StoredCamera &camera : LoadStoredCameras()) {
        if (camera.settings->GetEnabled() != 0) {
            WriteCameraPage(alarmDir, camera.settings->GetCameraNumber(),
                            camera.settings->GetCameraName());
        }
    }
    const fs::path startPage = fs::path(installRoot) / "Data" / "index.html";
    std::string startBytes;
    if (ReadRegularFile(startPage, &startBytes)) {
        ReplaceFile(alarmDir / "index.html", startBytes);
    }
}

std::string HtmlEscape(const std::string &text) {
    return alarm::HtmlEscape(text, alarm::HtmlApostrophe::kEscape);
}

}  // namespace tovrek::host
