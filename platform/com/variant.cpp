// VARIANT ownership and the conversions that automation callers rely on for simple arguments.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/com/com_base.h"

namespace tovrek::platform::win32 {

namespace {

// A source value brought to one of three common forms.
struct Scalar {
    // Selects which of s, u and r holds the value; the other two keep their defaults and must not
    // be read.
    enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
    LONGLONG s = 0;
    ULONGLONG u = 0;
    double r = 0;
};

// VariantClear uses this to recognise types that own nothing, so a value of such a type can be
// reset without releasing anything. A type added here must not hold a pointer that needs freeing.
bool IsKnownScalarType(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
    case VT_BOOL: case VT_R4: case VT_R8: case VT_ERROR:
        return true;
    default:
        return false;
    }
}

// Reports through isText whether the variant holds text at all, since an empty result is also
// valid text. A null BSTR reads as an empty string, and lengths come from SysStringLen, so
// embedded zero characters survive.
std::u16string TextOf(const VARIANT &v, bool *isText) {
    *isText = true;
    if (v.vt == VT_BSTR) {
        return std::u16string(v.bstrVal != nullptr ? v.bstrVal : u"", SysStringLen(v.bstrVal));
    }
    if (v.vt == (VT_BSTR | VT_BYREF) && v.pbstrVal != nullptr) {
        BSTR s = *v.pbstrVal;
        return std::u16string(s != nullptr ? s : u"", SysStringLen(s));
    }
    if (v.vt == VT_LPSTR) {
        std::u16string out;
        for (const char *p = v.pszVal; p != nullptr && *p != '\0'; ++p) {
            // The cast through unsigned char keeps bytes above 0x7F from being sign-extended where
            // char is signed: 0xE9 becomes U+00E9, not U+FFE9.
            out.push_back(static_cast<unsigned char>(*p));
        }
        return out;
    }
    *isText = false;
    return {};
}

// Tries a whole-string integer first and falls back to a real, so "42" keeps full 64-bit precision
// while "1.5" becomes a real. Blank text and text with a character outside ASCII are type
// mismatches.
HRESULT ParseText(const std::u16string &text, Scalar *out) {
    std::string narrow;
    for (char16_t c : text) {
        if (c > 0x7F) {
            return DISP_E_TYPEMISMATCH;
        }
        narrow.push_back(static_cast<char>(c));
    }
    size_t first = narrow.find_first_not_of(" \t");
    size_t last = narrow.find_last_not_of(" \t");
    if (first == std::string::npos) {
        return DISP_E_TYPEMISMATCH;
    }
    narrow = narrow.substr(first, last - first + 1);
    const char *begin = narrow.c_str();
    char *end = nullptr;
    // strtoll and strtod set errno on a range error but never reset it, so it has to be cleared
    // before each call for the test that follows to mean anything.
    errno = 0;
    long long integer = std::strtoll(begin, &end, 10);
    // Both conditions matter: "12abc" stops at 'a', and "9223372036854775808" is consumed whole
    // but sets ERANGE. Each goes on to strtod, which rejects the first and reads the second as a
    // real.
    if (*end == '\0' && errno == 0) {
        out->kind = Scalar::kSigned;
        out->s = integer;
        return S_OK;
    }
    errno = 0;
    double real = std::strtod(begin, &end);
    if (*end == '\0' && errno == 0 && std::isfinite(real)) {
        out->kind = Scalar::kReal;
        out->r = real;
        return S_OK;
    }
    // "1e400" ends here with ERANGE and is an overflow. "abc" leaves unread characters and "inf"
    // is not finite, so both are mismatches.
    return errno == ERANGE ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
}

// Brings a direct or by-reference variant to a Scalar. Cases that break are signed and get their
// kind after the switch; the others set it themselves and return.
HRESULT ReadScalar(const VARIANT &v, Scalar *out) {
    const bool byRef = (v.vt & VT_BYREF) != 0;
    const VARTYPE vt = v.vt & VT_TYPEMASK;
    if (byRef && v.byref == nullptr) {
        return E_POINTER;
    }
    // The type of the direct member also names the pointee type, so each case below serves both
    // forms: for VT_I2 with VT_BYREF, byref is read as a pointer to the type of iVal.
    auto read = [&](auto direct) {
        using T = decltype(direct);
        return byRef ? *static_cast<const T *>(v.byref) : direct;
    };
    switch (vt) {
    case VT_EMPTY: out->kind = Scalar::kSigned; out->s = 0; return S_OK;
    case VT_I1: out->s = read(v.cVal); break;
    case VT_I2: out->s = read(v.iVal); break;
    case VT_I4: out->s = read(v.lVal); break;
    case VT_ERROR: out->s = read(v.scode); break;
    case VT_INT: out->s = read(v.intVal); break;
    case VT_I8: out->s = read(v.llVal); break;
    // Any nonzero boolean is normalised to -1, the numeric value of VARIANT_TRUE, so a stored 1
    // and a stored -1 convert alike.
    case VT_BOOL: out->s = read(v.boolVal) != 0 ? -1 : 0; break;
    case VT_UI1: out->kind = Scalar::kUnsigned; out->u = read(v.bVal); return S_OK;
    case VT_UI2: out->kind = Scalar::kUnsigned; out->u = read(v.uiVal); return S_OK;
    case VT_UI4: out->kind = Scalar::kUnsigned; out->u = read(v.ulVal); return S_OK;
    case VT_UINT: out->kind = Scalar::kUnsigned; out->u = read(v.uintVal); return S_OK;
    case VT_UI8: out->kind = Scalar::kUnsigned; out->u = read(v.ullVal); return S_OK;
    case VT_R4: out->kind = Scalar::kReal; out->r = read(v.fltVal); return S_OK;
    case VT_R8: out->kind = Scalar::kReal; out->r = read(v.dblVal); return S_OK;
    default: {
        // Text is recognised by the full vt, so a by-reference BSTR is parsed too, while types
        // that are neither scalar nor text, such as VT_NULL, end as DISP_E_BADVARTYPE.
        bool isText = false;
        std::u16string text = TextOf(v, &isText);
        return isText ? ParseText(text, out) : DISP_E_BADVARTYPE;
    }
    }
    out->kind = Scalar::kSigned;
    return S_OK;
}

// The value as a signed integer within [low, high]; reals round half to even, as the system's
// conversions do.
template <typename T>
HRESULT ToInteger(const Scalar &value, T *out) {
    using Limits = std::numeric_limits<T>;
    if (value.kind == Scalar::kReal) {
        double rounded = std::nearbyint(value.r);
        // The range is tested after rounding: for a 16-bit target 32767.4 becomes 32767 and fits,
        // while 32767.5 becomes 32768 and overflows. Writing the test as a negated "in range" also
        // rejects NaN, for which every comparison is false.
        if (!(rounded >= static_cast<double>(Limits::min()) &&
              rounded <= static_cast<double>(Limits::max()))) {
            return DISP_E_OVERFLOW;
        }
        *out = static_cast<T>(rounded);
        return S_OK;
    }
    if (value.kind == Scalar::kUnsigned) {
        if (value.u > static_cast<ULONGLONG>(Limits::max())) {
            return DISP_E_OVERFLOW;
        }
        *out = static_cast<T>(value.u);
        return S_OK;
    }
    if constexpr (Limits::is_signed) {
        if (value.s < static_cast<LONGLONG>(Limits::min()) ||
            value.s > static_cast<LONGLONG>(Limits::max())) {
            return DISP_E_OVERFLOW;
        }
    } else {
        // The sign is tested before the cast because -1 as ULONGLONG is 18446744073709551615,
        // which would pass the limit of a 64-bit unsigned target.
        if (value.s < 0 || static_cast<ULONGLONG>(value.s) > Limits::max()) {
            return DISP_E_OVERFLOW;
        }
    }
    *out = static_cast<T>(value.s);
    return S_OK;
}

// Integers beyond 2^53 in magnitude may lose their low digits here: 9007199254740993 becomes
// 9007199254740992.
double ToReal(const Scalar &value) {
    switch (value.kind) {
    case Scalar::kReal: return value.r;
    case Scalar::kUnsigned: return static_cast<double>(value.u);
    default: return static_cast<double>(value.s);
    }
}

BSTR TextFromScalar(const Scalar &value) {
    std::string text;
    switch (value.kind) {
    case Scalar::kSigned: text = std::to_string(value.s); break;
    case Scalar::kUnsigned: text = std::to_string(value.u); break;
    case Scalar::kReal: {
        char buffer[64];
        // Fifteen significant digits hide binary rounding noise, so 0.1 + 0.2 prints as "0.3"; the
        // price is that the text may not read back as the identical double.
        std::snprintf(buffer, sizeof buffer, "%.15g", value.r);
        text = buffer;
        break;
    }
    }
    return SysAllocStringFromAnsi(text.c_str());
}

// Builds the result in out, which is initialised first and gets its vt only on success. After a
// failure it is therefore still VT_EMPTY, and clearing it releases nothing.
HRESULT Convert(const VARIANT &source, VARTYPE type, VARIANT *out) {
    VariantInit(out);
    if (type == VT_BSTR) {
        bool isText = false;
        std::u16string text = TextOf(source, &isText);
        // Text going to VT_BSTR is copied as it stands, without parsing, so strings that are not
        // numbers pass through too.
        if (isText) {
            out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        } else {
            Scalar value;
            HRESULT hr = ReadScalar(source, &value);
            if (FAILED(hr)) {
                return hr;
            }
            out->bstrVal = TextFromScalar(value);
        }
        if (out->bstrVal == nullptr) {
            return E_OUTOFMEMORY;
        }
        out->vt = VT_BSTR;
        return S_OK;
    }
    Scalar value;
    HRESULT hr = ReadScalar(source, &value);
    if (FAILED(hr)) {
        return hr;
    }
    switch (type) {
    case VT_I1: hr = ToInteger(value, &out->cVal); break;
    case VT_I2: hr = ToInteger(value, &out->iVal); break;
    case VT_I4: hr = ToInteger(value, &out->lVal); break;
    case VT_INT: hr = ToInteger(value, &out->intVal); break;
    case VT_I8: hr = ToInteger(value, &out->llVal); break;
    case VT_UI1: hr = ToInteger(value, &out->bVal); break;
    case VT_UI2: hr = ToInteger(value, &out->uiVal); break;
    case VT_UI4: hr = ToInteger(value, &out->ulVal); break;
    case VT_UINT: hr = ToInteger(value, &out->uintVal); break;
    case VT_UI8: hr = ToInteger(value, &out->ullVal); break;
    case VT_BOOL: out->boolVal = ToReal(value) != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_R8: out->dblVal = ToReal(value); break;
    case VT_R4: {
        double real = ToReal(value);
        // The magnitude is checked before narrowing, so 1e39 is reported as an overflow instead of
        // being cast out of float's range.
        if (std::fabs(real) > std::numeric_limits<float>::max()) {
            return DISP_E_OVERFLOW;
        }
        out->fltVal = static_cast<float>(real);
        break;
    }
    default: return DISP_E_BADVARTYPE;
    }
    if (SUCCEEDED(hr)) {
        out->vt = type;
    }
    return hr;
}

}  // namespace

