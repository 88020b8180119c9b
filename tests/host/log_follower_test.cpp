// The log follower the running host and 'logs --follow' share: whole lines only, CR LF removed,
// a log cut or replaced read again from its start.
#include "host/tovrek-host/common/log_follower.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace tovrek::host {
namespace {

namespace {

using tovrek::test::TempDir;
using tovrek::test::WriteFileBytes;
using Lines = std::vector<std::string>;

void Append(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

TEST(LogFollower, ReturnsOnlyWholeLinesWithoutTheirLineEnds) {
    TempDir dir;
    const std::string path = dir.Path() + "/History.log";
    LogFollower follower(path, LogFollower::From::kStart);
    EXPECT_EQ(follower.NewLines(), Lines{}) << "a missing log has no lines";

    WriteFileBytes(path, "first\r\nsecond\r\nthi");
    EXPECT_EQ(follower.NewLines(), (Lines{"first", "second"}));
    Append(path, "rd\r\n\r\nplain\n");
    EXPECT_EQ(follower.NewLines(), (Lines{"third", "", "plain"}));
    EXPECT_EQ(follower.NewLines(), Lines{});
}

TEST(LogFollower, FromTheEndSkipsWhatIsThereAndACutLogStartsAgain) {
    TempDir dir;
    const std::string path = dir.Path() + "/Error.log";
    WriteFileBytes(path, "old line one\r\nold line two\r\n");
    LogFollower follower(path, LogFollower::From::kEnd);
    Append(path, "new\r\n");
    EXPECT_EQ(follower.NewLines(), Lines{"new"});

    // Replaced by a shorter log (cut, or rotated away): its lines are all new.
    WriteFileBytes(path, "a\r\nb\r\n");
    EXPECT_EQ(follower.NewLines(), (Lines{"a", "b"}));
}

}  // namespace

}  // namespace
}  // namespace tovrek::host
