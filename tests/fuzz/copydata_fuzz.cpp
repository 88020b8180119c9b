// What another process of the session can write to a window's endpoint: any packet, well formed
// or not. The receiving side never reads outside the packet, hands a window procedure a
// COPYDATASTRUCT that describes exactly the bytes that came, answers a sent message with the
// procedure's result, and keeps no connection or message it cannot use.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/state_dirs.h"
#include "platform/windowing/endpoint.h"
#include "platform/windowing/windowing.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using tovrek::platform::windowing::kMaxCopyDataBytes;
using tovrek::platform::windowing::kRequestMagic;
using tovrek::platform::windowing::ReplyFrame;
using tovrek::platform::windowing::RequestHeader;
using tovrek::platform::windowing::RequestKind;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

constexpr tovrek::UINT kDrainMarker = tovrek::WM_USER + 0x77;
tovrek::HWND window = nullptr;
std::string socketPath;
// What the procedure last saw and answered.
struct Delivery {
    bool copyData = false;
    std::vector<uint8_t> bytes;
    uint64_t dwData = 0;
    tovrek::LRESULT answer = 0;
};
Delivery last;

tovrek::LRESULT Procedure(tovrek::HWND, tovrek::UINT message, tovrek::WPARAM,
                          tovrek::LPARAM lParam) {
    if (message != tovrek::WM_COPYDATA) {
        return 0;  // lParam of another message is only a number
    }
    const auto *data = reinterpret_cast<const tovrek::COPYDATASTRUCT *>(lParam);
    Require(data != nullptr);
    Require(data->cbData <= kMaxCopyDataBytes);
    Require(data->cbData == 0 || data->lpData != nullptr);
    last.copyData = true;
    last.dwData = data->dwData;
    // Touching every byte lets the address sanitizer see a payload shorter than it claims.
    const auto *bytes = static_cast<const uint8_t *>(data->lpData);
    last.bytes.assign(bytes, bytes + data->cbData);
    uint64_t sum = data->dwData;
    for (uint8_t b : last.bytes) {
        sum = sum * 131 + b;
    }
    last.answer = static_cast<tovrek::LRESULT>(sum | 1);
    return last.answer;
}

std::string FindOwnSocket() {
    const std::string dir = tovrek::platform::WindowEndpointDir();
    DIR *listing = ::opendir(dir.c_str());
    Require(listing != nullptr);
    std::string found;
    while (dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
            Require(found.empty());  // the harness's window is the only one
            found = dir + "/" + name;
        }
    }
    ::closedir(listing);
    Require(!found.empty());
    return found;
}

// Takes every posted message out of the queue, WM_QUIT included, so nothing piles up between
// inputs.
void Drain() {
    Require(PostMessageA(window, kDrainMarker, 0, 0));
    tovrek::MSG msg{};
    for (;;) {
        if (!GetMessageA(&msg, nullptr, 0, 0)) {
            continue;  // a WM_QUIT some packet posted
        }
        if (msg.message == kDrainMarker) {
            return;
        }
        DispatchMessageA(&msg);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tovrek::fuzzing::UsePrivatePlatformDir();
    window = CreateTopLevelWindow("Fuzz window", Procedure);
    Require(window != nullptr);
    socketPath = FindOwnSocket();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Odd first byte: a header built from the input's fields around the rest as payload, so
    // that most packets pass the magic and reach the procedure; even: the raw bytes.
    const uint8_t mode = tovrek::fuzzing::Take<uint8_t>(data, size);
    std::vector<uint8_t> packet;
    if (mode & 1) {
        RequestHeader header{};
        header.magic = kRequestMagic;
        header.kind = (mode & 2) ? static_cast<uint32_t>(RequestKind::Post)
                                 : static_cast<uint32_t>(RequestKind::Send);
        header.message =
            (mode & 4) ? tovrek::fuzzing::Take<uint16_t>(data, size) : tovrek::WM_COPYDATA;
        header.wParam = tovrek::fuzzing::Take<uint64_t>(data, size);
        header.dwData = tovrek::fuzzing::Take<uint64_t>(data, size);
        header.cbData =
            (mode & 8) ? tovrek::fuzzing::Take<uint32_t>(data, size) : static_cast<uint32_t>(size);
        packet.resize(sizeof header);
        std::memcpy(packet.data(), &header, sizeof header);
    }
    packet.insert(packet.end(), data, data + size);
    const bool wellFormedSend =
        packet.size() >= sizeof(RequestHeader) &&
        packet.size() <= sizeof(RequestHeader) + kMaxCopyDataBytes && [&] {
            RequestHeader header;
            std::memcpy(&header, packet.data(), sizeof header);
            return header.magic == kRequestMagic &&
                   header.kind == static_cast<uint32_t>(RequestKind::Send) &&
                   header.message == tovrek::WM_COPYDATA &&
                   header.cbData == packet.size() - sizeof header;
        }();

    tovrek::platform::UniqueFd connection =
        tovrek::platform::windowing::ConnectEndpoint(socketPath);
    Require(connection.IsValid());
    if (!packet.empty()) {
        const ssize_t sent = ::send(connection.Get(), packet.data(), packet.size(), MSG_NOSIGNAL);
        Require(sent == static_cast<ssize_t>(packet.size()) || (sent < 0 && errno == EMSGSIZE));
    } else {
        ::shutdown(connection.Get(), SHUT_WR);
    }
    last = Delivery{};
    // The window answers or hangs up; a packet it cannot use must not keep the sender waiting.
    bool answered = false;
    for (int round = 0; round < 2000 && !answered; ++round) {
        tovrek::PumpWindowMessages(0);
        pollfd pfd{connection.Get(), POLLIN, 0};
        answered = ::poll(&pfd, 1, 1) > 0;
    }
    Require(answered);
    ReplyFrame reply{};
    const ssize_t got = ::recv(connection.Get(), &reply, sizeof reply, MSG_DONTWAIT);
    if (wellFormedSend) {
        Require(got == static_cast<ssize_t>(sizeof reply));
        Require(last.copyData && reply.result == last.answer);
        Require(last.bytes.size() == packet.size() - sizeof(RequestHeader));
        Require(std::equal(last.bytes.begin(), last.bytes.end(),
                           packet.begin() + sizeof(RequestHeader)));
    } else if (got > 0) {
        // A sent message of another kind is answered too, with what its procedure said.
        Require(got == static_cast<ssize_t>(sizeof reply));
        Require(!last.copyData && reply.result == 0);
    }
    Drain();
    return 0;
}
