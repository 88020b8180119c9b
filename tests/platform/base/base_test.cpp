// GUID text form and the state directories.
#include <cstdlib>

#include "platform/base/state_dirs.h"
#include "platform/com/com_base.h"
#include "tests/support/test_support.h"

namespace {

TEST(Guid, RoundTripsAndRejectsMalformedText) {
    GUID g{};
    ASSERT_TRUE(GuidFromString("{4b8e2d17-6a3c-4f05-b9d1-27e6c8a4f390}", &g));
    EXPECT_EQ(g.Data1, 0x4B8E2D17u);
    EXPECT_EQ(g.Data4[7], 0x90);
    EXPECT_EQ(GuidToString(g), "{4B8E2D17-6A3C-4F05-B9D1-27E6C8A4F390}");
    for (const char *bad : {"", "4B8E2D17-6A3C-4F05-B9D1-27E6C8A4F390",
                            "{4B8E2D17-6A3C-4F05-B9D1-27E6C8A4F39}",
                            "{4B8E2D17-6A3C-4F05-B9D1-27E6C8A4F39G}",
                            "{4B8E2D17+6A3C-4F05-B9D1-27E6C8A4F390}"}) {
        EXPECT_FALSE(GuidFromString(bad, &g)) << bad;
    }
}

class StateDirs : public tovrek::testing::IsolatedTest {};

TEST_F(StateDirs, EverythingLivesUnderThePlatformDirectoryWhenSet) {
    for (const std::string &dir : {platform::DurableStateDir(), platform::GlobalNamespaceDir(),
                                   platform::SessionNamespaceDir(),
                                   platform::WindowEndpointDir()}) {
        EXPECT_EQ(dir.rfind(platformDir + "/", 0), 0u) << dir;
    }
    EXPECT_NE(platform::GlobalNamespaceDir(), platform::SessionNamespaceDir());
}

}  // namespace
