// Messages between a local server and its clients, and the proxy and stub of the interfaces
// that cross; private to the COM facility.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/com/com_base.h"

namespace tovrek::platform::com_local {

// A message is a 32-bit length and that many bytes. The largest honest message is a call
// carrying a camera record (about 1.5 KiB); anything above this bound is a broken peer.
constexpr uint32_t kMaxMessageBytes = 64 * 1024;
// Text arguments are 8-bit strings of at most this many bytes before their terminator.
constexpr size_t kMaxTextBytes = 259;
// A byte block argument never reaches the message bound.
constexpr size_t kMaxBlockBytes = 60 * 1024;

enum class MessageKind : uint32_t {
    Open = 1,       // clsid, iid: the object (or the class object) this connection carries
    OpenReply = 2,  // HRESULT
    Call = 3,       // CallArguments
    CallReply = 4,  // HRESULT, LONG flag
};

class MessageWriter {
public:
    explicit MessageWriter(MessageKind kind) { U32(static_cast<uint32_t>(kind)); }
    void U32(uint32_t value) { Raw(&value, sizeof value); }
    void I32(int32_t value) { Raw(&value, sizeof value); }
    void Guid(const GUID &value) { Raw(&value, sizeof value); }
    void Raw(const void *data, size_t size);
    const std::vector<uint8_t> &Bytes() const { return bytes; }

private:
    std::vector<uint8_t> bytes;
};

// Reads a received message; every read checks the bounds, and a failed read leaves the reader
// failed for good so that one check at the end suffices.
class MessageReader {
public:
    explicit MessageReader(const std::vector<uint8_t> &message) : bytes(message) {}
    bool U32(uint32_t *value) { return Raw(value, sizeof *value); }
    bool I32(int32_t *value) { return Raw(value, sizeof *value); }
    bool Guid(GUID *value) { return Raw(value, sizeof *value); }
    bool Raw(void *out, size_t size);
    bool Kind(MessageKind expected);
    bool AtEnd() const { return ok && position == bytes.size(); }
    bool Ok() const { return ok; }

private:
    const std::vector<uint8_t> &bytes;
    size_t position = 0;
    bool ok = true;
};

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

enum class TransferResult { Done, Closed, TimedOut, Invalid };

// Both work on non-blocking sockets and give up at the deadline.
TransferResult SendMessage(int fd, const MessageWriter &message, Clock::time_point deadline);
TransferResult ReceiveMessage(int fd, std::vector<uint8_t> *message, Clock::time_point deadline);

// The uid of the process at the other end is ours.
bool PeerIsSameUser(int fd);

// The arguments of one ICameraSlave method, in the slot order of the interface.
struct CallArguments {
    uint32_t slot = 0;
    std::optional<std::string> text;
    int32_t number = 0;
    std::optional<std::vector<uint8_t>> block;
    // The caller's values of kCameraSlaveCallerSettings that are set (name, value).
    std::vector<std::pair<std::string, std::string>> callerSettings;
};
// A caller setting's value is a path or a number: at most this many bytes.
constexpr size_t kMaxCallerSettingBytes = 4096;
constexpr uint32_t kSlotIsResponding = 7;
constexpr uint32_t kSlotFindCameras = 8;
constexpr uint32_t kSlotSetCameraSettings = 9;

void WriteCall(MessageWriter *message, const CallArguments &call);
bool ReadCall(MessageReader *message, CallArguments *call);

// The interface a client asks for decides what the connection carries: an object behind
// IID_ICameraSlave, or the class object (IID_IClassFactory).
bool IsProxiedObjectInterface(REFIID riid);

// Client side: wraps a connection whose Open was answered S_OK in the proxy of the object and
// queries riid on it.
HRESULT CreateCameraSlaveProxy(UniqueFd connection, REFIID riid, void **object);

// Server side: runs one call on the object and gives the HRESULT and the out flag.
HRESULT InvokeCameraSlave(IUnknown *object, const CallArguments &call, LONG *flag);

}  // namespace tovrek::platform::com_local
