// Decoding of camera JPEG frames (MJPEG) straight into the rows the frame callback gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tovrek::v4l2 {

// Owned by one thread (the graph's streaming thread); keeps the library's decoder between
// frames so a frame costs no set-up.
class JpegDecoder {
public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder &) = delete;
    JpegDecoder &operator=(const JpegDecoder &) = delete;

    // Decodes one JPEG of exactly width x height into 24-bit blue-green-red rows, bottom-up, no
    // gaps (width * height * 3 bytes at `frame`). False, with the library's message in `error`,
    // for anything else: a damaged or cut frame, another size, another colour model. Never ends
    // the process.
    bool DecodeBottomUpBgr(const uint8_t *data, size_t length, uint32_t width, uint32_t height,
                           uint8_t *frame, std::string *error);

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace tovrek::v4l2
