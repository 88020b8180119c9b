// The COM apartment of the calling thread for the length of a scope: the commands that create
// objects enter one and leave it on every way out.
#pragma once

#include "platform/com/com_base.h"

namespace tovrek::platform {

// Owned by the thread that made it; not movable, since CoUninitialize must run on that thread.
class ComApartment {
public:
    ComApartment() : initialised(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~ComApartment() {
        if (initialised) {
            CoUninitialize();
        }
    }
    ComApartment(const ComApartment &) = delete;
    ComApartment &operator=(const ComApartment &) = delete;

private:
    bool initialised;
};

}  // namespace tovrek::platform
