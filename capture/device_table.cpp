// The video input devices: the per-camera device table, the presence test by friendly name,
// the legacy-driver test, and the camera's input operations.
#include <cstring>

#include "capture/ansi_text.h"
#include "capture/capture_graph.h"
#include "capture/media_helpers.h"

namespace tovrek::capture {

namespace {

// The enumerator of the video input category; null (after reporting, when asked) when there
// is none or it lists no device.
ComPtr<IEnumMoniker> VideoInputDevices(bool report) {
    ComPtr<ICreateDevEnum> deviceEnumerator;
    // Checks the pointer as well as the result, so the code below can use the enumerator without a
    // further test.
    if (FAILED(CreateMediaObject(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &deviceEnumerator)) ||
        !deviceEnumerator) {
        if (report) {
            CaptureGraph::ReportCaptureError("Error Creating Device Enumerator");
        }
        return nullptr;
    }
    ComPtr<IEnumMoniker> devices;
    // For a category without devices CreateClassEnumerator returns S_FALSE and a null enumerator.
    // That is a success code, so a FAILED test would miss it.
    if (deviceEnumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, devices.Put(), 0) !=
            S_OK ||
        !devices) {
        if (report) {
            CaptureGraph::ReportCaptureError("Sorry, you have no video capture hardware");
        }
        return nullptr;
    }
    devices->Reset();
    return devices;
}

// The device's "FriendlyName" when it reads as a string.
bool ReadFriendlyName(IMoniker *device, std::u16string *name) {
    ComPtr<IPropertyBag> bag;
    if (FAILED(device->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid())) || !bag) {
        return false;
    }
    MediaVariant value;
    MediaVariantInit(&value);
    bool isText = false;
    // The variant's type is checked before bstrVal is read, since the union holds a string pointer
    // only for kString.
    if (SUCCEEDED(bag->Read(u"FriendlyName", &value, nullptr)) &&
        value.vt == MediaVariant::kString && value.bstrVal != nullptr) {
        *name = value.bstrVal;
        isText = true;
    }
    // Releases the string held by the variant, which is why the name was copied out before this
    // point.
    MediaVariantClear(&value);
    return isText;
}

}  // namespace

// Fills deviceTable once and returns at once on later calls, until devicesEnumerated is cleared
// again.
void CaptureGraph::EnumerateDevices() {
    if (devicesEnumerated) {
        return;
    }
    // Set before the work starts, so an enumeration that finds nothing is not repeated, nor its
    // error reported again, on the next call.
    devicesEnumerated = 1;
    camera.SetDeviceCount(0);
    // Drops the references of an earlier enumeration, so that a slot skipped below reads as null
    // and not as an old device.
    for (ComPtr<IMoniker> &slot : deviceTable) {
        slot.Reset();
    }
    ComPtr<IEnumMoniker> devices = VideoInputDevices(true);
    if (!devices) {
        return;
    }
    int32_t count = 0;
    for (;;) {
        ComPtr<IMoniker> device;
        ULONG fetched = 0;
        if (devices->Next(1, device.Put(), &fetched) != S_OK || !device) {
            break;
        }
        std::u16string name;
        // Devices beyond the table, and those without a readable name, are counted all the
        // same.
        if (ReadFriendlyName(device.Get(), &name) && count < kDeviceSlots) {
            // The slot number is the device's position in the enumeration. If the second of three
            // devices has no readable name, slot 1 stays null, the third goes to slot 2 and the
            // count is 3. A user of the table must therefore expect null slots, and a count above
            // kDeviceSlots.
            deviceTable[static_cast<size_t>(count)] = device;
        }
        ++count;
    }
    camera.SetDeviceCount(count);
}

std::set<std::string> PresentDeviceNames() {
    // S_FALSE, for a thread that is already initialised, is a success too and needs its own
    // CoUninitialize. A failure, such as a thread in another apartment mode, must not be balanced
    // by one.
    const bool initialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    std::set<std::string> names;
    {
        // The inner block makes the enumerator and monikers release before CoUninitialize runs;
        // releasing them after it would call into COM when it may already be shut down for this
        // thread.
        ComPtr<IEnumMoniker> devices = VideoInputDevices(false);
        while (devices) {
            ComPtr<IMoniker> device;
            ULONG fetched = 0;
            if (devices->Next(1, device.Put(), &fetched) != S_OK || !device) {
                break;
            }
            std::u16string name;
            // The same narrowing that stored the name, compared as C strings.
            if (ReadFriendlyName(device.Get(), &name)) {
                names.insert(LowByteNarrow(name.c_str()).c_str());
            }
        }
    }
    if (initialised) {
        CoUninitialize();
    }
    return names;
}

int IsDevicePresent(const char *friendlyName) {
    // The match is exact and case-sensitive. Each call enumerates the devices anew, so for several
    // names it is cheaper to fetch PresentDeviceNames once.
    return friendlyName != nullptr && PresentDeviceNames().count(friendlyName) != 0 ? 1 : 0;
}

// Answers 1 only when the filter could be created and offers no IAMVfwCaptureDialogs, the
// interface of legacy drivers. Every failure on the way answers 0, so 0 does not prove a legacy
// device.
int IsWdmDevice(IMoniker *moniker) {
    if (moniker == nullptr) {
        return 0;
    }
    ComPtr<ICaptureGraphBuilder2> builder;
    if (FAILED(
            CreateMediaObject(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2, &builder)) ||
        !builder) {
        return 0;
    }
    ComPtr<IBaseFilter> filter;
    if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid())) ||
        !filter) {
        return 0;
    }
    ComPtr<IAMVfwCaptureDialogs> dialogs;
    // The result is not checked because the pointer alone decides the answer.
    builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, filter.Get(),
                           IID_IAMVfwCaptureDialogs, dialogs.PutVoid());
    return dialogs ? 0 : 1;
}

const char *CaptureGraph::InputName(uint32_t index) {
    if (!router || inputCount == 0 || index >= static_cast<uint32_t>(inputCount)) {
        return nullptr;
    }
    char name[MAX_PATH] = {};
    if (router->GetInputName(static_cast<int32_t>(index), name, sizeof name) != S_OK) {
        return nullptr;
    }
    // Cuts the name to leave room for the terminator. The returned pointer refers to the member
    // buffer, so the next successful call overwrites the text; copy it to keep it.
    const size_t length = strnlen(name, sizeof inputNameBuffer - 1);
    std::memcpy(inputNameBuffer, name, length);
    inputNameBuffer[length] = '\0';
    return inputNameBuffer;
}

HRESULT CaptureGraph::SelectInput(int32_t index) {
    // Stored before the router is checked, so the choice is remembered even when E_FAIL is
    // returned, and ProbeDialogs can apply it later. The index is not checked here.
    camera.SetSelectedInput(index);
    if (!router) {
        return E_FAIL;
    }
    return router->RouteInput(index);
}

int32_t CaptureGraph::SelectedInput() {
    return camera.GetSelectedInput();
}

}  // namespace tovrek::capture
