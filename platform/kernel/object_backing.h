// Backing store of kernel objects: name rules, the on-disk encoding of names, the namespace lock
// and the file whose shared flocks keep a named object alive. Private to platform/kernel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"

namespace tovrek::platform::kernel_detail {

enum class ObjectKind : uint32_t { Mutex = 1, Event = 2, Mapping = 3 };

// A name split into its namespace and the part after the prefix.
struct ObjectName {
    bool global = false;
    std::string object;
};

// Checks a name of the Windows form. ERROR_SUCCESS, or ERROR_INVALID_NAME for another backslash
// after the prefix, nothing after the prefix, or more than MAX_PATH characters.
DWORD ParseObjectName(const char *name, ObjectName *parsed);

// File name of an object in its namespace directory: bytes other than letters, digits, '_', '-'
// and a non-leading '.' are written %XX; a long result is cut and completed by a hash of the
// whole name (the header keeps the whole name, so a collision is detected, not shared).
std::string EncodeObjectName(const std::string &object);

// The memory and descriptors of one object as one handle (or view) of this process sees it.
// A named object's file carries a shared flock for as long as this lives; destroying the last
// holder anywhere removes the file. Thread-safe to share between threads once created.
class ObjectBacking {
public:
    ~ObjectBacking();
    ObjectBacking(const ObjectBacking &) = delete;
    ObjectBacking &operator=(const ObjectBacking &) = delete;

    ObjectKind Kind() const { return kind; }
    bool IsNamed() const { return dirFd.IsValid(); }
    // Mutex and event state; for a mapping, null (views map the bytes themselves).
    void *State() const { return state; }
    uint64_t MappingSize() const { return mappingSize; }
    // Descriptor and file offset of a mapping's bytes.
    int DataFd() const { return fd.Get(); }
    uint64_t DataOffset() const { return dataOffset; }

    // Mode 0666 for every local user instead of 0600 for the creator.
    DWORD GrantSharedAccess();
    void AbandonInForkedChild();

    struct Request {
        ObjectKind kind;
        const char *name;  // null or empty: unnamed, private to the process
        bool create;       // false: open an existing object only
        uint64_t stateSize;
        // Initialises the state of a new object, under the namespace lock: nobody sees the
        // object before it returns. For a mapping it is not called (the bytes start zeroed).
        std::function<void(void *state)> initialise;
    };
    struct Result {
        std::shared_ptr<ObjectBacking> backing;
        DWORD error = ERROR_SUCCESS;  // ERROR_ALREADY_EXISTS on success when it existed
    };
    static Result OpenOrCreate(const Request &request);

private:
    friend class NamespaceMemory;
    ObjectBacking() = default;
    static Result CreateUnnamed(const Request &request);
    static Result OpenOrCreateNamed(const Request &request);
    // Ends this process's hold on a named object; an event whose object lives on in other
    // processes is kept for a cheap reopen instead of being destroyed.
    static void Release(ObjectBacking *backing);

    ObjectKind kind = ObjectKind::Mutex;
    std::string dirPath;
    UniqueFd dirFd;
    UniqueFd fd;
    std::string fileName;
    void *region = nullptr;
    size_t regionLength = 0;
    void *state = nullptr;
    uint64_t mappingSize = 0;
    uint64_t dataOffset = 0;
};

}  // namespace tovrek::platform::kernel_detail

namespace tovrek::platform::kernel_detail {

// A handle object that stands on an ObjectBacking (mutexes, events, mappings).
class BackedObject {
public:
    virtual ~BackedObject() = default;
    virtual ObjectBacking &Backing() = 0;
};

}  // namespace tovrek::platform::kernel_detail
