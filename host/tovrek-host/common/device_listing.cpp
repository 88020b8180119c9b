// Device enumeration through the media layer's system device enumerator.
#include "host/tovrek-host/common/device_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "capture/capture_graph.h"
#include "capture/crossbar_router.h"
#include "capture/media_helpers.h"
#include "platform/media/media.h"
#include "platform/v4l2/device_io.h"
#include "system/latin1_text.h"

namespace tovrek::host {
namespace {

// Lists the video capture devices and, when details are asked for, puts each device into a
// temporary filter graph to read its formats, sizes and inputs. ListCaptureDevices fills one
// CaptureDeviceInfo per moniker and passes it through ReadDetails to ReadFormats and ReadInputs,
// so a detail that cannot be read leaves its defaults and does not drop the device.
// DeviceAccessNote goes to the device nodes directly, to explain devices the enumerator could not
// report. The remaining functions check, escape and look up device names.
std::string Narrow(const WCHAR *text) {
    std::string result;
    // A null text gives an empty string, the same as an empty one.
    for (; text != nullptr && *text != 0; ++text) {
        // Keeps the low byte only: U+00E9 becomes the byte E9, but U+0141 becomes 41, the letter
        // A. The result is one byte per character and not UTF-8, which is what the ansi mode of
        // PrintableDeviceName expects.
        result.push_back(static_cast<char>(*text & 0xFF));
    }
    return result;
}

std::string SubtypeName(const GUID &subtype) {
    if (subtype == MEDIASUBTYPE_RGB24) {
        return "RGB24";
    }
    if (subtype == MEDIASUBTYPE_RGB32) {
        return "RGB32";
    }
    if (subtype == MEDIASUBTYPE_YUY2) {
        return "YUY2";
    }
    if (subtype == MEDIASUBTYPE_I420) {
        return "I420";
    }
    if (subtype == MEDIASUBTYPE_MJPG) {
        return "MJPG";
    }
    // A subtype without a short name here is shown as its GUID text, so a format is never listed
    // without one.
    return GuidToString(subtype);
}

// Reads the current size first and the capabilities second, so currentSize can be known even when
// the capability list cannot be read.
void ReadFormats(ICaptureGraphBuilder2 *builder, IBaseFilter *filter, CaptureDeviceInfo *info) {
    std::vector<std::string> &formats = info->formats;
    ComPtr<IAMStreamConfig> config;
    if (capture::FindOnCapturePin(builder, filter, IID_IAMStreamConfig, &config) != S_OK ||
        !config) {
        return;
    }
    AM_MEDIA_TYPE *current = nullptr;
    if (config->GetFormat(&current) == S_OK && current != nullptr) {
        // The format block is read as a VIDEOINFOHEADER only when its type says so and it is long
        // enough to hold one.
        if (current->formattype == FORMAT_VideoInfo && current->pbFormat != nullptr &&
            current->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            const auto *header = reinterpret_cast<const VIDEOINFOHEADER *>(current->pbFormat);
            // A negative biHeight marks a top-down image, so the sign is dropped: -240 is stored
            // as a height of 240.
            info->currentSize = {header->bmiHeader.biWidth, header->bmiHeader.biHeight < 0
                                                                ? -header->bmiHeader.biHeight
                                                                : header->bmiHeader.biHeight};
        }
        // The media type belongs to the caller and is freed here whether or not its format block
        // was usable.
        DeleteMediaType(current);
    }
    int count = 0;
    int size = 0;
    if (config->GetNumberOfCapabilities(&count, &size) != S_OK ||
        size < static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS))) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE *type = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps{};
        if (config->GetStreamCaps(i, &type, reinterpret_cast<BYTE *>(&caps)) != S_OK ||
            type == nullptr) {
            // One capability that cannot be read does not end the list; the ones after it are
            // still tried.
            continue;
        }
        std::string text;
        if (type->formattype == FORMAT_VideoInfo && type->pbFormat != nullptr &&
            type->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            const auto *header = reinterpret_cast<const VIDEOINFOHEADER *>(type->pbFormat);
            const CaptureDeviceInfo::Size listed{header->bmiHeader.biWidth,
                                                 header->bmiHeader.biHeight < 0
                                                     ? -header->bmiHeader.biHeight
                                                     : header->bmiHeader.biHeight};
            text = std::to_string(listed.width) + "x" + std::to_string(listed.height);
            // Keeps each size once, in the device's order: 320x240 in both RGB24 and YUY2 gives
            // two formats but one size.
            if (std::none_of(info->sizes.begin(), info->sizes.end(),
                             [&](const CaptureDeviceInfo::Size &known) {
                                 return known.width == listed.width &&
                                        known.height == listed.height;
                             })) {
                info->sizes.push_back(listed);
            }
            // A capability whose output sizes span a range is a device that scales.
            if (caps.MinOutputSize.cx != caps.MaxOutputSize.cx ||
                caps.MinOutputSize.cy != caps.MaxOutputSize.cy) {
                // If several capabilities carry a range, the values of the last one stay.
                info->anySize = true;
                info->minSize = {caps.MinOutputSize.cx, caps.MinOutputSize.cy};
                info->maxSize = {caps.MaxOutputSize.cx, caps.MaxOutputSize.cy};
                // The larger of the two granularities serves both directions: 16 and 8 give 16.
                // The floor of 1 keeps a device that reports 0 from giving a step of zero.
                info->sizeStep = std::max<int32_t>(
                    1, std::max(caps.OutputGranularityX, caps.OutputGranularityY));
            }
        } else {
            // Without a video header there is no size to show, so the entry reads like "format
            // YUY2".
            text = "format";
        }
        text += ' ';
        text += SubtypeName(type->subtype);
        // The interval is in units of 100 ns, so 1e7 divided by it gives frames per second:
        // 1000000 shows as "10" and 333667 as "29.97". An interval of zero is left out, as it
        // cannot be divided by.
        if (caps.MinFrameInterval > 0) {
            char rate[48];
            std::snprintf(rate, sizeof rate, " up to %.4g fps",
                          1e7 / static_cast<double>(caps.MinFrameInterval));
            text += rate;
        }
        formats.push_back(text);
        DeleteMediaType(type);
    }
}

