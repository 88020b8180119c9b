// The network cameras' definitions in the settings store: one enciphered record per camera under
// "NetworkCameras\\<n>", the rules a definition must keep, and the source that hands them to the
// media layer's network provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/network_cameras.h"
#include "system/settings_store.h"

namespace tovrek::system {

// The stored form of one definition. Text fields are NUL-terminated; the limits below are what
// fits. The password is kept only here, inside the enciphered blob.
struct NetworkCameraRecord {
    int32_t number;
    char name[260];
    char url[1024];
    char user[128];
    char password[128];
    char transport[8];
    int32_t reserved[8];
};
static_assert(sizeof(NetworkCameraRecord) == 1584);

inline constexpr char kNetworkCamerasKey[] = "NetworkCameras";
inline constexpr char kNetworkCameraValue[] = "Binary1";
inline constexpr size_t kMaxNetworkNameLength = sizeof(NetworkCameraRecord::name) - 1;
inline constexpr size_t kMaxNetworkUrlLength = sizeof(NetworkCameraRecord::url) - 1;
inline constexpr size_t kMaxNetworkUserLength = sizeof(NetworkCameraRecord::user) - 1;
inline constexpr size_t kMaxNetworkPasswordLength = sizeof(NetworkCameraRecord::password) - 1;

// A URL taken apart as far as a definition needs it.
struct NetworkUrlParts {
    std::string scheme;  // lower case: "rtsp", "rtsps", "http" or "https"
    std::string host;    // without the brackets of an IPv6 address
    int port = 0;        // the given port, else the scheme's default
};

// Whether a URL may be stored: rtsp://, rtsps://, http:// or https:// with a host, at most
// kMaxNetworkUrlLength bytes of printable ASCII, no user or password in it, a port of 1 to 65535.
// On refusal, *reason says why without repeating the URL (it may hold a secret).
bool CheckNetworkCameraUrl(const std::string &url, NetworkUrlParts *parts, std::string *reason);

// What a stored definition is. The definition's password stays in memory only as long as the
// caller keeps it.
struct StoredNetworkCamera {
    tovrek::media::NetworkCameraConfig config;
    RecordState state = RecordState::kStored;  // kDamaged: config holds the number only
};

// Every definition in number order. False when the registry could not be read.
bool LoadNetworkCameras(SettingsStore &store, std::vector<StoredNetworkCamera> *cameras);
// Stores (or replaces) definition config.number; false when the store refused it. The fields
// must already keep the limits above.
[[nodiscard]] bool SaveNetworkCamera(SettingsStore &store,
                                     const tovrek::media::NetworkCameraConfig &config);
[[nodiscard]] bool DeleteNetworkCamera(SettingsStore &store, int number);
// The number a new definition gets: above every number ever given (the store keeps the next
// one), so that a camera record left on a deleted definition never finds a newer camera under
// the same moniker.
int NextNetworkCameraNumber(SettingsStore &store, const std::vector<StoredNetworkCamera> &cameras);
// Stores a new definition and the next number after it, both or neither.
[[nodiscard]] bool AddNetworkCamera(SettingsStore &store,
                                    const tovrek::media::NetworkCameraConfig &config);

// Hands the stored definitions to the media layer of this program (or of this module: each
// carries its own media layer). Idempotent; run before the first enumeration.
void InstallNetworkCameraSource();

}  // namespace tovrek::system
