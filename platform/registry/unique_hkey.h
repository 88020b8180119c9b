// Move-only owner of an open registry key.
#pragma once

#include <utility>

#include "platform/registry/registry.h"

namespace tovrek::platform {

// Closes its key exactly once; null means "none".
class UniqueHkey {
public:
    UniqueHkey() = default;
    explicit UniqueHkey(HKEY owned) : key(owned) {}
    UniqueHkey(UniqueHkey &&other) noexcept : key(other.Release()) {}
    UniqueHkey &operator=(UniqueHkey &&other) noexcept {
        Reset(other.Release());
        return *this;
    }
    UniqueHkey(const UniqueHkey &) = delete;
    UniqueHkey &operator=(const UniqueHkey &) = delete;
    ~UniqueHkey() { Reset(); }

    [[nodiscard]] HKEY Get() const { return key; }
    [[nodiscard]] bool IsValid() const { return key != nullptr; }
    [[nodiscard]] HKEY Release() { return std::exchange(key, nullptr); }
    void Reset(HKEY newKey = nullptr) {
        if (key != nullptr) {
            RegCloseKey(key);
        }
        key = newKey;
    }
    // For RegOpenKeyExA and its kind, which hand the key out through a pointer; the key held is
    // closed first.
    [[nodiscard]] PHKEY Out() {
        Reset();
        return &key;
    }

private:
    HKEY key = nullptr;
};

}  // namespace tovrek::platform
