// The 136-byte record the host and bremlint share through the "KORVABufferTray" mapping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovrek::admin {

struct TrayBuffer {
    uint32_t sessionId;        // the session of bremlint's process token; 0 on the 9x family
    int32_t isAdministrator;   // 1 when the user is an administrator (always 1 on the 9x family)
    int32_t notAdministrator;  // the opposite, except 0 on the 9x family
    uint8_t hostFields[124];   // the host's; written back exactly as read
};
static_assert(sizeof(TrayBuffer) == 136);
static_assert(offsetof(TrayBuffer, isAdministrator) == 4);
static_assert(offsetof(TrayBuffer, notAdministrator) == 8);
static_assert(offsetof(TrayBuffer, hostFields) == 12);

}  // namespace tovrek::admin
