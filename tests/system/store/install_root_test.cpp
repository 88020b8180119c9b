// The install root of a program directory: cut at the first whole path component "bin".
#include <ostream>
#include <string>

#include "system/install_paths.h"
#include "tests/support/test_support.h"

namespace tovrek::system {
namespace {

struct RootCase {
    const char *binDirectory;
    const char *installRoot;
};

// Names each case by its directory rather than by the bytes of two pointers.
void PrintTo(const RootCase &c, std::ostream *out) { *out << '"' << c.binDirectory << '"'; }

class InstallRootOfBinDirectory : public ::testing::TestWithParam<RootCase> {};

TEST_P(InstallRootOfBinDirectory, CutsOnlyAtAWholeComponent) {
    EXPECT_EQ(InstallRootOf(GetParam().binDirectory), GetParam().installRoot);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallRootOfBinDirectory,
    ::testing::Values(RootCase{"/home/binh/tovrek/BIN", "/home/binh/tovrek"},
                      RootCase{"/srv/Binaries/x/bin", "/srv/Binaries/x"},
                      RootCase{"/srv/Product/Bin", "/srv/Product"},  // any letter case
                      RootCase{"/opt/bin/tovrek/BIN", "/opt"},       // the first one wins
                      RootCase{"/srv/tovrek/BIN/", "/srv/tovrek"},   // a trailing separator
                      RootCase{"/srv/tovrek/binaries", "/srv/tovrek/binaries"},
                      RootCase{"/srv/tovrek", "/srv/tovrek"}, RootCase{"", ""},
                      RootCase{"/bin", ""}));

}  // namespace
}  // namespace tovrek::system
