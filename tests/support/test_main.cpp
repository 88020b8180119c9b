// main() of every test binary: runs a child process mode when asked, else the tests.
#include <gtest/gtest.h>

#include <cstdlib>

namespace tovrek::test::internal {
int RunChildIfAsked(int argc, char **argv);
}

int main(int argc, char **argv) {
    // What is drawn is drawn offscreen: tests never need a display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int childResult = tovrek::test::internal::RunChildIfAsked(argc, argv);
    if (childResult >= 0) {
        return childResult;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