// Names the inputs of the crossbar behind the device's analog video pin; a device without such a
// pin has none.
std::vector<std::string> ReadInputs(IBaseFilter *filter) {
    std::vector<std::string> inputs;
    ComPtr<IPin> analogIn = capture::FindAnalogVideoInputPin(filter);
    if (!analogIn) {
        return inputs;
    }
    capture::CrossbarRouter router(analogIn.Get());
    // The result of GetInputCount is not checked; the starting 0 keeps the loop from running if
    // the call fails without setting a count.
    int32_t count = 0;
    router.GetInputCount(&count);
    for (int32_t i = 0; i < count; ++i) {
        char name[64] = {};
        // An input whose name cannot be read is left out, so a position in the returned list can
        // differ from the router's own index.
        if (router.GetInputName(i, name, sizeof name) == S_OK) {
            inputs.emplace_back(name);
        }
    }
    return inputs;
}

// Works on a graph of its own that lives only for this call. Each early return leaves info as it
// was, so the device is still listed by name.
void ReadDetails(IMoniker *moniker, CaptureDeviceInfo *info) {
    ComPtr<IBaseFilter> filter;
    if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid())) ||
        !filter) {
        return;
    }
    ComPtr<IGraphBuilder> graph;
    ComPtr<ICaptureGraphBuilder2> builder;
    // The builder is given the graph before anything is searched for, because it looks for pins
    // and interfaces within that graph.
    if (FAILED(capture::CreateMediaObject(CLSID_FilterGraph, IID_IGraphBuilder, &graph)) ||
        FAILED(capture::CreateMediaObject(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2,
                                          &builder)) ||
        FAILED(builder->SetFiltergraph(graph.Get()))) {
        return;
    }
    // In a graph the device's crossbars are added upstream of it, which the inputs need.
    if (FAILED(graph->AddFilter(filter.Get(), u"Capture"))) {
        return;
    }
    ReadFormats(builder.Get(), filter.Get(), info);
    info->inputs = ReadInputs(filter.Get());
    // The filter leaves the graph while both are still held; the ComPtr objects release them when
    // the function returns.
    graph->RemoveFilter(filter.Get());
}

}  // namespace

