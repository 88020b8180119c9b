// Stored settings as damage or a hostile user leaves them: any bytes in a record's value or in
// the cipher's key tables are read without going outside them, give at most what the caller
// has room for, and never keep a later record from being stored and read back intact.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "system/settings_store.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

constexpr char kSubkey[] = "Fuzz";
constexpr char kValue[] = "Binary1";
// Where the input goes: the record's own value, or one of the six key tables.
constexpr const char *kTargets[] = {kValue,    "Binary2", "Binary3", "Binary4",
                                    "Binary5", "Binary6", "Binary7"};

tovrek::system::SettingsStore &Store() {
    static std::unique_ptr<tovrek::system::SettingsStore> store(new tovrek::system::SettingsStore);
    return *store;
}

void StoreRaw(const char *subkey, const char *name, const uint8_t *bytes, size_t size) {
    tovrek::HKEY key = nullptr;
    const std::string path = std::string(tovrek::system::kSettingsRootKey) + subkey;
    Require(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                            tovrek::REG_OPTION_NON_VOLATILE, tovrek::KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) == tovrek::ERROR_SUCCESS);
    Require(RegSetValueExA(key, name, 0, tovrek::REG_BINARY, bytes,
                           static_cast<tovrek::DWORD>(size)) == tovrek::ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tovrek::fuzzing::UsePrivateInstallRoot();
    Store();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The stored forms on their own: the two passes of the permutation undo each other on any
    // bytes, and a checksum set is a checksum that verifies.
    std::vector<uint8_t> bytes(data, data + size);
    tovrek::system::store_format::PermuteAscending(bytes.data(), bytes.size());
    tovrek::system::store_format::PermuteDescending(bytes.data(), bytes.size());
    Require(std::equal(bytes.begin(), bytes.end(), data));
    tovrek::system::store_format::SetChecksum(bytes.data(), bytes.size());
    Require(tovrek::system::store_format::VerifyChecksum(bytes.data(), bytes.size()) ==
            (size >= 4));

    const uint8_t selector = tovrek::fuzzing::Take<uint8_t>(data, size);
    const tovrek::DWORD capacity = tovrek::fuzzing::Take<uint16_t>(data, size) % 2048u;
    const char *target = kTargets[selector % std::size(kTargets)];
    const bool intoTables = target != kValue;
    StoreRaw(intoTables ? tovrek::system::kGlobalRecordKey : kSubkey, target, data, size);

    // A read gives at most the capacity and leaves the rest of the buffer alone.
    constexpr uint8_t kUntouched = 0xA5;
    std::vector<uint8_t> buffer(capacity + 64, kUntouched);
    const tovrek::DWORD read = Store().ReadBlob(kSubkey, kValue, buffer.data(), capacity);
    Require(read <= capacity);
    for (size_t i = read; i < buffer.size(); ++i) {
        Require(buffer[i] == kUntouched);
    }

    // Whatever was stored before, a record written now reads back as written.
    std::vector<uint8_t> record(capacity);
    for (size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<uint8_t>(i * 31u + selector);
    }
    Require(Store().WriteBlob(kSubkey, kValue, record.data(), capacity));
    std::vector<uint8_t> back(capacity + 1, kUntouched);
    Require(Store().ReadBlob(kSubkey, kValue, back.data(), capacity) == capacity);
    Require(std::equal(record.begin(), record.end(), back.begin()));
    return 0;
}
