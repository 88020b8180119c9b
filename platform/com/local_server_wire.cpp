// Framing of the messages between a local server and its clients.
#include "platform/com/local_server_wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/com/camera_slave.h"

namespace tovrek::platform::com_local {
namespace {

// Milliseconds poll may wait before the deadline; -1 when there is none.
int PollTimeout(Clock::time_point deadline) {
    // Tested first, because time_point::max() minus the current time would otherwise be capped to
    // an hour below and wake the waiter for nothing.
    if (deadline == kNoDeadline) {
        return -1;
    }
    // Rounded up so that the last fraction still waits: 0.4 ms left gives 1, while rounding down
    // would give 0, which WaitReady takes as the deadline having passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cap of one hour keeps the value inside an int. A longer wait is made up of several
    // rounds in WaitReady.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
}

// Waits until fd is ready for events; false once the deadline has passed.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
    // The timeout is worked out again on each pass, so a wait cut short by a signal or by the
    // one-hour cap goes on with the time really left.
    for (;;) {
        pollfd entry{fd, events, 0};
        int timeout = PollTimeout(deadline);
        int ready = ::poll(&entry, 1, timeout);
        // POLLERR and POLLHUP count as ready too; the caller's next send or recv then learns what
        // happened.
        if (ready > 0) {
            return true;
        }
        // Even at the deadline poll runs once with a zero timeout, so a descriptor that is ready
        // by then still counts.
        if (ready == 0 && timeout == 0) {
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Tries the transfer first and waits only when the socket is full, so a deadline already past does
// not hold back bytes the socket takes at once. After a failure part of the data may be gone, and
// the stream can carry no further frame.
TransferResult SendAll(int fd, const uint8_t *data, size_t size, Clock::time_point deadline) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. MSG_DONTWAIT
        // keeps this call from blocking past the deadline, whatever mode the descriptor is in.
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitReady(fd, POLLOUT, deadline)) {
                return TransferResult::TimedOut;
            }
            continue;
        }
        return TransferResult::Closed;
    }
    return TransferResult::Done;
}

TransferResult ReceiveAll(int fd, uint8_t *data, size_t size, Clock::time_point deadline) {
    while (size > 0) {
        ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
        if (got > 0) {
            data += got;
            size -= static_cast<size_t>(got);
            continue;
        }
        // Zero means the peer ended the stream, perhaps in the middle of a frame. It is tested
        // before errno, which recv sets only when it returns -1.
        if (got == 0) {
            return TransferResult::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitReady(fd, POLLIN, deadline)) {
                return TransferResult::TimedOut;
            }
            continue;
        }
        return TransferResult::Closed;
    }
    return TransferResult::Done;
}

}  // namespace

// Values go in as they lie in memory, in host byte order and with nothing between them, so the
// reader must ask for the same types in the same order.
void MessageWriter::Raw(const void *data, size_t size) {
    const auto *first = static_cast<const uint8_t *>(data);
    bytes.insert(bytes.end(), first, first + size);
}

bool MessageReader::Raw(void *out, size_t size) {
    // Subtracting is sound because position never exceeds the size, and unlike position + size it
    // cannot overflow. With 3 bytes left, a read of 4 fails and out stays untouched.
    if (!ok || bytes.size() - position < size) {
        ok = false;
        return false;
    }
    // An empty read may come with null pointers, which memcpy does not allow even for zero bytes.
    if (size > 0) {
        std::memcpy(out, bytes.data() + position, size);
    }
    position += size;
    return true;
}

// Consumes the leading kind, so it has to come before the reads of the body. A wrong kind fails
// the reader for good, like a short read.
bool MessageReader::Kind(MessageKind expected) {
    uint32_t kind = 0;
    if (U32(&kind) && kind != static_cast<uint32_t>(expected)) {
        ok = false;
    }
    return ok;
}

TransferResult SendMessage(int fd, const MessageWriter &message, Clock::time_point deadline) {
    const std::vector<uint8_t> &body = message.Bytes();
    if (body.size() > kMaxMessageBytes) {
        return TransferResult::Invalid;
    }
    // One buffer, so that the length and the body leave in one send when they fit.
    std::vector<uint8_t> frame(sizeof(uint32_t) + body.size());
    // The length counts the body without itself: a message holding just its kind has length 4 and
    // a frame of 8 bytes.
    auto length = static_cast<uint32_t>(body.size());
    std::memcpy(frame.data(), &length, sizeof length);
    std::memcpy(frame.data() + sizeof length, body.data(), body.size());
    return SendAll(fd, frame.data(), frame.size(), deadline);
}

