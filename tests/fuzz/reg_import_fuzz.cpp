// ".reg" files as a user might hand them over: parsing never reads outside the file, an error
// names a line of it, and an import applies everything or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/reg/reg_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

int LineCount(const std::string &bytes) {
    int lines = 1;
    for (char c : bytes) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tovrek::fuzzing::UsePrivatePlatformDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);

    // Any 8-bit text survives the trip through the file's UTF-16.
    Require(tovrek::reg::regfile::BytesFromUtf16(tovrek::reg::regfile::Utf16FromBytes(bytes)) ==
            bytes);

    std::vector<tovrek::reg::regfile::Operation> operations;
    int errorLine = 0;
    std::string error;
    const bool parsed = tovrek::reg::regfile::ParseRegFile(bytes, &operations, &errorLine, &error);
    if (!parsed) {
        Require(!error.empty());
        // UTF-16 text has at most as many lines as its bytes have newline bytes.
        Require(errorLine >= 0 && errorLine <= LineCount(bytes));
    }
    for (const tovrek::reg::regfile::Operation &operation : operations) {
        Require(operation.key.root != nullptr);
        Require(operation.line >= 1 && operation.line <= LineCount(bytes));
    }

    std::string importError;
    const bool imported = tovrek::reg::regfile::ImportRegFile(bytes, &importError);
    // A file the parser refuses is never applied in part.
    Require(parsed || !imported);
    Require(imported || !importError.empty());
    return 0;
}
