// Installation paths from sibling registrations and "korRoot", and the shared log append.
#include <cstdlib>
#include <ctime>

#include "platform/files/files.h"
#include "system/log_append.h"
#include "tests/system/store/store_test_support.h"

namespace {

using namespace storetest;
using tovrek::testing::ChildProcess;

class InstallPaths : public tovrek::testing::IsolatedTest {};

void RegisterSibling(size_t index, const std::string &path) {
    std::string key = std::string("CLSID\\") + kSiblingClassIds[index] + "\\InprocServer32";
    ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, path.c_str(), 0),
              ERROR_SUCCESS);
}

std::string PublishedRoot(DWORD *size) {
    HKEY key = nullptr;
    char buffer[MAX_PATH] = {};
    *size = 0;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kUninstallKey, &key) != ERROR_SUCCESS) {
        return "<missing>";
    }
    *size = sizeof buffer;
    RegQueryValueExA(key, kInstallRootValue, nullptr, nullptr, reinterpret_cast<BYTE *>(buffer),
                     size);
    RegCloseKey(key);
    return buffer;
}

TEST_F(InstallPaths, FirstRegisteredSiblingGivesTheDirectoryAndIsPublished) {
    EXPECT_EQ(BinDirectory(), "");
    EXPECT_EQ(InstallRoot(), "");

    RegisterSibling(4, "/srv/Product/Bin/part.so");
    EXPECT_EQ(BinDirectory(), "/srv/Product/Bin");
    EXPECT_EQ(InstallRoot(), "/srv/Product");
    DWORD size = 0;
    EXPECT_EQ(PublishedRoot(&size), "/srv/Product/Bin");
    EXPECT_EQ(size, 16u) << "stored without its NUL";

    // An earlier sibling in the table wins once registered.
    RegisterSibling(1, "/d/Apps/Binaries/x/bin/part.so");
    EXPECT_EQ(BinDirectory(), "/d/Apps/Binaries/x/bin");
    EXPECT_EQ(InstallRoot(), "/d/Apps/Binaries/x") << "/Binaries is no \"/BIN\" component";
    EXPECT_EQ(PublishedRoot(&size), "/d/Apps/Binaries/x/bin");

    // An empty registration is passed over; a path without a separator stays as it is.
    RegisterSibling(0, "");
    EXPECT_EQ(BinDirectory(), "/d/Apps/Binaries/x/bin");
    RegisterSibling(0, "part.so");
    EXPECT_EQ(BinDirectory(), "part.so");
}

TEST_F(InstallPaths, WithoutSiblingsThePublishedValueIsTheDirectory) {
    ASSERT_TRUE(PublishBinDirectory("/opt/korva/BIN"));
    EXPECT_EQ(BinDirectory(), "/opt/korva/BIN");
    EXPECT_EQ(InstallRoot(), "/opt/korva");
    ASSERT_TRUE(PublishBinDirectory("/opt/elsewhere"));
    EXPECT_EQ(InstallRoot(), "/opt/elsewhere") << "no \"/BIN\": the whole directory";
}

TEST(LogTimeStamp, FormatsUtcFieldsWithEnglishMonthNames) {
    struct Case {
        SYSTEMTIME time;
        const char *expected;
    };
    const Case cases[] = {
        {{2004, 6, 6, 5, 14, 3, 22, 0}, "14:03:22 UTC June 05 2004 ..........."},
        {{1999, 12, 5, 31, 23, 59, 59, 999}, "23:59:59 UTC December 31 1999 ..........."},
        {{2024, 1, 1, 1, 0, 0, 0, 0}, "00:00:00 UTC January 01 2024 ..........."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(FormatLogTimeStamp(c.time), c.expected);
    }
}

TEST(LogTimeStamp, NowIsUtcWhateverTheTimeZone) {
    ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: every local hour differs from UTC
    ::tzset();
    std::time_t before = std::time(nullptr);
    std::string stamp = LogTimeStamp();
    std::time_t after = std::time(nullptr);
    ::unsetenv("TZ");
    ::tzset();
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm utc{};
        gmtime_r(&t, &utc);
        SYSTEMTIME expected{static_cast<WORD>(utc.tm_year + 1900), static_cast<WORD>(utc.tm_mon + 1),
                            0, static_cast<WORD>(utc.tm_mday), static_cast<WORD>(utc.tm_hour),
                            static_cast<WORD>(utc.tm_min), static_cast<WORD>(utc.tm_sec), 0};
        matched = matched || stamp == FormatLogTimeStamp(expected);
    }
    EXPECT_TRUE(matched) << stamp;
}

class LogAppend : public tovrek::testing::IsolatedTest {};

// Holds the log open without sharing, says so, then appends its own line and lets go.
TOVREK_CHILD(HoldLog) {
    HANDLE file = CreateFileA(args.at(0).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_ARCHIVE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(300);
    SetFilePointer(file, 0, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(file, "holder\r\n", 8, &written, nullptr);
    CloseHandle(file);
    return 0;
}

TEST_F(LogAppend, BusyFileIsWaitedForAndNoLineIsLost) {
    const std::string path = installRoot + "/Error.log";
    ASSERT_TRUE(AppendLogLine(path, "first\r\n", FILE_SHARE_READ));
    ChildProcess holder = ChildProcess::Start("HoldLog", {path});
    std::string line;
    ASSERT_TRUE(holder.ReadOutputLine(&line));
    ASSERT_EQ(line, "held");
    EXPECT_TRUE(AppendLogLine(path, "waited\r\n", FILE_SHARE_READ));
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(tovrek::testing::ReadFileBytes(path), "first\r\nholder\r\nwaited\r\n");
}

TEST_F(LogAppend, FileThatCanNeverOpenGivesUpAfterABound) {
    EXPECT_FALSE(AppendLogLine(installRoot + "/NoData/Error.log", "lost\r\n", FILE_SHARE_READ));
    EXPECT_EQ(GetFileAttributesA((installRoot + "/NoData").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the directory is not created";
}

}  // namespace
