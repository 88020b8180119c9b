// The network cameras' definitions in the settings store, their URL rules and the source that
// hands them to the media layer.
#include "system/network_cameras_store.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "platform/registry/registry.h"

namespace tovrek::system {

namespace {

// Keeps each network camera as a fixed-size record under a subkey named by its number, beside a
// counter for the next number to give out. A URL is judged by CheckNetworkCameraUrl, which the
// save and add functions do not call themselves, so callers check first. LoadNetworkCameras turns
// the records back into configurations with a state for each, and NextNetworkCameraNumber needs
// that list to pick a number for AddNetworkCamera. The installed source runs the same load
// whenever it is called and passes on only the records that read well.
constexpr char kNextNumberValue[] = "Next";

// Cuts text that does not fit to N - 1 bytes without telling the caller, and zeroes the whole rest
// of the field, so a stored field always ends in a NUL and carries no leftover bytes.
template <size_t N>
void CopyField(char (&field)[N], const std::string &text) {
    const size_t count = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), count);
    std::memset(field + count, 0, N - count);
}

template <size_t N>
std::string ReadField(const char (&field)[N]) {
    // The bound stops the read at the end of the field should a stored record lack its NUL.
    return std::string(field, ::strnlen(field, N));
}

std::string RecordSubkey(int number) {
    return std::string(kNetworkCamerasKey) + "\\" + std::to_string(number);
}

std::string Lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool IsHostNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

}  // namespace

// Checks run from the whole text inwards: length, characters, scheme, authority, host, port. The
// first failure sets *reason and returns, so reason must point to a string; parts may be null and
// is filled only when everything passed.
bool CheckNetworkCameraUrl(const std::string &url, NetworkUrlParts *parts, std::string *reason) {
    auto refuse = [reason](const std::string &why) {
        *reason = why;
        return false;
    };
    if (url.empty()) {
        return refuse("the URL is empty");
    }
    // CopyField would otherwise shorten the URL silently when it is stored.
    if (url.size() > kMaxNetworkUrlLength) {
        return refuse("the URL is longer than " + std::to_string(kMaxNetworkUrlLength) +
                      " bytes, the most the settings store keeps");
    }
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return refuse("the URL holds a control character");
        }
        if (byte == ' ' || byte > 0x7f) {
            return refuse("the URL holds a space or a character outside ASCII (percent-encode it)");
        }
    }
    const size_t schemeEnd = url.find("://");
    const std::string scheme =
        schemeEnd == std::string::npos ? std::string() : Lower(url.substr(0, schemeEnd));
    static const std::pair<const char *, int> kSchemes[] = {
        {"rtsp", 554}, {"rtsps", 322}, {"http", 80}, {"https", 443}};
    const auto known = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                    [&scheme](const auto &entry) { return scheme == entry.first; });
    if (known == std::end(kSchemes)) {
        return refuse("the URL must start with rtsp://, rtsps://, http:// or https://");
    }
    const size_t authorityStart = schemeEnd + 3;
    const size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    const std::string authority = url.substr(authorityStart, authorityEnd == std::string::npos
                                                                 ? std::string::npos
                                                                 : authorityEnd - authorityStart);
    // Only the authority is searched, so an @ in the path or query is accepted.
    if (authority.find('@') != std::string::npos) {
        return refuse(
            "the URL holds a user or password: give the user with --user and the password on "
            "--password-stdin");
    }
    std::string host;
    std::string port;
    // An IPv6 address has colons of its own, so the brackets, not the first colon, decide where
    // the host ends. The host is kept without them.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return refuse("the URL's IPv6 address has no closing ]");
        }
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            return refuse("the URL's host is not a host name or address");
        }
        port = rest.empty() ? std::string() : rest.substr(1);
        if (host.empty() ||
            host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            return refuse("the URL's host is not a host name or address");
        }
        // "[::1]:" leaves port empty, which further down would pass for no port at all and get the
        // scheme's default.
        if (rest == ":") {
            return refuse("the URL's port must be 1 to 65535");
        }
    } else {
        // An IPv6 address without brackets splits at its first colon: fe80::1 gives the port ":1",
        // which the digit check refuses.
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) {
                return refuse("the URL's port must be 1 to 65535");
            }
        }
        if (host.empty()) {
            return refuse("the URL names no host");
        }
        if (!std::all_of(host.begin(), host.end(), IsHostNameCharacter)) {
            return refuse("the URL's host is not a host name or address");
        }
    }
    int portNumber = known->second;
    if (!port.empty()) {
        // The length and digit tests come first because std::stoi throws on text that is no number
        // or is too large; five digits always fit an int.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) < 1 || std::stoi(port) > 65535) {
            return refuse("the URL's port must be 1 to 65535");
        }
        portNumber = std::stoi(port);
    }
    if (parts != nullptr) {
        parts->scheme = scheme;
        parts->host = host;
        parts->port = portNumber;
    }
    return true;
}

