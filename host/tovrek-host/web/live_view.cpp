// The web's live picture of one camera: reading the live buffer and encoding each frame once.
#include "host/tovrek-host/web/live_view.h"

#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE without including it
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "alarm/live_frame_buffer.h"

namespace tovrek::host::web {

namespace {

// A frame is looked for this often while somebody watches; it also bounds how long a viewer
// that left keeps the reader open.
constexpr DWORD kFrameWaitMilliseconds = 200;

// libjpeg reports errors through error_exit, whose standard form ends the process; ours jumps
// back into Encode. Nothing with a destructor lives in Encode across the setjmp.
struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegErrorExit(j_common_ptr info) {
    auto *errors = reinterpret_cast<JpegErrors *>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void JpegQuiet(j_common_ptr) {}

// rows rows of width pixels; topDown says the order in memory. *out is malloc'd by libjpeg.
bool Encode(JDIMENSION width, JDIMENSION rows, bool topDown, const uint8_t *pixels, int quality,
            unsigned char **out, unsigned long *outSize, char *errorText, size_t errorSize) {
    jpeg_compress_struct compress;
    std::memset(&compress, 0, sizeof compress);
    JpegErrors errors;
    std::memset(&errors, 0, sizeof errors);
    compress.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = JpegErrorExit;
    errors.base.output_message = JpegQuiet;
    if (setjmp(errors.jump) != 0) {
        std::snprintf(errorText, errorSize, "%s", errors.message);
        jpeg_destroy_compress(&compress);
        return false;
    }
    jpeg_CreateCompress(&compress, JPEG_LIB_VERSION, sizeof compress);
    jpeg_mem_dest(&compress, out, outSize);
    compress.image_width = width;
    compress.image_height = rows;
    compress.input_components = 3;
    compress.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&compress);
    // Baseline and the fast transform: a browser shows it as well, at a quarter of the cost of
    // the alarm pictures' progressive form, and this runs for every frame somebody watches.
    compress.dct_method = JDCT_IFAST;
    jpeg_set_quality(&compress, quality, TRUE);
    jpeg_start_compress(&compress, TRUE);
    const size_t stride = static_cast<size_t>(width) * 3;
    while (compress.next_scanline < compress.image_height) {
        const size_t row = topDown ? compress.next_scanline : rows - 1 - compress.next_scanline;
        JSAMPROW rowPointer[1] = {const_cast<JSAMPROW>(pixels + row * stride)};
        jpeg_write_scanlines(&compress, rowPointer, 1);
    }
    jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);
    return true;
}

}  // namespace

bool EncodeLiveJpeg(int32_t width, int32_t height, const uint8_t *pixels, size_t pixelBytes,
                    int quality, std::string *jpeg, std::string *error) {
    if (width <= 0 || width > 65500 || height == 0 || height == INT32_MIN) {
        *error = "the frame's size is not usable";
        return false;
    }
    const size_t stride = static_cast<size_t>(width) * 3;
    // A frame above what the section holds brings only its lowest rows (the first in memory
    // when rows go bottom-up).
    const size_t rows =
        std::min<size_t>(pixelBytes / stride, static_cast<size_t>(std::abs(height)));
    if (rows == 0 || rows > 65500) {
        *error = "the frame holds no whole row";
        return false;
    }
    unsigned char *out = nullptr;
    unsigned long outSize = 0;
    char errorText[JMSG_LENGTH_MAX] = {};
    const bool ok =
        Encode(static_cast<JDIMENSION>(width), static_cast<JDIMENSION>(rows), height < 0, pixels,
               quality, &out, &outSize, errorText, sizeof errorText);
    if (ok) {
        jpeg->assign(reinterpret_cast<const char *>(out), outSize);
    } else {
        *error = errorText;
    }
    std::free(out);
    return ok;
}

LiveView::Viewer::~Viewer() {
    if (view != nullptr) {
        view->viewers.fetch_sub(1);
    }
}

LiveView::LiveView(uint32_t number) : cameraNumber(number) {
    thread = std::thread([this] { Run(); });
}

LiveView::~LiveView() {
    Stop();
}

LiveView::Viewer LiveView::Watch() {
    viewers.fetch_add(1);
    changed.notify_all();
    return Viewer(this);
}

void LiveView::Stop() {
    {
        platform::MutexLocker guard(frameLock);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

LiveView::Frame LiveView::NextFrame(uint64_t after, std::chrono::milliseconds timeout) {
    platform::MutexLocker guard(frameLock);
    const auto fresh = [&]() REQUIRES(frameLock) {
        return latest.jpeg != nullptr && latest.sequence > after;
    };
    changed.wait_for(guard, timeout, [&]() REQUIRES(frameLock) { return stopping || fresh(); });
    if (stopping || !fresh()) {
        return Frame{};
    }
    return latest;
}

void LiveView::Run() {
    platform::MutexLocker guard(frameLock);
    for (;;) {
        changed.wait(guard, [&]() REQUIRES(frameLock) { return stopping || viewers.load() > 0; });
        if (stopping) {
            return;
        }
        guard.unlock();
        {
            // Held only while somebody watches: the reader's event is what makes the camera's
            // producer wake us, and an idle view costs nothing.
            alarm::LiveFrameReader reader;
            bool open = false;
            alarm::LiveFrame frame;
            std::string jpeg;
            std::string error;
            for (;;) {
                {
                    platform::MutexLocker check(frameLock);
                    if (stopping || viewers.load() == 0) {
                        break;
                    }
                }
                if (!open) {
                    open = reader.Open(cameraNumber, alarm::LiveVideoWindowEventName(cameraNumber));
                    if (!open) {
                        std::this_thread::sleep_for(
                            std::chrono::milliseconds(kFrameWaitMilliseconds));
                        continue;
                    }
                }
                if (!reader.WaitForFrame(kFrameWaitMilliseconds) || !reader.Copy(&frame)) {
                    continue;
                }
                const auto started = std::chrono::steady_clock::now();
                if (!EncodeLiveJpeg(frame.header.biWidth, frame.header.biHeight,
                                    frame.pixels.data(), frame.pixels.size(), 70, &jpeg, &error)) {
                    continue;
                }
                encodeMicros.fetch_add(
                    static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count()));
                encoded.fetch_add(1);
                auto shared = std::make_shared<const std::string>(std::move(jpeg));
                {
                    platform::MutexLocker publish(frameLock);
                    latest = Frame{latest.sequence + 1, std::move(shared)};
                }
                changed.notify_all();
                jpeg.clear();
            }
        }
        guard.lock();
        // A viewer who comes later must not be shown a picture of long ago.
        latest.jpeg.reset();
    }
}

}  // namespace tovrek::host::web