TransferResult ReceiveMessage(int fd, std::vector<uint8_t> *message, Clock::time_point deadline) {
    uint32_t length = 0;
    TransferResult result =
        ReceiveAll(fd, reinterpret_cast<uint8_t *>(&length), sizeof length, deadline);
    if (result != TransferResult::Done) {
        return result;
    }
    // Checked before the buffer is sized, so a length field can ask for 64 KiB at most. The body
    // stays unread, which leaves the connection out of step.
    if (length > kMaxMessageBytes) {
        return TransferResult::Invalid;
    }
    message->assign(length, 0);
    return ReceiveAll(fd, message->data(), length, deadline);
}

bool PeerIsSameUser(int fd) {
    ucred credentials{};
    // The size is passed in and out, and a shorter answer is refused along with a failed call. The
    // comparison uses this process's effective uid.
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           size == sizeof credentials && credentials.uid == ::geteuid();
}

// Writes the fields in the order ReadCall takes them; the kind is already there from the writer's
// constructor. Limits are not tested here but on reading.
void WriteCall(MessageWriter *message, const CallArguments &call) {
    message->U32(call.slot);
    // Flag and size are separate so that an empty text (1, 0) differs from an absent one (0, 0).
    // The text "abc" becomes 1, 3 and three bytes.
    message->U32(call.text ? 1 : 0);
    message->U32(call.text ? static_cast<uint32_t>(call.text->size()) : 0);
    if (call.text) {
        message->Raw(call.text->data(), call.text->size());
    }
    message->I32(call.number);
    message->U32(call.block ? 1 : 0);
    message->U32(call.block ? static_cast<uint32_t>(call.block->size()) : 0);
    if (call.block) {
        message->Raw(call.block->data(), call.block->size());
    }
    message->U32(static_cast<uint32_t>(call.callerSettings.size()));
    for (const auto &[name, value] : call.callerSettings) {
        message->U32(static_cast<uint32_t>(name.size()));
        message->Raw(name.data(), name.size());
        message->U32(static_cast<uint32_t>(value.size()));
        message->Raw(value.data(), value.size());
    }
}

// Expects a reader whose kind has been consumed and a fresh call: an absent text or block leaves
// the member as it was. When it answers false, call may be partly filled.
bool ReadCall(MessageReader *message, CallArguments *call) {
    uint32_t hasText = 0;
    uint32_t textSize = 0;
    // Sizes are bounded before anything is allocated, and an absent text must have size 0, which
    // leaves one encoding for it.
    if (!message->U32(&call->slot) || !message->U32(&hasText) || !message->U32(&textSize) ||
        hasText > 1 || textSize > kMaxTextBytes || (hasText == 0 && textSize != 0)) {
        return false;
    }
    if (hasText == 1) {
        std::string text(textSize, '\0');
        // A NUL inside would make the text shorter for code that reads it as a C string than for
        // code that uses its size.
        if (!message->Raw(text.data(), textSize) || text.find('\0') != std::string::npos) {
            return false;
        }
        call->text = std::move(text);
    }
    uint32_t hasBlock = 0;
    uint32_t blockSize = 0;
    if (!message->I32(&call->number) || !message->U32(&hasBlock) || !message->U32(&blockSize) ||
        hasBlock > 1 || blockSize > kMaxBlockBytes || (hasBlock == 0 && blockSize != 0)) {
        return false;
    }
    if (hasBlock == 1) {
        std::vector<uint8_t> block(blockSize);
        if (!message->Raw(block.data(), blockSize)) {
            return false;
        }
        call->block = std::move(block);
    }
    // Only the settings the slave knows, each once, as text without a NUL.
    uint32_t settingCount = 0;
    // Settings may not repeat, so a count above the number of known names cannot be valid.
    if (!message->U32(&settingCount) || settingCount > std::size(kCameraSlaveCallerSettings)) {
        return false;
    }
    for (uint32_t i = 0; i < settingCount; ++i) {
        uint32_t nameSize = 0;
        uint32_t valueSize = 0;
        if (!message->U32(&nameSize) || nameSize > 64) {
            return false;
        }
        std::string name(nameSize, '\0');
        if (!message->Raw(name.data(), nameSize) || !message->U32(&valueSize) ||
            valueSize > kMaxCallerSettingBytes) {
            return false;
        }
        std::string value(valueSize, '\0');
        if (!message->Raw(value.data(), valueSize) || value.find('\0') != std::string::npos) {
            return false;
        }
        // The comparison covers the whole string, so a name with a NUL inside matches no candidate
        // and needs no test of its own.
        const bool known = std::any_of(std::begin(kCameraSlaveCallerSettings),
                                       std::end(kCameraSlaveCallerSettings),
                                       [&](const char *candidate) { return name == candidate; });
        const bool repeated = std::any_of(call->callerSettings.begin(), call->callerSettings.end(),
                                          [&](const auto &seen) { return seen.first == name; });
        if (!known || repeated) {
            return false;
        }
        call->callerSettings.emplace_back(std::move(name), std::move(value));
    }
    // Bytes left over mean that the two ends disagree about the layout, so the call is refused
    // although every field was readable.
    return message->AtEnd();
}

}  // namespace tovrek::platform::com_local
