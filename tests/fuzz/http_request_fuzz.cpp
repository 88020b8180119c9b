// The web server's request reader on any bytes, arriving in pieces of any size: it only ever
// answers "more", "done" or a refusal the server knows, never holds more than its bounds, and a
// request it completes keeps them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/tovrek-host/web/http_transport.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool KnownRefusal(int status) {
    return status == 400 || status == 411 || status == 413 || status == 414 || status == 431 ||
           status == 501;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    tovrek::host::web::HttpLimits limits;
    // Small bounds, so that inputs of a few kilobytes reach them.
    limits.requestLineBytes = 256;
    limits.headBytes = 512;
    limits.headerCount = 8;
    limits.bodyBytes = 256;
    // The first byte sets the size of the pieces the bytes arrive in.
    const size_t piece = 1 + data[0] % 64;
    std::string pending;
    size_t at = 1;
    for (int requests = 0; requests < 16; ++requests) {
        tovrek::host::web::RequestReader reader(limits);
        int taken = tovrek::host::web::RequestReader::kNeedMore;
        while (taken == tovrek::host::web::RequestReader::kNeedMore) {
            taken = reader.Take(pending);
            Require(pending.size() <= limits.headBytes + limits.bodyBytes + piece);
            if (taken != tovrek::host::web::RequestReader::kNeedMore) {
                break;
            }
            if (at >= size) {
                return 0;
            }
            const size_t n = std::min(piece, size - at);
            pending.append(reinterpret_cast<const char *>(data + at), n);
            at += n;
        }
        if (taken != tovrek::host::web::RequestReader::kDone) {
            Require(KnownRefusal(taken));
            return 0;
        }
        tovrek::host::web::Request request;
        const int refused = reader.Finish(&request);
        if (refused != 0) {
            Require(refused == 400);
            return 0;
        }
        Require(request.body.size() <= limits.bodyBytes);
        Require(!request.method.empty() && !request.target.empty() && request.target[0] == '/');
        // The reader adds "Connection: close" for a client that asked for it the old way.
        Require(request.headers.size() <= limits.headerCount + 1);
    }
    return 0;
}
