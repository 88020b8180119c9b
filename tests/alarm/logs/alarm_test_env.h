// Helpers shared by the alarm file tests: an install root the system finds, and small readers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace tovrek::test {

// Publishes dir as the program directory ("korRoot"), so that every SettingsStore of this and
// of child processes finds it as the install root.
inline void PublishInstallRoot(const std::string &dir) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\KORVA\\UNINSTALL", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "korRoot", 0, REG_SZ,
                             reinterpret_cast<const BYTE *>(dir.c_str()),
                             static_cast<DWORD>(dir.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// An IsolatedTest whose install root is published for the settings store.
class AlarmFilesTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        PublishInstallRoot(installRoot);
    }
};

template <typename T>
T ReadLittle(const std::string &bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The NUL-terminated text of a fixed field.
inline std::string FieldText(const std::string &bytes, size_t offset, size_t size) {
    return std::string(bytes.data() + offset, strnlen(bytes.data() + offset, size));
}

}  // namespace tovrek::test
