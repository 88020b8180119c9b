// The V4L2 device provider: lists the video capture nodes of the device directory under display
// names built from driver and bus, and opens them for the media layer.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "platform/base/mutex.h"
#include "platform/v4l2/device_io.h"
#include "platform/v4l2/v4l2_device.h"

namespace tovrek::v4l2 {

namespace {

struct Node {
    NodeIdentity identity;
    std::u16string displayName;
};

// "video" followed by digits only: the capture, metadata and output nodes of V4L2. Other nodes
// of the directory are never opened.
bool NodeNumber(const char *name, long *number) {
    const std::string text(name);
    if (text.size() <= 5 || text.compare(0, 5, "video") != 0 ||
        !std::all_of(text.begin() + 5, text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        text.size() > 14) {
        return false;
    }
    *number = std::stol(text.substr(5));
    return true;
}

// A node that cannot be opened (no permission, say) is reported once per process, not on
// every enumeration.
void ReportUnopenable(const std::string &path, int error) {
    static platform::Mutex reportedLock;
    static std::set<std::pair<std::string, int>> reported GUARDED_BY(reportedLock);
    {
        platform::MutexLocker guard(reportedLock);
        if (!reported.insert({path, error}).second) {
            return;
        }
    }
    media::ReportDeviceError(media::ToU16(path.c_str()),
                             "cannot open the node: " + ErrorText(error));
}

// The capture nodes in node-number order. The display name is the driver and the bus position,
// so it stays with the port across reboots and re-plugging; a second capture node of the same
// driver and bus (a multi-channel card) gets "#2", and so on, in node order.
std::vector<Node> ListNodes(DeviceIo &io) {
    const std::string directory = DeviceDirectory();
    std::vector<std::pair<long, std::string>> names;
    if (DIR *listing = opendir(directory.c_str())) {
        while (dirent *entry = readdir(listing)) {
            long number = 0;
            if (NodeNumber(entry->d_name, &number)) {
                names.push_back({number, directory + "/" + entry->d_name});
            }
        }
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    std::vector<Node> nodes;
    std::map<std::string, int> seen;
    for (const auto &[number, path] : names) {
        Node node;
        int error = 0;
        if (!QueryNode(io, path, &node.identity, &error)) {
            if (error != ENOENT && error != ENODEV && error != ENXIO) {
                ReportUnopenable(path, error);
            }
            continue;
        }
        if (!IsCaptureNode(node.identity)) {
            continue;
        }
        std::string key = node.identity.driver + ":" +
                          (node.identity.busInfo.empty() ? path : node.identity.busInfo);
        int count = ++seen[key];
        if (count > 1) {
            key += '#';
            key += std::to_string(count);
        }
        node.displayName = u"@v4l2:" + media::ToU16(key.c_str());
        nodes.push_back(std::move(node));
    }
    return nodes;
}

class V4l2Provider final : public media::DeviceProvider {
public:
    std::u16string Prefix() const override { return u"@v4l2:"; }

    std::vector<media::DeviceEntry> List() override {
        std::vector<media::DeviceEntry> entries;
        for (const Node &node : ListNodes(CurrentDeviceIo())) {
            media::DeviceEntry entry;
            entry.displayName = node.displayName;
            entry.friendlyName = media::ToU16(node.identity.card.c_str());
            entry.devicePath = media::ToU16(node.identity.path.c_str());
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    std::shared_ptr<media::DeviceState> Open(const std::u16string &displayName,
                                             HRESULT *result) override {
        DeviceIo &io = CurrentDeviceIo();
        for (const Node &node : ListNodes(io)) {
            if (node.displayName == displayName) {
                return OpenV4l2Device(io, node.identity, displayName, result);
            }
        }
        *result = VFW_E_NOT_FOUND;
        return nullptr;
    }
};

V4l2Provider provider;

// Registers the provider when the library is linked in; the link options of platform_v4l2 keep
// this file in every program that links the platform.
struct Registration {
    Registration() { media::RegisterDeviceProvider(&provider, media::ProviderRank::kReal); }
} registration;

}  // namespace

}  // namespace tovrek::v4l2

namespace tovrek::v4l2 {

// Referenced from the link line (-u) so that the registration above is never left out.
extern "C" void tovrek_v4l2_provider_anchor() {}

}  // namespace tovrek::v4l2
