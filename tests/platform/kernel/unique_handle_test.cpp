// The handle owner closes what it holds exactly once, whoever holds it last.
#include "platform/kernel/unique_handle.h"

#include <gtest/gtest.h>

#include <utility>

#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

class UniqueHandleTest : public tovrek::test::IsolatedTest {};

// SetEvent fails on a closed handle, which makes it a liveness probe for event handles. The system
// may hand a closed value out again, so probe before another handle is created, or a closed one
// can look open.
bool IsOpen(HANDLE handle) {
    return SetEvent(handle) != FALSE;
}

TEST_F(UniqueHandleTest, TheLastOwnerClosesOnceAndReleaseGivesTheHandleAway) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    {
        UniqueHandle owner(first);
        UniqueHandle moved(std::move(owner));
        // The move must empty its source: were both owners to keep first, it would be closed
        // twice.
        EXPECT_FALSE(owner.IsValid());
        EXPECT_EQ(moved.Get(), first);
        UniqueHandle assigned(second);
        assigned = std::move(moved);  // closes second, takes first
        EXPECT_FALSE(IsOpen(second));
        EXPECT_TRUE(IsOpen(first));
    }
    EXPECT_FALSE(IsOpen(first));

    HANDLE kept = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        UniqueHandle owner(kept);
        // Release returns the handle without closing it, so the end of the scope leaves kept open
        // and the test has to close it.
        EXPECT_EQ(owner.Release(), kept);
    }
    EXPECT_TRUE(IsOpen(kept));
    EXPECT_TRUE(CloseHandle(kept));
}

TEST_F(UniqueHandleTest, OutClosesTheHandleHeldAndNoneIsNeverClosed) {
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    UniqueHandle owner(held);
    // Out closes the held handle and returns the address of the now empty slot, so a create
    // function can write its result straight into the owner.
    HANDLE *out = owner.Out();
    EXPECT_FALSE(IsOpen(held));
    EXPECT_EQ(*out, nullptr);
    *out = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(IsOpen(owner.Get()));

    // A failed create leaves INVALID_HANDLE_VALUE for files: nothing to close.
    UniqueHandle invalid(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(invalid.IsValid());
    invalid.Reset();
    EXPECT_EQ(invalid.Get(), nullptr);
}

TEST_F(UniqueHandleTest, CloseReportsTheResultAndLeavesNothingHeld) {
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    UniqueHandle owner(held);
    EXPECT_TRUE(owner.Close());
    EXPECT_FALSE(owner.IsValid());
    EXPECT_FALSE(IsOpen(held));

    // A handle closed behind the owner's back, and an owner holding nothing: both fail.
    HANDLE stolen = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    UniqueHandle robbed(stolen);
    ASSERT_TRUE(CloseHandle(stolen));
    // Clearing the last error first proves that the code read below was set by Close and is not
    // left from an earlier call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(robbed.Close());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(robbed.IsValid());
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(UniqueHandle().Close());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace tovrek::platform