// Overwrites whatever was there without releasing it, so a variant that already owns a string or
// an object must go through VariantClear instead.
void VariantInit(VARIANT *value) {
    if (value != nullptr) {
        std::memset(value, 0, sizeof *value);
        value->vt = VT_EMPTY;
    }
}

HRESULT VariantClear(VARIANT *value) {
    if (value == nullptr) {
        return E_INVALIDARG;
    }
    // A by-reference variant only borrows what it points to, so it is reset without freeing or
    // releasing the target.
    if ((value->vt & VT_BYREF) == 0) {
        switch (value->vt) {
        case VT_BSTR: SysFreeString(value->bstrVal); break;
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown *held = value->vt == VT_UNKNOWN ? value->punkVal
                                                     : static_cast<IUnknown *>(value->pdispVal);
            if (held != nullptr) {
                held->Release();
            }
            break;
        }
        default:
            // VT_LPSTR is accepted but its characters are not freed; they stay with whoever
            // allocated them. An unrecognised type is refused with the variant left unchanged.
            if (!IsKnownScalarType(value->vt) && value->vt != VT_NULL &&
                value->vt != VT_LPSTR && value->vt != VT_DATE) {
                return DISP_E_BADVARTYPE;
            }
        }
    }
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT *destination, const VARIANT *source) {
    if (destination == nullptr || source == nullptr) {
        return E_INVALIDARG;
    }
    if (destination == source) {
        return S_OK;
    }
    // Starts as a bitwise copy, which is enough for plain values and by-reference pointers.
    // Strings are then duplicated and interfaces get an extra reference, so that both variants can
    // be cleared independently.
    VARIANT copy = *source;
    if ((source->vt & VT_BYREF) == 0) {
        if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
            copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
            if (copy.bstrVal == nullptr) {
                return E_OUTOFMEMORY;
            }
        } else if (source->vt == VT_UNKNOWN && source->punkVal != nullptr) {
            source->punkVal->AddRef();
        } else if (source->vt == VT_DISPATCH && source->pdispVal != nullptr) {
            source->pdispVal->AddRef();
        }
    }
    // The destination is cleared only once the copy owns its contents, so a failed allocation
    // leaves it intact, and releasing its old object cannot take the copied value away.
    HRESULT hr = VariantClear(destination);
    if (FAILED(hr)) {
        // Gives back the string or reference acquired above, since the copy never reaches the
        // destination.
        VariantClear(&copy);
        return hr;
    }
    *destination = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT *destination, const VARIANT *source, USHORT, VARTYPE type) {
    if (destination == nullptr || source == nullptr) {
        return E_INVALIDARG;
    }
    if (source->vt == type) {
        return VariantCopy(destination, source);
    }
    // Converting into a local first allows source and destination to be the same variant: the
    // source is fully read before the destination is cleared, and a failed conversion leaves the
    // destination as it was.
    VARIANT converted;
    HRESULT hr = Convert(*source, type, &converted);
    if (FAILED(hr)) {
        VariantClear(&converted);
        return hr;
    }
    hr = VariantClear(destination);
    if (FAILED(hr)) {
        VariantClear(&converted);
        return hr;
    }
    *destination = converted;
    return S_OK;
}

}  // namespace tovrek::platform::win32
