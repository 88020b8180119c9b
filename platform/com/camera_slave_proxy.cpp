// The client's stand-in for a camera slave living in its server program, and the server's
// side that turns the messages back into calls.
#include <cstdlib>
#include <cstring>

#include "platform/base/mutex.h"
#include "platform/com/camera_slave.h"
#include "platform/com/local_server.h"
#include "platform/com/local_server_wire.h"
#include "platform/com/single_interface_object.h"

namespace tovrek::platform {

namespace {

// The settings carried with the call this thread carries out for a caller in another process;
// null outside such a call.
thread_local const std::vector<std::pair<std::string, std::string>> *carriedSettings = nullptr;

}  // namespace

std::string CameraSlaveCallerSetting(const char *name) {
    if (carriedSettings != nullptr) {
        for (const auto &[carried, value] : *carriedSettings) {
            if (carried == name) {
                return value;
            }
        }
        return std::string();
    }
    const char *value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace tovrek::platform

namespace tovrek::platform::com_local {
namespace {

// Created on the creating thread; any thread may call it. Calls share one connection, so
// connectionLock keeps each request next to its answer.
class CameraSlaveProxy final : public SingleInterfaceObject<ICameraSlave> {
public:
    explicit CameraSlaveProxy(UniqueFd serverConnection)
        : SingleInterfaceObject(IID_ICameraSlave), connection(std::move(serverConnection)) {}

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }

    HRESULT IsResponding(LPCSTR computerName, LONG *responding) override {
        CallArguments call;
        call.slot = kSlotIsResponding;
        return Call(computerName, &call, responding);
    }
    HRESULT FindCameras(LPCSTR computerName, LONG firstFreeNumber, LONG *done) override {
        CallArguments call;
        call.slot = kSlotFindCameras;
        call.number = firstFreeNumber;
        return Call(computerName, &call, done);
    }
    HRESULT SetCameraSettings(LPCSTR computerName, const BYTE *record, LONG length,
                              LONG *taken) override {
        if (taken == nullptr) {
            return E_POINTER;
        }
        *taken = 0;
        if (length < 0 || static_cast<size_t>(length) > kMaxBlockBytes) {
            return E_INVALIDARG;
        }
        if (record == nullptr && length > 0) {
            return E_POINTER;
        }
        CallArguments call;
        call.slot = kSlotSetCameraSettings;
        call.number = length;
        if (record != nullptr) {
            call.block.emplace(record, record + length);
        }
        return Call(computerName, &call, taken);
    }

private:
    HRESULT Call(LPCSTR computerName, CallArguments *call, LONG *flag) {
        if (flag == nullptr) {
            return E_POINTER;
        }
        *flag = 0;
        if (computerName != nullptr) {
            size_t size = ::strnlen(computerName, kMaxTextBytes + 1);
            if (size > kMaxTextBytes) {
                return E_INVALIDARG;
            }
            call->text.emplace(computerName, size);
        }
        for (const char *name : kCameraSlaveCallerSettings) {
            const char *value = std::getenv(name);
            if (value != nullptr && std::strlen(value) <= kMaxCallerSettingBytes) {
                call->callerSettings.emplace_back(name, value);
            }
        }
        MessageWriter request(MessageKind::Call);
        WriteCall(&request, *call);

        MutexLocker lock(connectionLock);
        if (!connection.IsValid()) {
            return RPC_E_DISCONNECTED;
        }
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(LocalServerCallTimeoutMilliseconds());
        std::vector<uint8_t> answer;
        TransferResult result = SendMessage(connection.Get(), request, deadline);
        if (result == TransferResult::Done) {
            result = ReceiveMessage(connection.Get(), &answer, deadline);
        }
        int32_t hr = 0;
        int32_t value = 0;
        if (result == TransferResult::Done) {
            MessageReader reader(answer);
            if (!reader.Kind(MessageKind::CallReply) || !reader.I32(&hr) || !reader.I32(&value) ||
                !reader.AtEnd()) {
                result = TransferResult::Invalid;
            }
        }
        if (result != TransferResult::Done) {
            // The stream may hold a late answer to this call now: it cannot carry another.
            connection.Reset();
            return result == TransferResult::TimedOut  ? RPC_E_TIMEOUT
                   : result == TransferResult::Invalid ? RPC_E_INVALID_DATA
                                                       : RPC_E_DISCONNECTED;
        }
        if (SUCCEEDED(hr)) {
            *flag = value;
        }
        return hr;
    }

    Mutex connectionLock;
    // The last release closes it, and the server releases its object when it sees the end of
    // the connection.
    UniqueFd connection GUARDED_BY(connectionLock);
};

}  // namespace

bool IsProxiedObjectInterface(REFIID riid) {
    return riid == IID_IUnknown || riid == IID_ICameraSlave;
}

HRESULT CreateCameraSlaveProxy(UniqueFd connection, REFIID riid, void **object) {
    auto *proxy = new CameraSlaveProxy(std::move(connection));
    HRESULT hr = proxy->QueryInterface(riid, object);
    proxy->Release();
    return hr;
}

HRESULT InvokeCameraSlave(IUnknown *object, const CallArguments &call, LONG *flag) {
    *flag = 0;
    // The caller's settings, not this server's environment, for the length of the call.
    struct CarriedForTheCall {
        explicit CarriedForTheCall(const std::vector<std::pair<std::string, std::string>> *set) {
            carriedSettings = set;
        }
        ~CarriedForTheCall() { carriedSettings = nullptr; }
        CarriedForTheCall(const CarriedForTheCall &) = delete;
        CarriedForTheCall &operator=(const CarriedForTheCall &) = delete;
    } carried(&call.callerSettings);
    auto *slave = static_cast<ICameraSlave *>(object);
    const char *text = call.text ? call.text->c_str() : nullptr;
    switch (call.slot) {
        case kSlotIsResponding:
            return slave->IsResponding(text, flag);
        case kSlotFindCameras:
            return slave->FindCameras(text, call.number, flag);
        case kSlotSetCameraSettings: {
            // The length travels twice (as the number and as the block's size); a caller whose
            // two disagree is not trusted with either.
            size_t size = call.block ? call.block->size() : 0;
            if (call.number < 0 || static_cast<size_t>(call.number) != size) {
                return E_INVALIDARG;
            }
            return slave->SetCameraSettings(text, call.block ? call.block->data() : nullptr,
                                            call.number, flag);
        }
        default:
            return E_NOTIMPL;
    }
}

}  // namespace tovrek::platform::com_local
