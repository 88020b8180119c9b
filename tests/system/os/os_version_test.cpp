// The version table, its predicates and the names each version forms.
#include <cstdlib>
#include <string>

#include "system/os_version.h"
#include "tests/support/test_support.h"

namespace tovrek::system {
namespace {

// Checks how a platform id, major and minor number become a version code, a name, three predicates
// and the names of shared objects. Two tables drive most of it: each row builds an OsVersion from
// its three numbers and is compared with the values written beside them. Separate tests build
// versions from the TOVREK_WINDOWS_VERSION variable and format object names with camera numbers.
struct VersionCase {
    DWORD platformId, major, minor;
    int32_t code;
    const char *name;
    bool win9x, nt, global;
};

// GoogleTest finds this by the argument's namespace and shows a failing row as "2.5.1" rather than
// as raw bytes.
void PrintTo(const VersionCase &c, std::ostream *out) {
    *out << c.platformId << "." << c.major << "." << c.minor;
}

// Each row runs as a test of its own, so one wrong row does not hide the others.
class VersionTable : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTable, ClassifiesAndDerivesThePredicates) {
    const VersionCase &c = GetParam();
    OsVersion version(c.platformId, c.major, c.minor);
    EXPECT_EQ(version.code, c.code);
    // Compares the text, not the pointers. Outside the table the name must be empty and not null,
    // which EXPECT_STREQ tells apart.
    EXPECT_STREQ(version.name, c.name);
    EXPECT_EQ(version.IsWin9xFamily(), c.win9x);
    EXPECT_EQ(version.IsNtFamily(), c.nt);
    EXPECT_EQ(version.HasGlobalNamespace(), c.global);
}

// The 7.99 row shows that platform 0 gives code 1 whatever the other numbers are, and 4.7 that NT
// 4 accepts another minor number. Platform 1 is stricter: 4.20 lies between two known versions and
// still gets code 0. Codes do not follow release order: Me is 6, while 2000 is 5.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionTable,
    ::testing::Values(
        VersionCase{0, 3, 11, 1, "win 3.11", true, false, false},
        VersionCase{0, 7, 99, 1, "win 3.11", true, false, false},
        VersionCase{1, 4, 0, 2, "win 95", true, false, false},
        VersionCase{1, 4, 10, 3, "win 98", true, false, false},
        VersionCase{1, 4, 90, 6, "win Me", true, false, false},
        VersionCase{2, 4, 0, 4, "win NT4", false, true, false},
        VersionCase{2, 4, 7, 4, "win NT4", false, true, false},
        VersionCase{2, 5, 0, 5, "win 2000", false, true, true},
        VersionCase{2, 5, 1, 7, "win XP", false, true, true},
        VersionCase{2, 5, 2, 8, "server 2003", false, true, true},
        // Versions outside the table: code 0 and all three predicates false.
        VersionCase{1, 4, 20, 0, "", false, false, false},
        VersionCase{2, 5, 3, 0, "", false, false, false},
        VersionCase{2, 6, 0, 0, "", false, false, false},
        VersionCase{2, 10, 0, 0, "", false, false, false},
        VersionCase{2, 3, 51, 0, "", false, false, false},
        VersionCase{3, 5, 1, 0, "", false, false, false}));

TEST(OsVersionProbe, ReadsTheReportedVersion) {
    ::setenv("TOVREK_WINDOWS_VERSION", "2.5.1", 1);
    // The default constructor reads the variable. All three objects are built before anything is
    // checked, so each must keep what it read at construction: "2.5.1" gives code 7 as in the
    // table, and an unset variable gives code 0.
    OsVersion xp;
    ::setenv("TOVREK_WINDOWS_VERSION", "1.4.10", 1);
    OsVersion win98;
    ::unsetenv("TOVREK_WINDOWS_VERSION");
    OsVersion linux;
    EXPECT_EQ(xp.code, 7);
    EXPECT_STREQ(xp.name, "win XP");
    EXPECT_EQ(win98.code, 3);
    EXPECT_EQ(linux.code, 0);
    EXPECT_STREQ(linux.name, "");
}

// The label becomes part of the test's name, so it may hold only letters and digits and must
// differ from row to row.
struct NamingCase {
    const char *label;
    DWORD platformId, major, minor;
    const char *globalMutex;
    const char *camera12Mutex;
    const char *trayMapping;
    const char *startEvent;
};

void PrintTo(const NamingCase &c, std::ostream *out) { *out << c.label; }

class Naming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(Naming, FormsTheNamesOfTheVersion) {
    const NamingCase &c = GetParam();
    OsVersion version(c.platformId, c.major, c.minor);
    EXPECT_EQ(SharedObjectName(version, kGlobalMutexName), c.globalMutex);
    EXPECT_EQ(SharedObjectName(version, kCameraMutexPattern, 12), c.camera12Mutex);
    EXPECT_EQ(AdminStartMappingName(version), c.trayMapping);
    EXPECT_EQ(AdminStartEventName(version), c.startEvent);
}

// Only the Win98 row has no prefix at all, and only the Xp row has it on the mapping. Version
// 2.6.0 is outside the table with every predicate false, yet its mutexes and event carry the
// prefix, so IsNtFamily() cannot be what decides those names.
INSTANTIATE_TEST_SUITE_P(
    Versions, Naming,
    ::testing::Values(
        NamingCase{"Xp", 2, 5, 1, "Global\\KORVAGlobalMutex", "Global\\KORVACam12Mutex",
                   "Global\\KORVABufferTray", "Global\\KORVAStartAdminEvent"},
        NamingCase{"Win98", 1, 4, 10, "KORVAGlobalMutex", "KORVACam12Mutex", "KORVABufferTray",
                   "KORVAStartAdminEvent"},
        // NT 4: the camera server's names carry the prefix, the admin mapping does not.
        NamingCase{"Nt4", 2, 4, 0, "Global\\KORVAGlobalMutex", "Global\\KORVACam12Mutex",
                   "KORVABufferTray", "Global\\KORVAStartAdminEvent"},
        NamingCase{"Unknown", 2, 6, 0, "Global\\KORVAGlobalMutex", "Global\\KORVACam12Mutex",
                   "KORVABufferTray", "Global\\KORVAStartAdminEvent"}),
    [](const ::testing::TestParamInfo<NamingCase> &testCase) { return testCase.param.label; });

// Numbers appear without padding, zero included. A name with no place for a number, as in the last
// check, comes out unchanged although 3 is passed.
TEST(ObjectNames, PatternsTakeTheDecimalCameraNumber) {
    EXPECT_EQ(FormatObjectName(kCameraBufferPattern, 0), "KORVABufferCamera0");
    EXPECT_EQ(FormatObjectName(kLiveVideoWindowEventPattern, 107), "KORVALiveVideoWindowEvent107");
    EXPECT_EQ(FormatObjectName(kClosePreviewPattern, 3), "KORVAClosePreview3");
    EXPECT_EQ(FormatObjectName(kStateChangeEventName, 3), "KORVAStateChangeEvent");
}

}  // namespace
}  // namespace tovrek::system
