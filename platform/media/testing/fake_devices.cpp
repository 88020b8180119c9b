// The fake device provider: in-process devices that tests describe and feed, and the recorders
// of injected faults and property frames.
#include "platform/media/testing/fake_devices.h"

#include <cstring>
#include <deque>
#include <map>
#include <tuple>

#include "platform/base/mutex.h"
#include "platform/media/media_internal.h"

namespace tovrek::media {

namespace {

// Test devices live in memory here: a test pushes frames into a device's queue, and the streaming
// side takes them out through NextDue and NextFrame. The provider holds the devices, finds them by
// display name and shares each one between the test's handle and whoever opens it. Injected faults
// and recorded property frames sit in a separate locked store, reached by hooks on one side and by
// the free functions below on the other. A static object installs the provider and both hooks
// during static initialization, and ResetFakeMedia empties both stores.
constexpr size_t kMaxQueuedFrames = 8;

// Shared by the test's handle, the provider and every filter bound from the device.
class FakeDeviceImpl : public DeviceState, public FakeDevice {
public:
    FakeDeviceImpl(const FakeDeviceSpec &spec, int number)
        : DeviceState(Prepared(spec, number)), failures(spec.failures) {}

    // Static because it runs while the base class is being initialized, before this object's own
    // members exist. The copy keeps only the blueprint part of the spec; the refusal mask goes
    // into failures.
    static DeviceBlueprint Prepared(const FakeDeviceSpec &spec, int number) {
        DeviceBlueprint blueprint = spec;
        if (blueprint.displayName.empty()) {
            // With number 3 the name becomes "@fake:3"; a name given by the test is kept
            // unchanged.
            blueprint.displayName = u"@fake:" + ToU16(std::to_string(number).c_str());
        }
        return blueprint;
    }

    bool Refuses(DeviceFailure step) const { return (failures & step) != 0; }

    // --- FakeDevice
    std::u16string DisplayName() const override { return DeviceState::DisplayName(); }
    bool PushFrame(const std::vector<BYTE> &bytes) override {
        if (bytes.size() != FrameBytes(Format())) {
            return false;
        }
        {
            platform::MutexLocker guard(queueLock);
            queue.push_back(bytes);
            // The new frame is already in, so a ninth push drops the oldest and the newest eight
            // remain.
            while (queue.size() > kMaxQueuedFrames) {
                queue.pop_front();
            }
        }
        // Called after the push and outside queueLock, so a thread that wakes finds the frame and
        // need not wait for this one to release the lock.
        Wake();
        return true;
    }
    LONG DeliveredFrames() const override { return Delivered(); }
    void Vanish() override { MarkGone(); }
    VideoFormat CurrentFormat() const override { return Format(); }
    int DialogRequests(int dialog) const override { return Dialogs(dialog); }
    LONG RoutedInput(int crossbar, LONG output) const override { return Routed(crossbar, output); }
    std::vector<std::pair<LONG, LONG>> RouteCalls(int crossbar) const override {
        return Routes(crossbar);
    }
    // The qualified call matters: without it this override would call itself without end.
    int LiveFilters() const override { return DeviceState::LiveFilters(); }

