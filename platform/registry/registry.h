// The registry: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT (= HKLM
// "Software\\Classes"), one SQLite database per hive. Key and value names are case-insensitive
// and case-preserving; results are system error codes (LONG), as the Windows registry answers.
#pragma once

#include <memory>

#include "platform/base/thread_checker.h"
#include "platform/base/win_types.h"
#include "platform/kernel/kernel.h"

namespace tovrek::platform::win32 {

struct RegistryKey;  // opaque
using HKEY = RegistryKey *;
using PHKEY = HKEY *;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT \
    (reinterpret_cast<::tovrek::platform::win32::HKEY>(static_cast<uintptr_t>(0x80000000)))
#define HKEY_CURRENT_USER \
    (reinterpret_cast<::tovrek::platform::win32::HKEY>(static_cast<uintptr_t>(0x80000001)))
#define HKEY_LOCAL_MACHINE \
    (reinterpret_cast<::tovrek::platform::win32::HKEY>(static_cast<uintptr_t>(0x80000002)))

// The hive's file is there but is not a registry database (or is damaged).
constexpr DWORD ERROR_BADDB = 1009;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

LONG RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LONG RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                     REGSAM desired, LPSECURITY_ATTRIBUTES attributes, PHKEY result,
                     LPDWORD disposition);
LONG RegCloseKey(HKEY key);
// Fails (ERROR_ACCESS_DENIED) when the key has subkeys, as on the NT family.
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
// valueName null or "" is the key's default value. With data null, *dataSize receives the size.
// A buffer too small gives ERROR_MORE_DATA with the needed size in *dataSize.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize);
// Reads the default value of key\subKey as text (size in bytes including the NUL).
LONG RegQueryValueA(HKEY key, LPCSTR subKey, LPSTR data, LONG *dataSize);
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD dataSize);
// Sets the default value of key\subKey (created when missing) to a REG_SZ text.
LONG RegSetValueA(HKEY key, LPCSTR subKey, DWORD type, LPCSTR data, DWORD dataSize);
// Subkeys in case-insensitive lexicographic order of their names ("10" before "2").
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                   LPSTR className, LPDWORD classSize, FILETIME *lastWriteTime);
LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize);
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD dataSize);
// Deletes key\subKey with all its subkeys and values (subKey null or "": everything below key,
// the key itself stays).
LONG RegDeleteTreeA(HKEY key, LPCSTR subKey);

// Runs several value writes of one hive as one transaction (all or none land), so that a group
// of related values (the six key tables of the settings store) is stored atomically.
struct RegistryBatchState;

// Used on the thread that creates it: it holds the hive's lock, which only that thread may
// release, from its creation to Commit or its end.
class RegistryBatch {
public:
    explicit RegistryBatch(HKEY root);
    ~RegistryBatch();  // commits
    RegistryBatch(const RegistryBatch &) = delete;
    RegistryBatch &operator=(const RegistryBatch &) = delete;

    // Ends the batch now and answers whether its writes were stored; the destructor then does
    // nothing more.
    LONG Commit();
    // Drops every write of the batch when it ends (the outermost batch of nested ones decides).
    void Cancel();
    // True when the writes of the batch go into one transaction. When the transaction could
    // not begin (the hive cannot be opened or its write lock not taken in time) they land one
    // by one, which a caller that needs all-or-none must not accept.
    bool InTransaction() const;

private:
    std::unique_ptr<RegistryBatchState> state;
    TOVREK_THREAD_CHECKER(ownerThread);
};

}  // namespace tovrek::platform::win32
