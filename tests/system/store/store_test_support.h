// Helpers of the settings store tests: the stored key-table regions and raw registry values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/state_dirs.h"
#include "platform/identity/identity.h"
#include "platform/registry/registry.h"
#include "system/install_paths.h"
#include "system/settings_store.h"
#include "tests/support/test_support.h"

namespace tovrek::system {

// Reads and writes raw registry values below the settings root key and gives tests a fixture to
// run in. ReadRaw and WriteRaw append the subkey to the root without a separator and go straight
// to the registry API, so a test can compare or plant exact bytes. StoreTest prepares the install
// root before the test body and collects message boxes until TearDown checks them.
inline std::vector<uint8_t> ReadRaw(const char *subkey, const char *name) {
    HKEY key = nullptr;
    std::string path = std::string(kSettingsRootKey) + subkey;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return {};
    }
    DWORD size = 0;
    std::vector<uint8_t> data;
    // The first query passes no buffer and only fetches the size. A missing key, a missing value
    // and an empty value all come back as an empty vector.
    if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size);
        RegQueryValueExA(key, name, nullptr, nullptr, data.data(), &size);
    }
    RegCloseKey(key);
    return data;
}

inline void WriteRaw(const char *subkey, const char *name, const std::vector<uint8_t> &data,
                     DWORD type = REG_BINARY) {
    HKEY key = nullptr;
    std::string path = std::string(kSettingsRootKey) + subkey;
    // Creates the key or opens an existing one. A failed ASSERT leaves only this helper, not the
    // calling test.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// A fresh platform directory with the install root published, its Data directory present,
// and every message box answered and recorded (none is expected).
class StoreTest : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(PublishBinDirectory(installRoot + "/Bin"));
        ASSERT_TRUE(platform::MakeDirectories(installRoot + "/Data", 0755));
        platform::SetMessageBoxResponder([this](const platform::MessageBoxRequest &request) {
            messageBoxes.push_back(request.caption + ": " + request.text);
            return IDOK;
        });
    }
    void TearDown() override {
        // The responder captures this, so it is removed before the fixture goes away. front()
        // below is evaluated only when the list is not empty.
        platform::SetMessageBoxResponder(nullptr);
        EXPECT_TRUE(messageBoxes.empty()) << messageBoxes.front();
        IsolatedTest::TearDown();
    }

    std::string ErrorLog() const {
        return tovrek::test::ReadFileBytes(installRoot + "/Data/Error.log");
    }

    std::vector<std::string> messageBoxes;
};

}  // namespace tovrek::system
