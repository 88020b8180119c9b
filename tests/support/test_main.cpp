// main() of every test binary: runs a child process mode when asked, else the tests.
#include <gtest/gtest.h>

namespace tovrek::testing::internal {
int RunChildIfAsked(int argc, char **argv);
}

int main(int argc, char **argv) {
    int childResult = tovrek::testing::internal::RunChildIfAsked(argc, argv);
    if (childResult >= 0) {
        return childResult;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