    // --- DeviceState: the refused steps fail where a driver would answer with an error.
    HRESULT Start() override { return Refuses(kFailRun) ? E_FAIL : S_OK; }
    // The queue is emptied even when the stop is refused, so frames left from one run don't show
    // up in the next. Start leaves the queue alone, so frames pushed before a run are kept for it.
    HRESULT Stop() override {
        {
            platform::MutexLocker guard(queueLock);
            queue.clear();
        }
        return Refuses(kFailStop) ? E_FAIL : S_OK;
    }
    HRESULT JoinGraph() override { return Refuses(kFailJoinGraph) ? E_FAIL : S_OK; }
    HRESULT ConnectCapture() override { return Refuses(kFailConnect) ? E_FAIL : S_OK; }
    HRESULT QueryFormat() override { return Refuses(kFailGetFormat) ? E_FAIL : S_OK; }
    // A waiting frame is due at once whatever the frame interval, so the test's pushes set the
    // pace; an empty queue has no due time.
    std::optional<StreamSource::Clock::time_point> NextDue() override {
        platform::MutexLocker guard(queueLock);
        if (queue.empty()) {
            return std::nullopt;
        }
        return StreamSource::Clock::now();
    }
    bool NextFrame(double, std::vector<BYTE> *frame) override {
        platform::MutexLocker guard(queueLock);
        // Checked again because the lock was released after NextDue, and Stop may have emptied the
        // queue in between.
        if (queue.empty()) {
            return false;
        }
        *frame = std::move(queue.front());
        queue.pop_front();
        return true;
    }

protected:
    bool FixedFrameInterval() const override { return Refuses(kFailFrameRate); }
    // Only failure codes pass through; a success code such as S_FALSE comes back as S_OK. The
    // crossbar index is not checked here, so it must be valid for the blueprint.
    HRESULT CommitRoute(int crossbar, LONG, LONG) override {
        const HRESULT refusal = Blueprint().crossbars[static_cast<size_t>(crossbar)].routeResult;
        return FAILED(refusal) ? refusal : S_OK;
    }

private:
    const unsigned failures;
    platform::Mutex queueLock;
    std::deque<std::vector<BYTE>> queue GUARDED_BY(queueLock);
};

class FakeDeviceProvider : public DeviceProvider {
public:
    std::u16string Prefix() const override { return u"@fake:"; }

    std::vector<DeviceEntry> List() override {
        platform::MutexLocker guard(devicesLock);
        std::vector<DeviceEntry> entries;
        for (const auto &device : devices) {
            if (!device->Present()) {
                continue;
            }
            const DeviceBlueprint &blueprint = device->Blueprint();
            DeviceEntry entry;
            entry.displayName = blueprint.displayName;
            entry.friendlyName = blueprint.friendlyName;
            // Relies on names that begin with the prefix: "@fake:3" is listed with the path
            // "fake:3".
            entry.devicePath = u"fake:" + blueprint.displayName.substr(Prefix().size());
            entry.friendlyNameReadable = !device->Refuses(kFailFriendlyName);
            entry.hasPropertyBag = !device->Refuses(kFailBindToStorage);
            entries.push_back(entry);
        }
        return entries;
    }

    std::shared_ptr<DeviceState> Open(const std::u16string &displayName, HRESULT *result) override {
        platform::MutexLocker guard(devicesLock);
        for (const auto &device : devices) {
            // A vanished device stays in the list but is passed over, so a new one can be added
            // under its name. Among present devices with the same name, the first added wins.
            if (device->Present() && device->Blueprint().displayName == displayName) {
                if (device->Refuses(kFailBindToObject)) {
                    *result = E_FAIL;
                    return nullptr;
                }
                *result = S_OK;
                return device;
            }
        }
        *result = VFW_E_NOT_FOUND;
        return nullptr;
    }

    std::shared_ptr<FakeDevice> Add(const FakeDeviceSpec &blueprint) {
        platform::MutexLocker guard(devicesLock);
        // Numbers start at 1 and also count devices that bring their own name or have vanished, so
        // a number is not reused until Reset.
        auto device = std::make_shared<FakeDeviceImpl>(blueprint, ++registered);
        devices.push_back(device);
        return device;
    }

