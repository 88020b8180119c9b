// The list of device providers: each registers itself with its rank when it is linked in.
#include <algorithm>

#include "platform/base/mutex.h"
#include "platform/media/media_internal.h"

namespace tovrek::media {

namespace {

struct ProviderRegistry {
    platform::Mutex providersLock;
    std::vector<std::pair<ProviderRank, DeviceProvider *>> providers GUARDED_BY(providersLock);
};

ProviderRegistry &Registry() {
    static ProviderRegistry registry;
    return registry;
}

}  // namespace

void RegisterDeviceProvider(DeviceProvider *provider, ProviderRank rank) {
    if (provider == nullptr) {
        return;
    }
    ProviderRegistry &registry = Registry();
    platform::MutexLocker guard(registry.providersLock);
    for (const auto &entry : registry.providers) {
        if (entry.second == provider) {
            return;
        }
    }
    // After the last provider of the same or an earlier rank: registration order within a rank.
    auto place = std::find_if(registry.providers.begin(), registry.providers.end(),
                              [rank](const auto &entry) { return entry.first > rank; });
    registry.providers.insert(place, {rank, provider});
}

std::vector<DeviceProvider *> Providers() {
    ProviderRegistry &registry = Registry();
    platform::MutexLocker guard(registry.providersLock);
    std::vector<DeviceProvider *> result;
    for (const auto &entry : registry.providers) {
        result.push_back(entry.second);
    }
    return result;
}

}  // namespace tovrek::media
