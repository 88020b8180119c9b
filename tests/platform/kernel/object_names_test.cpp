// Names of kernel objects: validity, namespaces, kinds and the existing-object answers.
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

// Puts mutexes, events and file mappings through the same naming checks: malformed names, new
// against existing objects, names taken by another kind, and prefixes. Small wrappers give
// creating and opening one signature for each kind, and the kKinds table pairs them with a label,
// so the first three tests loop over the kinds instead of repeating themselves. The last two use
// single wrappers or the kernel functions directly. The closing handle counts expect zero, so a
// handle left open anywhere in such a test makes it fail.
class ObjectNames : public tovrek::test::IsolatedTest {};

using Creator = HANDLE (*)(const char *name);
using Opener = HANDLE (*)(const char *name);

HANDLE NewMutex(const char *name) { return CreateMutexA(nullptr, FALSE, name); }
HANDLE NewEvent(const char *name) { return CreateEventA(nullptr, TRUE, FALSE, name); }
// Only the name matters to these tests, but a mapping of size 0 is refused, so some size has to be
// given.
HANDLE NewMapping(const char *name) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name);
}
HANDLE ExistingMutex(const char *name) { return OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name); }
HANDLE ExistingEvent(const char *name) { return OpenEventA(EVENT_ALL_ACCESS, FALSE, name); }
HANDLE ExistingMapping(const char *name) {
    return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
}

// One kind of object; the label appears in failure messages and also makes the object names of one
// test differ by kind.
struct Kind {
    const char *label;
    Creator create;
    Opener open;
};
const std::vector<Kind> kKinds = {{"mutex", NewMutex, ExistingMutex},
                                  {"event", NewEvent, ExistingEvent},
                                  {"mapping", NewMapping, ExistingMapping}};

TEST_F(ObjectNames, MalformedNamesFailWithInvalidNameForEveryKind) {
    const std::string tooLong(MAX_PATH + 1, 'n');
    // Covers a prefix with nothing after it, a backslash beyond the prefix or without a known one,
    // and excess length. The limit includes the prefix: "Global\" adds 7 characters, so the last
    // name has MAX_PATH + 7, although MAX_PATH characters alone are accepted below.
    const std::vector<std::string> bad = {"Global\\", "Local\\", "Global\\a\\b", "a\\b",
                                          "\\lead", tooLong, "Global\\" + std::string(MAX_PATH, 'g')};
    for (const Kind &kind : kKinds) {
        for (const std::string &name : bad) {
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(kind.create(name.c_str()), nullptr) << kind.label << " " << name;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << kind.label << " " << name;
            EXPECT_EQ(kind.open(name.c_str()), nullptr) << kind.label << " " << name;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << kind.label << " " << name;
        }
    }
    // Exactly MAX_PATH characters is still a name.
    const std::string longest(MAX_PATH, 'm');
    HANDLE longestMutex = NewMutex(longest.c_str());
    ASSERT_NE(longestMutex, nullptr);
    EXPECT_TRUE(CloseHandle(longestMutex));
    // The refused calls must not have left handles behind either.
    EXPECT_EQ(OpenKernelHandleCount(), 0u);
}

TEST_F(ObjectNames, CreateReportsWhetherTheObjectExistedAndOpenFindsOnlyExistingOnes) {
    for (const Kind &kind : kKinds) {
        std::string name = std::string("Global\\Answers-") + kind.label;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(kind.open(name.c_str()), nullptr) << kind.label;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << kind.label;

        // Starts from a code that is neither of the expected answers, so ERROR_SUCCESS below
        // proves that a successful create sets the last error itself.
        SetLastError(ERROR_INVALID_FUNCTION);
        HANDLE first = kind.create(name.c_str());
        ASSERT_NE(first, nullptr) << kind.label;
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << kind.label;
        HANDLE second = kind.create(name.c_str());
        ASSERT_NE(second, nullptr) << kind.label;
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << kind.label;
        HANDLE third = kind.open(name.c_str());
        EXPECT_NE(third, nullptr) << kind.label;
        // Both handles lead to one object but are separate values, and each has to be closed
        // before the name is free again.
        EXPECT_NE(first, second);
        for (HANDLE h : {first, second, third}) {
            EXPECT_TRUE(CloseHandle(h));
        }
        EXPECT_EQ(kind.open(name.c_str()), nullptr) << kind.label << " outlived its handles";
    }
    EXPECT_EQ(OpenKernelHandleCount(), 0u);
}

