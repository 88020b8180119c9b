// Per-thread apartments: the model a thread chose and how many successful initialisations it
// still has to undo.
#include <atomic>

#include "platform/com/com_internal.h"

namespace tovrek::platform::win32 {

namespace {

struct ThreadApartment {
    int initCount = 0;
    DWORD model = COINIT_APARTMENTTHREADED;
};

thread_local ThreadApartment threadApartment;

// Threads currently in the multithreaded apartment; while there is one, threads that never
// initialised COM may use it implicitly, as they may on the system.
std::atomic<int> multithreadedThreads{0};

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    ThreadApartment &apartment = threadApartment;
    if (apartment.initCount > 0) {
        if (apartment.model != model) {
            return RPC_E_CHANGED_MODE;
        }
        ++apartment.initCount;
        return S_FALSE;
    }
    apartment.model = model;
    apartment.initCount = 1;
    if (model == COINIT_MULTITHREADED) {
        multithreadedThreads.fetch_add(1);
    }
    return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    ThreadApartment &apartment = threadApartment;
    if (apartment.initCount == 0) {
        return;
    }
    if (--apartment.initCount == 0 && apartment.model == COINIT_MULTITHREADED) {
        multithreadedThreads.fetch_sub(1);
    }
}

}  // namespace tovrek::platform::win32

namespace tovrek::platform::com_internal {

bool ThreadMayUseCom() {
    return threadApartment.initCount > 0 || multithreadedThreads.load() > 0;
}

}  // namespace tovrek::platform::com_internal