    void Reset() {
        std::vector<std::shared_ptr<FakeDeviceImpl>> gone;
        {
            platform::MutexLocker guard(devicesLock);
            // Swapped out under the lock and marked gone after it, so MarkGone never runs with
            // devicesLock held. Handles a test still keeps stay valid, because ownership is
            // shared.
            gone.swap(devices);
            registered = 0;
        }
        for (const auto &device : gone) {
            device->MarkGone();
        }
    }

private:
    platform::Mutex devicesLock;
    std::vector<std::shared_ptr<FakeDeviceImpl>> devices GUARDED_BY(devicesLock);
    int registered GUARDED_BY(devicesLock) = 0;
};

using FaultKey = std::tuple<int, uint32_t, uint16_t, uint16_t, uint64_t>;

// A GUID has no ordering of its own, so it is split into integers a map can compare. The byte
// order of the tail doesn't matter, as the key is only compared with keys built the same way.
FaultKey KeyOf(GraphFault fault, REFCLSID classId) {
    uint64_t tail = 0;
    std::memcpy(&tail, classId.Data4, sizeof(tail));
    return {static_cast<int>(fault), classId.Data1, classId.Data2, classId.Data3, tail};
}

struct Recorders {
    platform::Mutex recordsLock;
    std::map<FaultKey, HRESULT> faults GUARDED_BY(recordsLock);
    std::vector<PropertyFrameRequest> frames GUARDED_BY(recordsLock);
};

// Built on first use, so the hooks can be called during static initialization in whatever order it
// runs.
Recorders &Recorded() {
    static Recorders recorders;
    return recorders;
}

// Matches fault and class exactly: a fault set for GUID_NULL is found only when GUID_NULL is asked
// for, not for every class.
HRESULT InjectedFault(GraphFault fault, REFCLSID classId) {
    Recorders &recorders = Recorded();
    platform::MutexLocker guard(recorders.recordsLock);
    auto found = recorders.faults.find(KeyOf(fault, classId));
    return found == recorders.faults.end() ? S_OK : found->second;
}

void RecordFrame(ULONG objectCount, const CLSID *pages, ULONG pageCount) {
    Recorders &recorders = Recorded();
    platform::MutexLocker guard(recorders.recordsLock);
    // Copies the class IDs, so the record doesn't depend on the caller's array after the call.
    recorders.frames.push_back({objectCount, std::vector<CLSID>(pages, pages + pageCount)});
}

// Must stay above registration: objects in one source file are constructed in order, and
// registration hands out this one's address.
FakeDeviceProvider provider;

// Registers the provider and the recorders when the library is linked in; the link options of
// platform_media_testing keep this file in every program that links it.
struct Registration {
    Registration() {
        RegisterDeviceProvider(&provider, ProviderRank::kTest);
        SetGraphFaultSource(&InjectedFault);
        SetPropertyFrameObserver(&RecordFrame);
    }
} registration;

}  // namespace

std::shared_ptr<FakeDevice> AddFakeDevice(const FakeDeviceSpec &blueprint) {
    return provider.Add(blueprint);
}

std::vector<PropertyFrameRequest> PropertyFrameRequests() {
    Recorders &recorders = Recorded();
    platform::MutexLocker guard(recorders.recordsLock);
    // Returns a copy made under the lock, so later recordings don't change what the test is
    // looking at.
    return recorders.frames;
}

void SetGraphFault(GraphFault fault, HRESULT result, REFCLSID classId) {
    Recorders &recorders = Recorded();
    platform::MutexLocker guard(recorders.recordsLock);
    // Clearing removes the entry, since a missing entry already reads as S_OK; setting the same
    // fault again replaces its result.
    if (result == S_OK) {
        recorders.faults.erase(KeyOf(fault, classId));
    } else {
        recorders.faults[KeyOf(fault, classId)] = result;
    }
}

// The two locks are taken one after the other, never together, so another thread may briefly see
// the devices gone while faults are still set.
void ResetFakeMedia() {
    provider.Reset();
    Recorders &recorders = Recorded();
    platform::MutexLocker guard(recorders.recordsLock);
    recorders.faults.clear();
    recorders.frames.clear();
}

}  // namespace tovrek::media

namespace tovrek::media {

// Referenced from the link line (-u) so that the registration above is never left out.
extern "C" void tovrek_fake_provider_anchor() {}

}  // namespace tovrek::media
