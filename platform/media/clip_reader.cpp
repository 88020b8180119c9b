// Reading a clip file for a file scene: raw BGR24 frames or a Y4M stream, from a regular file
// or a FIFO, cancellable while it waits.
#include "platform/media/clip_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include "platform/base/unique_fd.h"
#include "platform/media/synthetic_camera_config.h"
#include "platform/media/synthetic_cameras.h"

namespace tovrek::media {

namespace synthetic_detail {

int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace synthetic_detail

namespace {

using synthetic_detail::kMaxSide;
using synthetic_detail::Lower;
using synthetic_detail::SteadyNanoseconds;

constexpr size_t kMaxFileBytes = 256u << 20;  // frames of a file scene kept in memory

std::string ErrnoText(int error) {
    char buffer[128];
    return strerror_r(error, buffer, sizeof buffer);  // the GNU form: never fails
}

bool EndsWithY4m(const std::string &path) {
    return path.size() >= 4 && Lower(path.substr(path.size() - 4)) == ".y4m";
}

// Buffered reads of a clip. A FIFO is polled in short slices so that a reader without a writer,
// or with a stalled one, can be cancelled; a regular file is read as it comes.
class ClipReader {
public:
    ClipReader(int newFd, bool newPipe, ClipReadWatch *newWatch)
        : fd(newFd), pipe(newPipe), watch(newWatch) {}

    // Reads up to `count` bytes; fewer only at the end of the file. False on an error.
    bool Read(BYTE *out, size_t count, size_t *got) {
        *got = 0;
        while (*got < count) {
            if (begin == end && !Fill()) {
                return false;
            }
            if (begin == end) {
                return true;  // end of file
            }
            const size_t take = std::min(count - *got, end - begin);
            std::memcpy(out + *got, buffer.data() + begin, take);
            begin += take;
            *got += take;
        }
        return true;
    }

    // Reads a line of at most `limit` bytes without its newline. False on an error or a longer
    // line; an empty line with `atEnd` at the end of the file.
    bool ReadLine(std::string *line, size_t limit, bool *atEnd) {
        line->clear();
        *atEnd = false;
        for (;;) {
            if (begin == end && !Fill()) {
                return false;
            }
            if (begin == end) {
                *atEnd = line->empty();
                return true;
            }
            const char c = static_cast<char>(buffer[begin++]);
            if (c == '\n') {
                return true;
            }
            if (line->size() == limit) {
                error = "line too long";
                return false;
            }
            line->push_back(c);
        }
    }

    // Whether the next bytes are `prefix`, without consuming them.
    bool StartsWith(const std::string &prefix) {
        while (end - begin < prefix.size() && !ended) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
            if (!FillMore()) {
                return false;
            }
        }
        return end - begin >= prefix.size() &&
               std::memcmp(buffer.data() + begin, prefix.data(), prefix.size()) == 0;
    }

    uint64_t Total() const { return total; }
    const std::string &Error() const { return error; }

private:
    bool Fill() {
        begin = end = 0;
        return ended || FillMore();
    }

    // Appends what the file gives next after `end`; sets `ended` at its end.
    bool FillMore() {
        for (;;) {
            if (watch != nullptr && watch->cancel.load()) {
                error = "reading was cancelled";
                return false;
            }
            if (pipe) {
                pollfd ready{fd, POLLIN, 0};
                const int polled = poll(&ready, 1, 200);
                if (polled < 0 && errno != EINTR) {
                    error = "cannot read: " + ErrnoText(errno);
                    return false;
                }
                if (polled <= 0) {
                    continue;
                }
            }
            const ssize_t count = read(fd, buffer.data() + end, buffer.size() - end);
            if (count > 0) {
                end += static_cast<size_t>(count);
                total += static_cast<uint64_t>(count);
                if (watch != nullptr) {
                    watch->lastProgress = synthetic_detail::SteadyNanoseconds();
                }
                return true;
            }
            if (count == 0) {
                ended = true;
                return true;
            }
            if (errno != EINTR && errno != EAGAIN) {
                error = "cannot read: " + ErrnoText(errno);
                return false;
            }
        }
    }

