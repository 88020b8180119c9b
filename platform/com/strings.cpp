// Task memory, BSTR strings and the UTF-16 text form of GUIDs.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com/com_base.h"

namespace tovrek::platform::win32 {

namespace {

// Frees of BSTRs and task memory may come from another copy of this layer in the process (a
// loaded module links its own), so both go straight to the C library's heap.
constexpr size_t kBstrPrefix = sizeof(uint32_t);

// Counts code units, not characters, so a surrogate pair counts as 2. The text must not be null.
size_t UnitsOf(LPCOLESTR text) {
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace

// malloc(0) may return null, so one byte is asked for instead and null can only mean that memory
// ran out.
LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

// A size of 0 keeps a one-byte block, where a plain realloc to 0 might free it. On failure the old
// block stays valid and still belongs to the caller.
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes) {
    return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void CoTaskMemFree(LPVOID block) { std::free(block); }

// Lays out the byte count, the units and a terminator in one block and returns a pointer to the
// units. With two-byte units, "ab" takes 4 + 4 + 2 = 10 bytes and its prefix holds 4.
BSTR SysAllocStringLen(LPCOLESTR text, UINT length) {
    // Keeps prefix, text and terminator together within 32 bits, so neither the stored count nor
    // the malloc size can wrap.
    if (length > (std::numeric_limits<uint32_t>::max() - kBstrPrefix) / sizeof(OLECHAR) - 1) {
        return nullptr;
    }
    const size_t bytes = size_t{length} * sizeof(OLECHAR);
    auto *block = static_cast<unsigned char *>(std::malloc(kBstrPrefix + bytes + sizeof(OLECHAR)));
    if (block == nullptr) {
        return nullptr;
    }
    const uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, kBstrPrefix);
    auto *units = reinterpret_cast<OLECHAR *>(block + kBstrPrefix);
    if (text != nullptr) {
        std::memcpy(units, text, bytes);
    } else {
        // Null text gives a zeroed string of the asked length for the caller to fill, as
        // SysAllocStringFromAnsi does.
        std::memset(units, 0, bytes);
    }
    units[length] = 0;
    return units;
}

BSTR SysAllocString(LPCOLESTR text) {
    if (text == nullptr) {
        return nullptr;
    }
    return SysAllocStringLen(text, static_cast<UINT>(UnitsOf(text)));
}

void SysFreeString(BSTR text) {
    if (text != nullptr) {
        // The heap block starts at the prefix, so this takes only pointers that the allocators
        // above returned.
        std::free(reinterpret_cast<unsigned char *>(text) - kBstrPrefix);
    }
}

// Reads the stored count instead of searching for a terminator, so embedded NULs are included. A
// null BSTR counts as empty.
UINT SysStringByteLen(BSTR text) {
    if (text == nullptr) {
        return 0;
    }
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<unsigned char *>(text) - kBstrPrefix, kBstrPrefix);
    return prefix;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

BSTR SysAllocStringFromAnsi(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(text);
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    if (result != nullptr) {
        for (size_t i = 0; i < length; ++i) {
            // The cast prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
            result[i] = static_cast<unsigned char>(text[i]);
        }
    }
    return result;
}

std::string AnsiFromOleString(LPCOLESTR text, size_t length) {
    std::string result;
    if (text == nullptr) {
        return result;
    }
    result.reserve(length);
    // Stops at the length or at the first NUL, whichever comes first. Only the low byte of a unit
    // is kept, which reverses SysAllocStringFromAnsi exactly.
    for (size_t i = 0; i < length && text[i] != 0; ++i) {
        result.push_back(static_cast<char>(text[i] & 0xFF));
    }
    return result;
}

std::string AnsiFromBstr(BSTR text) { return AnsiFromOleString(text, SysStringLen(text)); }

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size) {
    const std::string text = GuidToString(guid);
    // The size counts units including the terminator. A buffer that is too small is left untouched
    // and answered with 0.
    if (buffer == nullptr || size < static_cast<int>(text.size()) + 1) {
        return 0;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        buffer[i] = static_cast<OLECHAR>(text[i]);
    }
    buffer[text.size()] = 0;
    return static_cast<int>(text.size()) + 1;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID *clsid) {
    if (text == nullptr || clsid == nullptr) {
        return E_INVALIDARG;
    }
    std::string narrow;
    for (size_t i = 0; text[i] != 0 && i < 64; ++i) {
        // Refused before narrowing, which would otherwise turn 0x0141 into 0x41, the letter A.
        if (text[i] > 0x7F) {
            return CO_E_CLASSSTRING;
        }
        narrow.push_back(static_cast<char>(text[i]));
    }
    return GuidFromString(narrow, clsid) ? S_OK : CO_E_CLASSSTRING;
}

}  // namespace tovrek::platform::win32