// Gives an empty list when the enumerator cannot be created as well as when there are no devices,
// so a caller cannot tell the two apart.
std::vector<CaptureDeviceInfo> ListCaptureDevices(bool details) {
    std::vector<CaptureDeviceInfo> devices;
    ComPtr<ICreateDevEnum> deviceEnum;
    if (FAILED(
            capture::CreateMediaObject(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &deviceEnum)) ||
        !deviceEnum) {
        return devices;
    }
    ComPtr<IEnumMoniker> monikers;
    // An empty category is answered with S_FALSE, which is a success code, and no enumerator.
    // Hence the comparison with S_OK where FAILED would let it through.
    if (deviceEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0) !=
            S_OK ||
        !monikers) {
        return devices;
    }
    monikers->Reset();
    for (;;) {
        ComPtr<IMoniker> moniker;
        ULONG fetched = 0;
        // The moniker is declared inside the loop, so each round starts with an empty pointer and
        // the previous device is released.
        if (monikers->Next(1, moniker.Put(), &fetched) != S_OK || !moniker) {
            break;
        }
        CaptureDeviceInfo info;
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid())) ||
            !bag) {
            continue;
        }
        MediaVariant name;
        MediaVariantInit(&name);
        // A friendly name is required: a device without one, or with a value that is not a string,
        // is skipped. The variant is cleared on both paths because it may own the string.
        if (bag->Read(u"FriendlyName", &name, nullptr) != S_OK ||
            name.vt != MediaVariant::kString) {
            MediaVariantClear(&name);
            continue;
        }
        info.friendlyName = Narrow(name.bstrVal);
        MediaVariantClear(&name);
        LPWSTR display = nullptr;
        // The display name is optional and stays empty when it cannot be had. Its text is
        // allocated for the caller, so it is freed once narrowed.
        if (SUCCEEDED(moniker->GetDisplayName(nullptr, nullptr, &display)) && display != nullptr) {
            info.displayName = Narrow(display);
            CoTaskMemFree(display);
        }
        info.modernDriver = capture::IsWdmDevice(moniker.Get()) != 0;
        if (details) {
            ReadDetails(moniker.Get(), &info);
        }
        devices.push_back(std::move(info));
    }
    return devices;
}

std::string DeviceAccessNote() {
    const std::string directory = tovrek::v4l2::DeviceDirectory();
    std::vector<std::string> names;
    if (DIR *listing = ::opendir(directory.c_str())) {
        while (const dirent *entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            // More than five characters means at least one digit after the prefix: "video0" and
            // "video12" pass, "video" and "video0a" do not.
            if (name.size() > 5 && name.compare(0, 5, "video") == 0 &&
                std::all_of(name.begin() + 5, name.end(),
                            [](char c) { return c >= '0' && c <= '9'; })) {
                names.push_back(name);
            }
        }
        ::closedir(listing);
    }
    // Directory order is arbitrary, so sorting makes the note repeatable. It is a text order,
    // which puts video10 before video2.
    std::sort(names.begin(), names.end());
    // Opened through the provider's own door, the way it opens them, so that the answer is the
    // one the listing got.
    tovrek::v4l2::DeviceIo &io = tovrek::v4l2::CurrentDeviceIo();
    std::string denied;
    std::string groupName = "video";
    for (const std::string &name : names) {
        const std::string path = directory + "/" + name;
        const int fd = io.Open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            io.Close(fd);
            continue;
        }
        // Only a refusal of permission belongs in the note; a node that is busy or gone fails for
        // another reason. errno is tested right after the failed Open, before another call can
        // change it.
        if (errno != EACCES && errno != EPERM) {
            continue;
        }
        denied += (denied.empty() ? "" : ", ") + path;
        // The group the node really belongs to; root's own group is no advice to give.
        struct stat status {};
        // With several refused nodes the last usable group is the one named. "video" stays when no
        // node's group can be found or when the group is root's.
        if (::stat(path.c_str(), &status) == 0 && status.st_gid != 0) {
            if (const struct group *entry = ::getgrgid(status.st_gid); entry != nullptr) {
                groupName = entry->gr_name;
            }
        }
    }
    if (denied.empty()) {
        return std::string();
    }
    return "note: you may not open " + denied +
           " (permission denied), so it is not listed. Video devices belong to the group \"" +
           groupName + "\": add yourself with 'sudo usermod -aG " + groupName +
           " $USER' and log in again (or run the host as its system service, as root).\n";
}

