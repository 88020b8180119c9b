// The table of open keys: a key is valid from NewHandle until it is released, whatever the
// caller passes in between.
#include "platform/registry/key_handles.h"

#include <unordered_set>

#include "platform/base/mutex.h"

namespace tovrek::platform::registry_detail {

namespace {

// Turns an HKEY into the hive, row and generation a call starts from. The predefined roots are
// recognised by value and never enter the set; another key counts as open only while its pointer
// is in the set, which handleLock guards.
Mutex handleLock;
std::unordered_set<RegistryKey *> &LiveHandles() REQUIRES(handleLock) {
    static auto *handles = new std::unordered_set<RegistryKey *>;
    return *handles;
}

}  // namespace

LONG ResolveBase(HKEY key, Base *base) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) {
        base->predefined = true;
        base->hive = key == HKEY_CURRENT_USER ? HiveId::User : HiveId::Machine;
        if (key == HKEY_CLASSES_ROOT) {
            base->prefix = {"Software", "Classes"};
        }
        return ERROR_SUCCESS;
    }
    MutexLocker guard(handleLock);
    // Membership is tested before key is dereferenced, so a pointer missing from the set is never
    // read.
    if (key == nullptr || LiveHandles().count(key) == 0) {
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    }
    base->hive = key->hive;
    base->id = key->id;
    base->generation = key->generation;
    return ERROR_SUCCESS;
}

HKEY NewHandle(HiveId hive, uint64_t generation, int64_t id) {
    auto *handle = new RegistryKey{hive, generation, id};
    MutexLocker guard(handleLock);
    LiveHandles().insert(handle);
    return handle;
}

bool ReleaseHandle(HKEY key) {
    {
        MutexLocker guard(handleLock);
        // The erase tests and removes in one step under the lock, so when two threads release the
        // same key only one reaches the delete.
        if (key == nullptr || LiveHandles().erase(key) == 0) {
            return false;
        }
    }
    delete key;
    return true;
}

}  // namespace tovrek::platform::registry_detail
