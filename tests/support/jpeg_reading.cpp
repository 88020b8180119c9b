// Decoding JPEG bytes for tests; libjpeg's errors jump back here instead of ending the test.
#include "tests/support/jpeg_reading.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace tovrek::test {
namespace {

struct DecodeErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void DecodeErrorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<DecodeErrors *>(info->err)->jump, 1);
}

}  // namespace

bool DecodeJpeg(const std::string &bytes, DecodedJpeg *picture) {
    // Nothing with a destructor lives in this frame across the jump: the picture is the
    // caller's.
    jpeg_decompress_struct info{};
    DecodeErrors errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = DecodeErrorExit;
    errors.base.output_message = [](j_common_ptr) {};
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    picture->width = static_cast<int>(info.output_width);
    picture->height = static_cast<int>(info.output_height);
    picture->rgb.resize(static_cast<size_t>(picture->width) * picture->height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row =
            picture->rgb.data() + static_cast<size_t>(info.output_scanline) * picture->width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    picture->warnings = errors.base.num_warnings;
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace tovrek::test