namespace {

// C0, DEL and the C1 controls (which some terminals obey).
bool IsControl(uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

void AppendEscaped(std::string *out, unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    *out += escaped;
}

}  // namespace

// An empty name passes, since there is nothing in it to refuse.
bool IsCleanDeviceName(const std::string &name) {
    for (size_t at = 0; at < name.size();) {
        uint32_t code = 0;
        const size_t length = system::DecodeUtf8At(name, at, &code);
        // A length of 0 means the bytes do not decode. Returning here also keeps the loop moving,
        // as adding 0 to the position would repeat the same byte.
        if (length == 0 || IsControl(code)) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string PrintableDeviceName(const std::string &name, bool ansi) {
    std::string result;
    for (size_t at = 0; at < name.size();) {
        const auto byte = static_cast<unsigned char>(name[at]);
        // Doubled in both modes, so that a name which really contains the characters \x1b cannot
        // be confused with an escaped control byte.
        if (byte == '\\') {
            result += "\\\\";
            ++at;
            continue;
        }
        if (ansi) {
            if (IsControl(byte)) {
                AppendEscaped(&result, byte);
            } else if (byte < 0x80) {
                result.push_back(static_cast<char>(byte));
            } else {
                // Bytes A0 to FF become two bytes of UTF-8, with the top two bits in the first and
                // the low six in the second: E9 gives C3 A9. Bytes 80 to 9F were already escaped
                // as controls.
                result.push_back(static_cast<char>(0xC0 | (byte >> 6)));
                result.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
            }
            ++at;
            continue;
        }
        uint32_t code = 0;
        const size_t length = system::DecodeUtf8At(name, at, &code);
        if (length == 0 || IsControl(code)) {
            // A C1 control's two bytes are both shown, so nothing of it reaches the terminal.
            const size_t shown = length == 0 ? 1 : length;
            for (size_t i = 0; i < shown; ++i) {
                AppendEscaped(&result, static_cast<unsigned char>(name[at + i]));
            }
            // After a byte that does not decode, only that byte is passed, so a valid character
            // right behind it is still shown: FF 41 gives \xff and then A.
            at += shown;
            continue;
        }
        result.append(name, at, length);
        at += length;
    }
    return result;
}

// Takes two passes, so a friendly name early in the list cannot hide a display name further down.
// Among equal friendly names the first device wins. The result points into devices and is valid
// only while that vector lives unchanged.
const CaptureDeviceInfo *FindDevice(const std::vector<CaptureDeviceInfo> &devices,
                                    const std::string &name) {
    for (const CaptureDeviceInfo &device : devices) {
        if (device.displayName == name) {
            return &device;
        }
    }
    for (const CaptureDeviceInfo &device : devices) {
        if (device.friendlyName == name) {
            return &device;
        }
    }
    return nullptr;
}

}  // namespace tovrek::host