    int fd;
    bool pipe;
    ClipReadWatch *watch;
    std::vector<BYTE> buffer = std::vector<BYTE>(64 * 1024);
    size_t begin = 0;
    size_t end = 0;
    bool ended = false;
    uint64_t total = 0;
    std::string error;
};

std::string SizeText(DWORD width, DWORD height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

void ReadRawClip(ClipReader &reader, DWORD width, DWORD height, ClipFrames *clip) {
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    const size_t stride = static_cast<size_t>(width) * 3;
    std::vector<BYTE> raw(frameBytes);
    while ((clip->frames.size() + 1) * frameBytes <= kMaxFileBytes) {
        size_t got = 0;
        if (!reader.Read(raw.data(), frameBytes, &got)) {
            clip->error = reader.Error();
            break;
        }
        if (got == 0) {
            break;
        }
        if (got < frameBytes) {
            // A cut file, or one made for another size: played, it would be garbage.
            clip->error = std::to_string(reader.Total()) + " bytes are not a whole number of " +
                          SizeText(width, height) + " frames (" + std::to_string(frameBytes) +
                          " bytes each)";
            break;
        }
        std::vector<BYTE> frame(frameBytes);
        for (DWORD row = 0; row < height; ++row) {
            std::memcpy(frame.data() + (height - 1 - row) * stride, raw.data() + row * stride,
                        stride);
        }
        clip->frames.push_back(std::move(frame));
    }
}

// Bytes of 4:2:0 planes of a size: Y, then U and V of half the width and height, rounded up
// (so that a camera asked for an odd size still gets whole chroma rows).
size_t I420Bytes(DWORD width, DWORD height) {
    return static_cast<size_t>(width) * height +
           2 * (static_cast<size_t>(width + 1) / 2) * ((height + 1) / 2);
}

// Scales 4:2:0 planes (nearest pixel), rows top-down.
void ScaleI420(const BYTE *from, DWORD fromWidth, DWORD fromHeight, BYTE *to, DWORD width,
               DWORD height) {
    const size_t fromLuma = static_cast<size_t>(fromWidth) * fromHeight;
    const size_t fromChroma = static_cast<size_t>((fromWidth + 1) / 2) * ((fromHeight + 1) / 2);
    const size_t toLuma = static_cast<size_t>(width) * height;
    const size_t toChroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    const int fw = static_cast<int>(fromWidth);
    const int w = static_cast<int>(width);
    libyuv::I420Scale(from, fw, from + fromLuma, (fw + 1) / 2, from + fromLuma + fromChroma,
                      (fw + 1) / 2, fw, static_cast<int>(fromHeight), to, w, to + toLuma,
                      (w + 1) / 2, to + toLuma + toChroma, (w + 1) / 2, w, static_cast<int>(height),
                      libyuv::kFilterNone);
}

// Converts 4:2:0 planes straight into 24-bit blue-green-red rows, bottom-up: the SIMD converter
// writes the rows in reverse order itself, so the frame is touched once.
void I420ToBottomUpBgr(const BYTE *planes, DWORD width, DWORD height, BYTE *frame) {
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    const int w = static_cast<int>(width);
    // libyuv's "RGB24" is blue, green, red in memory; a negative height turns the rows over.
    libyuv::I420ToRGB24(planes, w, planes + luma, (w + 1) / 2, planes + luma + chroma, (w + 1) / 2,
                        frame, w * 3, w, -static_cast<int>(height));
}

void ReadY4mClip(ClipReader &reader, DWORD width, DWORD height, ClipFrames *clip) {
    std::string header;
    bool atEnd = false;
    if (!reader.ReadLine(&header, 4096, &atEnd) || atEnd) {
        clip->error = "not a Y4M stream";
        return;
    }
    long fileWidth = 0;
    long fileHeight = 0;
    std::istringstream words(header);
    std::string word;
    bool supported = true;
    while (words >> word) {
        if (word[0] == 'W') {
            fileWidth = std::atol(word.c_str() + 1);
        } else if (word[0] == 'H') {
            fileHeight = std::atol(word.c_str() + 1);
        } else if (word[0] == 'C' && word.rfind("C420", 0) != 0) {
            supported = false;
        }
    }
    if (!supported || fileWidth <= 0 || fileHeight <= 0 || fileWidth > 8192 || fileHeight > 8192 ||
        fileWidth % 2 != 0 || fileHeight % 2 != 0) {
        clip->error = "unsupported Y4M stream (4:2:0 of even sizes up to 8192 only)";
        return;
    }
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    const size_t planeBytes =
        I420Bytes(static_cast<DWORD>(fileWidth), static_cast<DWORD>(fileHeight));
    std::vector<BYTE> plane(planeBytes);
    // A clip of another size is scaled (nearest pixel) in 4:2:0 first: half the bytes of BGR.
    const bool scaled =
        static_cast<DWORD>(fileWidth) != width || static_cast<DWORD>(fileHeight) != height;
    std::vector<BYTE> scaledPlane(scaled ? I420Bytes(width, height) : 0);
    while ((clip->frames.size() + 1) * frameBytes <= kMaxFileBytes) {
        const std::string number = std::to_string(clip->frames.size() + 1);
        std::string marker;
        if (!reader.ReadLine(&marker, 4096, &atEnd)) {
            clip->error = reader.Error() == "line too long"
                              ? "damaged Y4M stream: no FRAME marker before frame " + number
                              : reader.Error();
            return;
        }
        if (atEnd) {
            break;
        }
        // Frames of another size than the header says put the markers elsewhere.
        if (marker.rfind("FRAME", 0) != 0) {
            clip->error = "damaged Y4M stream: no FRAME marker before frame " + number;
            return;
        }
        size_t got = 0;
        if (!reader.Read(plane.data(), planeBytes, &got)) {
            clip->error = reader.Error();
            return;
        }
        if (got < planeBytes) {
            clip->error = "truncated Y4M stream: frame " + number + " is incomplete";
            return;
        }
        const BYTE *source = plane.data();
        if (scaled) {
            ScaleI420(plane.data(), static_cast<DWORD>(fileWidth), static_cast<DWORD>(fileHeight),
                      scaledPlane.data(), width, height);
            source = scaledPlane.data();
        }
        std::vector<BYTE> frame(frameBytes);
        I420ToBottomUpBgr(source, width, height, frame.data());
        clip->frames.push_back(std::move(frame));
    }
    if (clip->frames.empty()) {
        clip->error = "Y4M stream without frames";
    }
}

}  // namespace

ClipFrames ReadClip(const std::string &path, DWORD width, DWORD height, ClipReadWatch *watch) {
    ClipFrames clip;
    if (watch != nullptr) {
        watch->lastProgress = synthetic_detail::SteadyNanoseconds();
    }
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
        clip.error = "frame size " + SizeText(width, height) + " out of range";
        return clip;
    }
    // Non-blocking, so that a FIFO without a writer does not hold the open.
    const platform::UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.IsValid()) {
        clip.error = "cannot open: " + ErrnoText(errno);
        return clip;
    }
    const int fd = file.Get();
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        clip.error = "cannot read: " + ErrnoText(errno);
        return clip;
    }
    if (S_ISDIR(status.st_mode)) {
        clip.error = "is a directory";
        return clip;
    }
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) {
        clip.error = "not a regular file or FIFO";
        return clip;
    }
    if (watch != nullptr) {
        watch->lastProgress = synthetic_detail::SteadyNanoseconds();
    }
    ClipReader reader(fd, S_ISFIFO(status.st_mode), watch);
    const bool y4m = reader.StartsWith("YUV4MPEG2");
    if (!reader.Error().empty()) {
        clip.error = reader.Error();
    } else if (reader.Total() == 0) {
        clip.error = "empty file";
    } else if (y4m) {
        ReadY4mClip(reader, width, height, &clip);
    } else if (EndsWithY4m(path)) {
        clip.error = "not a Y4M stream";
    } else {
        ReadRawClip(reader, width, height, &clip);
    }
    if (!clip.error.empty()) {
        clip.frames.clear();
    }
    return clip;
}

}  // namespace tovrek::media
