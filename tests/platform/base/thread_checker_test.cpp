// The thread checker binds to its creator (or, detached, to the next thread that checks) and
// stops the process when a checked call comes from another thread.
#include "platform/base/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace tovrek::platform {
namespace {

bool OnOtherThread(const ThreadChecker &checker) {
    bool result = true;
    std::thread([&] { result = checker.CalledOnOwnerThread(); }).join();
    return result;
}

TEST(ThreadChecker, OwnerIsTheCreatorUntilDetachedThenTheNextThreadThatChecks) {
    ThreadChecker checker;
    EXPECT_TRUE(checker.CalledOnOwnerThread());
    EXPECT_FALSE(OnOtherThread(checker));

    checker.Detach();
    EXPECT_TRUE(OnOtherThread(checker)) << "a detached checker binds to the next caller";
    EXPECT_FALSE(checker.CalledOnOwnerThread()) << "and then refuses the creator";
}

struct OneThreadClass {
    TOVREK_THREAD_CHECKER(ownerThread);
    void Touch() { TOVREK_CHECK_THREAD(ownerThread); }
};

TEST(ThreadCheckerDeathTest, ACheckedCallOffTheOwnerThreadIsReportedAndStops) {
    if (!TOVREK_THREAD_CHECKS_ON) {
        GTEST_SKIP() << "thread checks are compiled out in this build (NDEBUG without "
                        "TOVREK_THREAD_CHECKS)";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OneThreadClass object;
    object.Touch();
    EXPECT_DEATH(std::thread([&] { object.Touch(); }).join(),
                 "thread check failed: Touch called off its owner's thread");
}

}  // namespace
}  // namespace tovrek::platform
