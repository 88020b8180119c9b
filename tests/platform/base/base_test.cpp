// GUID text form, the state directories, the text forms for other programs and the descriptor
// owner.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/state_dirs.h"
#include "platform/base/text_forms.h"
#include "platform/base/unique_fd.h"
#include "platform/com/com_base.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

TEST(Guid, RoundTripsAndRejectsMalformedText) {
    GUID g{};
    ASSERT_TRUE(GuidFromString("{4b8e2d17-6a3c-4f05-b9d1-27e6c8a4f390}", &g));
    EXPECT_EQ(g.Data1, 0x4B8E2D17u);
    EXPECT_EQ(g.Data4[7], 0x90);
    EXPECT_EQ(GuidToString(g), "{4B8E2D17-6A3C-4F05-B9D1-27E6C8A4F390}");
    for (const char *bad :
         {"", "4B8E2D17-6A3C-4F05-B9D1-27E6C8A4F390", "{4B8E2D17-6A3C-4F05-B9D1-27E6C8A4F39}",
          "{4B8E2D17-6A3C-4F05-B9D1-27E6C8A4F39G}", "{4B8E2D17+6A3C-4F05-B9D1-27E6C8A4F390}"}) {
        EXPECT_FALSE(GuidFromString(bad, &g)) << bad;
    }
}

class StateDirs : public tovrek::test::IsolatedTest {};

TEST_F(StateDirs, EverythingLivesUnderThePlatformDirectoryWhenSet) {
    for (const std::string &dir :
         {DurableStateDir(), GlobalNamespaceDir(), SessionNamespaceDir(), WindowEndpointDir()}) {
        EXPECT_EQ(dir.rfind(platformDir + "/", 0), 0u) << dir;
    }
    EXPECT_NE(GlobalNamespaceDir(), SessionNamespaceDir());
}

// The checked close reports what close said, and the owner holds nothing afterwards either way,
// so its destructor never closes a number the process may have reused.
TEST(UniqueFdClose, ReportsTheResultAndLeavesNothingHeld) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);

    EXPECT_EQ(reader.Close(), 0);
    EXPECT_FALSE(reader.IsValid());
    errno = 0;
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    // A descriptor closed behind the owner's back: the failure reaches the caller.
    ASSERT_EQ(::close(writer.Get()), 0);
    errno = 0;
    EXPECT_EQ(writer.Close(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(writer.IsValid());

    errno = 0;
    EXPECT_EQ(UniqueFd().Close(), -1);
    EXPECT_EQ(errno, EBADF);
}

// Names typed on any system reach JSON peers as valid UTF-8 with every byte kept: UTF-8 as it
// is, anything else as its Latin-1 character.
TEST(TextForms, JsonKeepsUtf8AndTakesOtherBytesAsLatin1) {
    const struct {
        std::string text;
        bool utf8;
        std::string json;
    } cases[] = {
        {"Front door", true, "\"Front door\""},
        {"say \"hi\"\\", true, "\"say \\\"hi\\\"\\\\\""},
        {"a\r\nb\tc\x01\x7f", true, "\"a\\r\\nb\\tc\\u0001\\u007f\""},
        {"K\xc3\xbc"
         "che \xe2\x82\xac \xf0\x9f\x93\xb7",
         true,
         "\"K\xc3\xbc"
         "che \xe2\x82\xac \xf0\x9f\x93\xb7\""},
        {"K\xfc"
         "che",
         false, "\"K\\u00fcche\""},                      // Latin-1
        {"\xe2\x82", false, "\"\\u00e2\\u0082\""},       // cut sequence
        {"\xc3\xbc\xfc", false, "\"\xc3\xbc\\u00fc\""},  // mixed
        {"\xc3(", false, "\"\\u00c3(\""},                // bad continuation
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.json;
        EXPECT_EQ(JsonString(c.text), c.json);
    }
}

}  // namespace
}  // namespace tovrek::platform