TEST_F(ObjectNames, ANameHeldByAnotherKindFailsWithInvalidHandle) {
    for (const Kind &holder : kKinds) {
        HANDLE held = holder.create("Global\\Shared");
        ASSERT_NE(held, nullptr);
        for (const Kind &other : kKinds) {
            // The create function identifies the kind. The holder's own kind is left out because
            // it would simply join the existing object.
            if (other.create == holder.create) {
                continue;
            }
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(other.create("Global\\Shared"), nullptr) << holder.label << "/" << other.label;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << holder.label << "/" << other.label;
            EXPECT_EQ(other.open("Global\\Shared"), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
        // Frees the name, which the next kind in the outer loop needs to create its own object.
        CloseHandle(held);
    }
}

TEST_F(ObjectNames, PrefixesSelectNamespacesAndOddNamesStayDistinct) {
    HANDLE plain = NewEvent("Door");
    ASSERT_NE(plain, nullptr);
    // The handles stay open to the end of the test: an object closed early would vanish, and a
    // later create would then report a new object even if the two names met.
    HANDLE local = NewEvent("Local\\Door");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "plain and Local\\ share a namespace";
    HANDLE global = NewEvent("Global\\Door");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "Global\\ is another namespace";
    HANDLE otherCase = NewEvent("door");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "names are case-sensitive";

    // Characters a file name cannot hold, and names that only differ after a long common part,
    // must still name different objects.
    const std::string common(240, 'x');
    // Some pairs would meet under a careless encoding: "a/b" and "a%2Fb" if the slash were escaped
    // but the percent sign were not, and likewise "~" and "%7E". "." and ".." are directory
    // entries already, and the two long names differ only after 240 characters, so cutting them
    // there would merge them.
    const std::vector<std::string> odd = {"a/b",  "a%2Fb", "..",           ".",
                                          "sp ce", "%",    common + "one", common + "two",
                                          "~",    "%7E"};
    std::vector<HANDLE> handles;
    for (const std::string &name : odd) {
        handles.push_back(NewMutex(name.c_str()));
        ASSERT_NE(handles.back(), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << name << " met another name";
    }
    // Looked up while all of them are open, which shows that opening finds an odd name just as
    // creating placed it.
    for (const std::string &name : odd) {
        HANDLE again = ExistingMutex(name.c_str());
        EXPECT_NE(again, nullptr) << name;
        CloseHandle(again);
    }
    for (HANDLE h : handles) {
        CloseHandle(h);
    }
    for (HANDLE h : {plain, local, global, otherCase}) {
        CloseHandle(h);
    }
    EXPECT_EQ(OpenKernelHandleCount(), 0u);
}

TEST_F(ObjectNames, UnnamedObjectsArePrivateAndStaleHandlesFail) {
    HANDLE unnamed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(unnamed, nullptr);
    HANDLE emptyName = CreateMutexA(nullptr, FALSE, "");
    ASSERT_NE(emptyName, nullptr);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, ""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenKernelHandleCount(), 2u);
    EXPECT_TRUE(CloseHandle(unnamed));
    EXPECT_TRUE(CloseHandle(emptyName));
    EXPECT_FALSE(CloseHandle(unnamed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A closed handle's value is refused by other calls too, not only by a second CloseHandle.
    EXPECT_FALSE(SetEvent(unnamed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(OpenKernelHandleCount(), 0u);
}

}  // namespace
}  // namespace tovrek::platform
