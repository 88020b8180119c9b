// IDispatch from a method table.
#include "platform/com/dispatch_table.h"

#include <string>

namespace tovrek::platform {

// Walks both strings in step and folds only A to Z, so the locale plays no part. A null on either
// side matches nothing, not even another null.
bool NameEqualsIgnoringCase(LPCOLESTR wide, const char *name) {
    if (wide == nullptr || name == nullptr) {
        return false;
    }
    size_t i = 0;
    for (; wide[i] != 0 && name[i] != '\0'; ++i) {
        OLECHAR a = wide[i];
        unsigned char b = static_cast<unsigned char>(name[i]);
        // Without this test a unit such as 0xE9 would equal a name byte of 0xE9, whatever
        // character that byte stands for.
        if (a > 0x7F) {
            return false;
        }
        if (a >= 'A' && a <= 'Z') {
            a = static_cast<OLECHAR>(a - 'A' + 'a');
        }
        if (b >= 'A' && b <= 'Z') {
            b = static_cast<unsigned char>(b - 'A' + 'a');
        }
        if (a != b) {
            return false;
        }
    }
    // The loop stops as soon as either string ends, so both must end here: "Edit" against "Edits"
    // stops at index 4 with an 's' left over and fails.
    return wide[i] == 0 && name[i] == '\0';
}

DispatchTable::DispatchTable(std::vector<DispatchMethod> table) : methods(std::move(table)) {}

HRESULT DispatchTable::GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT nameCount,
                                     DISPID *ids) const {
    if (riid != IID_NULL) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    if (names == nullptr || ids == nullptr || nameCount == 0) {
        return E_INVALIDARG;
    }
    // Filled before the lookup, so an unknown method leaves the whole array at DISPID_UNKNOWN; the
    // parameter loop also reads this value to detect a miss.
    for (UINT i = 0; i < nameCount; ++i) {
        ids[i] = DISPID_UNKNOWN;
    }
    const DispatchMethod *found = nullptr;
    for (const DispatchMethod &method : methods) {
        if (NameEqualsIgnoringCase(names[0], method.name)) {
            found = &method;
            break;
        }
    }
    if (found == nullptr) {
        return DISP_E_UNKNOWNNAME;
    }
    ids[0] = found->id;
    HRESULT hr = S_OK;
    // A miss does not end the loop: later names still get their ids, and only the returned code
    // tells that one was unknown.
    for (UINT i = 1; i < nameCount; ++i) {
        for (size_t p = 0; p < found->parameterNames.size(); ++p) {
            if (NameEqualsIgnoringCase(names[i], found->parameterNames[p])) {
                ids[i] = static_cast<DISPID>(p);
            }
        }
        if (ids[i] == DISPID_UNKNOWN) {
            hr = DISP_E_UNKNOWNNAME;
        }
    }
    return hr;
}

HRESULT DispatchTable::Invoke(void *object, DISPID member, REFIID riid, WORD flags,
                              DISPPARAMS *params, VARIANT *result, UINT *argumentError) const {
    if (riid != IID_NULL) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    const DispatchMethod *method = nullptr;
    for (const DispatchMethod &candidate : methods) {
        if (candidate.id == member) {
            method = &candidate;
            break;
        }
    }
    if (method == nullptr || (flags & DISPATCH_METHOD) == 0) {
        return DISP_E_MEMBERNOTFOUND;
    }
    if (params == nullptr || (params->cArgs > 0 && params->rgvarg == nullptr)) {
        return E_INVALIDARG;
    }
    if (params->cNamedArgs > 0) {
        return DISP_E_NONAMEDARGS;
    }
    const size_t count = method->parameterTypes.size();
    if (params->cArgs != count) {
        return DISP_E_BADPARAMCOUNT;
    }

    std::vector<VARIANT> arguments(count);
    // Sized once and never grown, because arguments keeps raw pointers into these strings until
    // the call returns.
    std::vector<std::string> narrowed(count);
    HRESULT hr = S_OK;
    size_t converted = 0;
    for (; converted < count; ++converted) {
        // Automation passes arguments last to first. With three parameters, the first declared one
        // (converted 0) is read from rgvarg[2] and the last from rgvarg[0]; this index is also
        // what argumentError reports.
        const UINT position = static_cast<UINT>(count - 1 - converted);
        const VARIANT &given = params->rgvarg[position];
        VARIANT &argument = arguments[converted];
        VariantInit(&argument);
        const VARTYPE wanted = method->parameterTypes[converted];
        if (wanted == VT_LPSTR) {
            if (given.vt == VT_LPSTR) {
                // A shallow copy: the text still belongs to the caller, so the cleanup below must
                // not free it.
                argument = given;
                continue;
            }
            if (given.vt == VT_BSTR || (given.vt == (VT_BSTR | VT_BYREF) && given.pbstrVal)) {
                narrowed[converted] = AnsiFromBstr(given.vt == VT_BSTR ? given.bstrVal
                                                                       : *given.pbstrVal);
                argument.vt = VT_LPSTR;
                argument.pszVal = narrowed[converted].data();
                continue;
            }
            hr = DISP_E_TYPEMISMATCH;
        } else if (FAILED(VariantChangeType(&argument, &given, 0, wanted))) {
            hr = DISP_E_TYPEMISMATCH;
        }
        if (FAILED(hr)) {
            if (argumentError != nullptr) {
                *argumentError = position;
            }
            break;
        }
    }

    if (SUCCEEDED(hr)) {
        VARIANT value;
        VariantInit(&value);
        hr = method->call(object, arguments.data(), &value);
        // The caller's result is initialised, not cleared, so anything it held before is not
        // released. On success ownership moves to the caller, and resetting value keeps the
        // VariantClear below from freeing what was handed over. On failure the caller gets an
        // empty variant.
        if (result != nullptr) {
            VariantInit(result);
            if (SUCCEEDED(hr)) {
                *result = value;
                VariantInit(&value);
            }
        }
        VariantClear(&value);
    }
    // converted stops at the argument that failed, so just the completed ones are cleared.
    // VT_LPSTR entries borrow from the caller or from narrowed and own nothing here.
    for (size_t i = 0; i < converted && i < count; ++i) {
        if (arguments[i].vt != VT_LPSTR) {
            VariantClear(&arguments[i]);
        }
    }
    return hr;
}

}  // namespace tovrek::platform
