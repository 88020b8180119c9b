// RegistryBatch: several value writes of one hive in one transaction.
#include <memory>

#include "platform/base/mutex.h"
#include "platform/registry/hive.h"
#include "platform/registry/key_handles.h"
#include "platform/registry/registry.h"

namespace tovrek::platform::win32 {

struct RegistryBatchState {
    registry_detail::HiveId hive = registry_detail::HiveId::Machine;
    bool active = false;  // holds the hive's lock and counts in its batch depth
    bool cancelled = false;
};

namespace {

// Releases the hive lock the batch took in its constructor: held across calls, beyond what the
// analysis follows.
LONG EndBatch(RegistryBatchState &state) NO_THREAD_SAFETY_ANALYSIS {
    if (!state.active) {
        return ERROR_SUCCESS;
    }
    state.active = false;
    registry_detail::Hive &hive = registry_detail::HiveFor(state.hive);
    LONG rc = ERROR_SUCCESS;
    if (state.cancelled) {
        hive.batchCancelled = true;
    }
    if (--hive.batchDepth == 0) {
        // A cancelled batch is never committed; a commit that fails is rolled back.
        if (hive.batchOpen && (hive.batchCancelled || !registry_detail::Exec(hive.db, "COMMIT"))) {
            sqlite3_exec(hive.db, "ROLLBACK", nullptr, nullptr, nullptr);
            rc = static_cast<LONG>(ERROR_CANTWRITE);
        }
        hive.batchOpen = false;
        hive.batchCancelled = false;
    }
    hive.hiveLock.unlock();
    return rc;
}

}  // namespace

RegistryBatch::RegistryBatch(HKEY root) : state(std::make_unique<RegistryBatchState>()) {
    RegistryBatchState *batch = state.get();
    registry_detail::Base base;
    if (registry_detail::ResolveBase(root, &base) != ERROR_SUCCESS) {
        return;
    }
    batch->hive = base.hive;
    registry_detail::Hive &hive = registry_detail::HiveFor(base.hive);
    hive.hiveLock.lock();
    if (hive.batchDepth == 0) {
        if (registry_detail::EnsureOpen(hive, base.hive) != ERROR_SUCCESS) {
            hive.hiveLock.unlock();
            return;
        }
        // When the transaction cannot begin, the writes of the batch still land one by one.
        hive.batchOpen = registry_detail::Exec(hive.db, "BEGIN IMMEDIATE");
        hive.batchCancelled = false;
    }
    ++hive.batchDepth;
    batch->active = true;
}

RegistryBatch::~RegistryBatch() {
    TOVREK_CHECK_THREAD(ownerThread);
    EndBatch(*state);
}

LONG RegistryBatch::Commit() {
    TOVREK_CHECK_THREAD(ownerThread);
    return EndBatch(*state);
}

void RegistryBatch::Cancel() {
    TOVREK_CHECK_THREAD(ownerThread);
    state->cancelled = true;
}

bool RegistryBatch::InTransaction() const {
    const RegistryBatchState *batch = state.get();
    if (!batch->active) {
        return false;
    }
    registry_detail::Hive &hive = registry_detail::HiveFor(batch->hive);
    RecursiveMutexLocker guard(hive.hiveLock);
    return hive.batchOpen;
}

}  // namespace tovrek::platform::win32