// Collects the numbers first, then reads the records in numeric order. On false the list may be
// partly filled and must not be used.
bool LoadNetworkCameras(SettingsStore &store, std::vector<StoredNetworkCamera> *cameras) {
    cameras->clear();
    std::vector<int> numbers;
    char name[MAX_PATH];
    for (DWORD index = 0;; ++index) {
        const LONG status = store.EnumSubkeyStatus(kNetworkCamerasKey, index, name);
        // A missing parent key simply means that no camera was ever stored, so the result is an
        // empty list and true.
        if (status == ERROR_NO_MORE_ITEMS || status == ERROR_FILE_NOT_FOUND) {
            break;
        }
        // Failing here keeps a broken enumeration from passing for a shorter list of cameras.
        if (status != ERROR_SUCCESS) {
            return false;
        }
        // Only the keys this store writes: a decimal number without leading zeros.
        const std::string key(name);
        // Nine digits at most keep std::stoi within an int. Refusing leading zeros means that one
        // number cannot appear under two names, such as 7 and 07.
        if (key.empty() || key.size() > 9 ||
            key.find_first_not_of("0123456789") != std::string::npos ||
            (key.size() > 1 && key[0] == '0')) {
            continue;
        }
        numbers.push_back(std::stoi(key));
    }
    // The registry lists "10" before "2".
    std::sort(numbers.begin(), numbers.end());
    for (const int number : numbers) {
        NetworkCameraRecord record{};
        StoredNetworkCamera camera;
        camera.config.number = number;
        camera.state = store.ReadRecord(RecordSubkey(number).c_str(), kNetworkCameraValue, &record,
                                        sizeof record);
        if (camera.state == RecordState::kUnreadable) {
            return false;
        }
        // A numbered key without a record is not a camera and is left out.
        if (camera.state == RecordState::kMissing) {
            continue;
        }
        // In any other state the camera is still listed with its number and state, so callers can
        // see it and its number counts as taken.
        if (camera.state == RecordState::kStored) {
            camera.config.name = ReadField(record.name);
            camera.config.url = ReadField(record.url);
            camera.config.user = ReadField(record.user);
            camera.config.password = ReadField(record.password);
            camera.config.transport = ReadField(record.transport);
            // Anything but exactly "udp" is read as "tcp", an empty or unknown text included.
            if (camera.config.transport != "udp") {
                camera.config.transport = "tcp";
            }
        }
        cameras->push_back(std::move(camera));
        // The record's copy of the password goes with the record.
        std::memset(record.password, 0, sizeof record.password);
    }
    return true;
}

namespace {

bool WriteRecord(SettingsStore &store, const tovrek::media::NetworkCameraConfig &config) {
    NetworkCameraRecord record{};
    record.number = config.number;
    CopyField(record.name, config.name);
    CopyField(record.url, config.url);
    CopyField(record.user, config.user);
    CopyField(record.password, config.password);
    CopyField(record.transport, config.transport);
    const bool written = store.WriteBlob(RecordSubkey(config.number).c_str(), kNetworkCameraValue,
                                         &record, sizeof record);
    std::memset(record.password, 0, sizeof record.password);
    return written;
}

}  // namespace

// Writes only the record, replacing one of the same number; the counter stays as it is, which
// suits changes to an existing camera.
bool SaveNetworkCamera(SettingsStore &store, const tovrek::media::NetworkCameraConfig &config) {
    return WriteRecord(store, config);
}

bool DeleteNetworkCamera(SettingsStore &store, int number) {
    return store.DeleteSubkey(kNetworkCamerasKey, std::to_string(number).c_str());
}

// Takes the larger of the stored counter and the highest listed number plus one. With a counter of
// 8 and cameras 2 and 5 the answer is 8, so numbers of deleted cameras are not given out again;
// with no usable counter it is 6.
int NextNetworkCameraNumber(SettingsStore &store, const std::vector<StoredNetworkCamera> &cameras) {
    int32_t next = 0;
    if (store.ReadRecord(kNetworkCamerasKey, kNextNumberValue, &next, sizeof next) !=
            RecordState::kStored ||
        next < 0) {
        next = 0;
    }
    for (const StoredNetworkCamera &camera : cameras) {
        next = std::max(next, camera.config.number + 1);
    }
    return next;
}

bool AddNetworkCamera(SettingsStore &store, const tovrek::media::NetworkCameraConfig &config) {
    // The record and the counter belong together: Commit is reached only when both writes
    // succeeded.
    SettingsStore::Transaction transaction(store);
    if (!transaction.Active()) {
        return false;
    }
    // The counter is set from this number without a look at its old value, so the number should
    // come from NextNetworkCameraNumber.
    const int32_t next = config.number + 1;
    if (!WriteRecord(store, config) ||
        !store.WriteBlob(kNetworkCamerasKey, kNextNumberValue, &next, sizeof next)) {
        return false;
    }
    return transaction.Commit();
}

void InstallNetworkCameraSource() {
    // The function captures nothing and opens its own store on each call, so it depends on no
    // object of the installer and sees cameras changed since the last call.
    tovrek::media::SetNetworkCameraSource([] {
        std::vector<tovrek::media::NetworkCameraConfig> configs;
        SettingsStore store;
        std::vector<StoredNetworkCamera> cameras;
        // A failed load hands over an empty list, which the receiver cannot tell from having no
        // cameras.
        if (!LoadNetworkCameras(store, &cameras)) {
            return configs;
        }
        for (StoredNetworkCamera &camera : cameras) {
            if (camera.state == RecordState::kStored) {
                configs.push_back(std::move(camera.config));
            }
        }
        return configs;
    });
}

}  // namespace tovrek::system
