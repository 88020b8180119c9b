// bremlint's own Windows version probe, classified by the same table as the camera server's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/win_types.h"

namespace tovrek::admin {

class OsVersion {
public:
    OsVersion();  // probes GetVersionExA; code 0 when that fails

    bool IsWin9xFamily() const;       // codes 1, 2, 3, 6
    bool IsNtFamily() const;          // codes 4, 5, 7, 8
    bool HasGlobalNamespace() const;  // codes 5, 7, 8

    static constexpr size_t kNameCapacity = 32;
    int32_t code = 0;
    char name[kNameCapacity] = {};
};

}  // namespace tovrek::admin
