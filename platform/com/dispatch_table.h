// IDispatch answered from a table of methods: names to DISPIDs, and Invoke with DISPATCH_METHOD
// that checks and converts the arguments before it calls the method.
#pragma once

#include <vector>

#include "platform/com/com_base.h"

namespace tovrek::platform {

// One method of a dual interface.
struct DispatchMethod {
    const char *name;  // compared without regard to letter case
    DISPID id;
    // The [in] parameters in declaration order: their types and names. VT_I4 arguments are
    // converted with VariantChangeType; VT_LPSTR accepts VT_LPSTR as is and VT_BSTR narrowed to
    // the low byte of each unit.
    std::vector<VARTYPE> parameterTypes;
    std::vector<const char *> parameterNames;
    // Type of the [out, retval] parameter, VT_EMPTY when the method has none.
    VARTYPE resultType;
    // Calls the method on object. arguments holds the converted [in] arguments in declaration
    // order; result (never null) receives the [out, retval] value for the caller.
    HRESULT (*call)(void *object, VARIANT *arguments, VARIANT *result);
    // What the method's type information says of it ("method Edit"); null for none.
    const char *helpString = nullptr;
};

// True when the UTF-16 name and the 8-bit name are equal without regard to ASCII letter case,
// the rule automation applies to member and parameter names.
bool NameEqualsIgnoringCase(LPCOLESTR wide, const char *name);

class DispatchTable {
public:
    explicit DispatchTable(std::vector<DispatchMethod> methods);

    // The first name is a method, the following ones its parameters (DISPIDs 0, 1, ... in
    // declaration order). Unknown names get DISPID_UNKNOWN and the call answers
    // DISP_E_UNKNOWNNAME.
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT nameCount, DISPID *ids) const;

    // Positional arguments only (named ones answer DISP_E_NONAMEDARGS). A wrong count answers
    // DISP_E_BADPARAMCOUNT; an argument that does not convert answers DISP_E_TYPEMISMATCH with
    // its position in the caller's array in *argumentError.
    HRESULT Invoke(void *object, DISPID member, REFIID riid, WORD flags, DISPPARAMS *params,
                   VARIANT *result, UINT *argumentError) const;

    const std::vector<DispatchMethod> &Methods() const { return methods; }

private:
    std::vector<DispatchMethod> methods;
};

}  // namespace tovrek::platform
