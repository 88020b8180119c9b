// Camera JPEG frames through libjpeg-turbo: its SIMD decoder writes blue-green-red rows itself,
// so each frame is decoded into the callback's buffer in one pass, with no copy after it.
#include "platform/v4l2/jpeg_decoder.h"

#include <csetjmp>
#include <cstdio>  // before jpeglib.h
#include <string>
#include <vector>

#include <jpeglib.h>

namespace tovrek::v4l2 {

namespace {

// The library reports a fatal error by calling error_exit, which must not return: it jumps
// back to the decode call. No object with a destructor lives between setjmp and the jump.
struct ErrorManager {
    jpeg_error_mgr base{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
};

void ExitWithError(j_common_ptr info) {
    auto *errors = reinterpret_cast<ErrorManager *>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Counts warnings (damaged data) without printing them: the decode result tells.
void CountWarning(j_common_ptr info, int level) {
    if (level < 0) {
        ++info->err->num_warnings;
    }
}

}  // namespace

struct JpegDecoder::State {
    jpeg_decompress_struct decompressor{};
    ErrorManager errors;
    std::vector<JSAMPROW> rows;
};

JpegDecoder::JpegDecoder() : state(std::make_unique<State>()) {
    state->decompressor.err = jpeg_std_error(&state->errors.base);
    state->errors.base.error_exit = &ExitWithError;
    state->errors.base.emit_message = &CountWarning;
    jpeg_create_decompress(&state->decompressor);
}

JpegDecoder::~JpegDecoder() {
    jpeg_destroy_decompress(&state->decompressor);
}

namespace {

enum class Outcome { kDecoded, kLibraryError, kNoHeader, kOtherShape, kDamaged };

struct Shape {
    JDIMENSION width = 0;
    JDIMENSION height = 0;
    int components = 0;
};

// The library calls only, apart from every C++ object with a destructor: error_exit jumps back
// here, and a jump across such objects (or a string kept in registers) is undefined.
Outcome Decode(jpeg_decompress_struct &info, ErrorManager &errors, const uint8_t *data,
               size_t length, uint32_t width, uint32_t height, JSAMPROW *rows, Shape *shape) {
    if (setjmp(errors.jump) != 0) {
        jpeg_abort_decompress(&info);
        return Outcome::kLibraryError;
    }
    jpeg_mem_src(&info, data, static_cast<unsigned long>(length));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_abort_decompress(&info);
        return Outcome::kNoHeader;
    }
    shape->width = info.image_width;
    shape->height = info.image_height;
    shape->components = info.num_components;
    if (info.image_width != width || info.image_height != height ||
        (info.num_components != 3 && info.num_components != 1)) {
        jpeg_abort_decompress(&info);
        return Outcome::kOtherShape;
    }
    info.out_color_space = JCS_EXT_BGR;
    // Chroma is upsampled together with the colour conversion, without smoothing: a fifth
    // faster, and neither the coarse grid nor a quality-55 picture shows the difference.
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        const JDIMENSION done = info.output_scanline;
        if (jpeg_read_scanlines(&info, rows + done, info.output_height - done) == 0) {
            break;  // the data ended; the library filled the rest and warned
        }
    }
    // A cut frame is filled by the library with grey and a warning; it is not a picture.
    const bool whole = info.err->num_warnings == 0;
    jpeg_finish_decompress(&info);
    return whole ? Outcome::kDecoded : Outcome::kDamaged;
}

}  // namespace

bool JpegDecoder::DecodeBottomUpBgr(const uint8_t *data, size_t length, uint32_t width,
                                    uint32_t height, uint8_t *frame, std::string *error) {
    if (length == 0 || width == 0 || height == 0) {
        *error = "empty frame";
        return false;
    }
    const size_t stride = static_cast<size_t>(width) * 3;
    state->rows.resize(height);
    for (uint32_t row = 0; row < height; ++row) {
        state->rows[row] = frame + static_cast<size_t>(height - 1 - row) * stride;
    }
    Shape shape;
    switch (Decode(state->decompressor, state->errors, data, length, width, height,
                   state->rows.data(), &shape)) {
        case Outcome::kDecoded:
            return true;
        case Outcome::kLibraryError:
            *error = state->errors.message;
            return false;
        case Outcome::kNoHeader:
            *error = "no JPEG header";
            return false;
        case Outcome::kOtherShape:
            *error = "a JPEG of " + std::to_string(shape.width) + "x" +
                     std::to_string(shape.height) + " with " + std::to_string(shape.components) +
                     " components";
            return false;
        case Outcome::kDamaged:
            *error = "damaged JPEG data";
            return false;
    }
    return false;
}

}  // namespace tovrek::v4l2
