// File mappings: bytes shared between processes, sizes, views and access.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

using tovrek::test::ChildProcess;

// Runs named and unnamed mappings through creation, views and closing, and checks contents and
// error codes on the way. The first test writes into a mapping and starts the AnswerInMapping
// child, which joins it by name, checks those bytes and replies in others; the parent reads the
// reply once the child has exited. Later tests cover how long a mapping lives, which requests are
// refused and that unnamed mappings stay apart. Parent and child share one layout: the parent's
// text from byte 0, the child's from byte 8, and a marker in the last byte, 136 - 1 = 135.
constexpr DWORD kTraySize = 136;

// Opens the mapping by creating it with another size, as a second program of the system does,
// checks what the parent wrote and answers in the bytes after it.
TOVREK_CHILD(AnswerInMapping) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        "Global\\Tray");
    // The last error tells joining from creating: without the parent's mapping this call could
    // succeed with a fresh object that nobody shares. Each failing step has its own exit code, so
    // the parent's failed check shows which one it was.
    if (mapping == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) {
        return 2;
    }
    // The mapping kept its creator's size: a view beyond it is refused.
    if (MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kTraySize + 1) != nullptr) {
        return 3;
    }
    // Length 0 maps from the offset to the end of the mapping, so index 135, written below, lies
    // inside the view.
    auto *bytes = static_cast<unsigned char *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (bytes == nullptr || std::memcmp(bytes, "parent", 6) != 0) {
        return 4;
    }
    std::memcpy(bytes + 8, "child", 5);
    bytes[kTraySize - 1] = 0x5A;
    UnmapViewOfFile(bytes);
    CloseHandle(mapping);
    return 0;
}

class FileMappings : public tovrek::test::IsolatedTest {};

TEST_F(FileMappings, BytesAreSharedBetweenProcessesAndTheCreatorsSizeStays) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        kTraySize, "Global\\Tray");
    ASSERT_NE(mapping, nullptr);
    auto *bytes = static_cast<unsigned char *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(bytes, nullptr);
    for (DWORD i = 0; i < kTraySize; ++i) {
        ASSERT_EQ(bytes[i], 0) << "a new mapping starts zeroed";
    }
    std::memcpy(bytes, "parent", 6);
    // Waiting for the exit puts the child's writes before the reads below; the parent's view stays
    // mapped and shows them without being mapped again.
    EXPECT_EQ(ChildProcess::Start("AnswerInMapping").Wait(), 0);
    EXPECT_EQ(std::memcmp(bytes + 8, "child", 5), 0);
    EXPECT_EQ(bytes[kTraySize - 1], 0x5A);
    EXPECT_TRUE(UnmapViewOfFile(bytes));
    EXPECT_TRUE(CloseHandle(mapping));
}

TEST_F(FileMappings, AViewKeepsTheMappingAliveAfterItsHandleCloses) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1440040,
                                        "Global\\Buffer");
    ASSERT_NE(mapping, nullptr);
    // A view at an offset inside the mapping, then one of the whole.
    auto *tail = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 1440000, 40));
    // 1440000 is no multiple of 4096 (351 * 4096 = 1437696), so this view starts in the middle of
    // a 4 KiB page. Its 40 bytes end exactly at the mapping's size, 1440040.
    ASSERT_NE(tail, nullptr);
    std::strcpy(tail, "end");
    ASSERT_TRUE(CloseHandle(mapping));
    // The count covers handles alone: the view still exists here.
    EXPECT_EQ(OpenKernelHandleCount(), 0u);

    HANDLE again = OpenFileMappingA(FILE_MAP_READ, FALSE, "Global\\Buffer");
    ASSERT_NE(again, nullptr) << "the view should keep the object";
    auto *whole = static_cast<const char *>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(whole, nullptr);
    EXPECT_STREQ(whole + 1440000, "end");
    EXPECT_TRUE(UnmapViewOfFile(tail + 2)) << "any address inside a view names it";
    EXPECT_TRUE(UnmapViewOfFile(whole));
    EXPECT_FALSE(UnmapViewOfFile(whole));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    CloseHandle(again);
    // Both views and the second handle are gone, so nothing keeps the object and its name no
    // longer opens.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "Global\\Buffer"), nullptr);
}

TEST_F(FileMappings, RefusedRequests) {
    struct Case {
        const char *what;
        HANDLE file;
        DWORD protect;
        DWORD sizeLow;
        DWORD error;
    };
    // Each case spoils one argument and keeps the others valid, so the error can be traced to that
    // argument.
    for (const Case &c : {Case{"size 0", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0,
                               ERROR_INVALID_PARAMETER},
                          Case{"protection", INVALID_HANDLE_VALUE, 0x40, 64, ERROR_INVALID_PARAMETER},
                          Case{"bad file handle", reinterpret_cast<HANDLE>(0x7777), PAGE_READWRITE,
                               64, ERROR_INVALID_HANDLE}}) {
        // Reset for each case, because the first two expect the same code and a leftover from one
        // could pass for the other's.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateFileMappingA(c.file, nullptr, c.protect, 0, c.sizeLow, "Global\\Refused"),
                  nullptr)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    HANDLE readOnly = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 64, nullptr);
    ASSERT_NE(readOnly, nullptr);
    // The protection given at creation bounds every view, even for the process that made the
    // mapping.
    EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_READ, 0, 64, 0), nullptr) << "offset at the end";
    // Offset 0 with length 64 reaches exactly the end and is accepted, while offset 64 above
    // leaves no byte to map.
    void *view = MapViewOfFile(readOnly, FILE_MAP_READ, 0, 0, 64);
    EXPECT_NE(view, nullptr);
    UnmapViewOfFile(view);
    CloseHandle(readOnly);
}

TEST_F(FileMappings, UnnamedMappingsAreSeparate) {
    HANDLE first = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, nullptr);
    HANDLE second = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto *a = static_cast<char *>(MapViewOfFile(first, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto *a2 = static_cast<char *>(MapViewOfFile(first, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto *b = static_cast<char *>(MapViewOfFile(second, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(a != nullptr && a2 != nullptr && b != nullptr);
    a[3] = 'x';
    EXPECT_EQ(a2[3], 'x') << "two views of one mapping share bytes";
    // New mappings start zeroed, so 0 here means the write through the first mapping did not reach
    // the second.
    EXPECT_EQ(b[3], 0);
    for (void *view : {static_cast<void *>(a), static_cast<void *>(a2), static_cast<void *>(b)}) {
        UnmapViewOfFile(view);
    }
    CloseHandle(first);
    CloseHandle(second);
}

}  // namespace
}  // namespace tovrek::platform
