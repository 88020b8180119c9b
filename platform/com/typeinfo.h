// Type libraries built from a description in code: ITypeLib and ITypeInfo for dual interfaces
// and their creatable classes, the IDispatch face of an object answered through its type
// information, and the registration keys of the same library.
#pragma once

#include <string>
#include <vector>

#include "platform/com/com_base.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/registration.h"

namespace tovrek::platform {

// A dual interface derived from IDispatch. The methods are listed in vtable order: the first
// is slot 7, after IUnknown's three and IDispatch's four.
struct InterfaceDescription {
    IID iid;
    std::string name;        // "IFoo"
    std::string helpString;  // "IFoo Interface"
    std::vector<DispatchMethod> methods;
};

// A creatable class and the interface it offers by default.
struct ClassDescription {
    CLSID clsid;
    std::string name;        // "Foo"
    std::string helpString;  // "Foo Class"
    IID defaultInterface;    // one of the library's interfaces
    // Creates an object of the class for ITypeInfo::CreateInstance. Without it the class is
    // created through CoCreateInstance. A module gives its own factory here: its copy of the
    // layer keeps apartments of its own, which its host's threads have not entered.
    HRESULT (*create)(IUnknown *outer, REFIID riid, void **object) = nullptr;
};

struct LibraryDescription {
    GUID libid;
    std::string name;  // "FOOLib"
    WORD majorVersion = 1;
    WORD minorVersion = 0;
    std::string helpString;  // "foo 1.0 Type Library"
    LCID locale = 0;
    std::vector<InterfaceDescription> interfaces;
    std::vector<ClassDescription> classes;
};

// Builds the library: its type infos are the interfaces in order, then the classes. Each
// interface is described as a dual dispatch interface (TKIND_DISPATCH): a function per method
// whose parameters are the [in] parameters Invoke takes and whose type is the [out, retval]
// type (VT_VOID without one). The library copies the description. E_INVALIDARG for a
// description that does not hold together (a nameless method, a DISPID or name used twice, a
// parameter list whose names and types differ in length, a class whose interface is missing).
HRESULT CreateTypeLibrary(const LibraryDescription &description, ITypeLib **library);

// Libraries of this copy of the layer that are still referenced. A module that hands out type
// information keeps itself loaded while this is not 0: the objects run the module's code.
long LiveTypeLibraries();

// The registration keys of the same library (RegisterTypeLib, UnRegisterTypeLib), so that what
// is registered and what is handed out come from one description.
TypeLibraryDescription RegistrationOf(const LibraryDescription &description);

// IDispatch of an object answered from the type information of one of its interfaces, with the
// results a method table gives: unknown names DISP_E_UNKNOWNNAME, unknown members or other
// than DISPATCH_METHOD DISP_E_MEMBERNOTFOUND, a wrong count DISP_E_BADPARAMCOUNT, an argument
// that does not convert DISP_E_TYPEMISMATCH, an interface id other than IID_NULL
// DISP_E_UNKNOWNINTERFACE. Owned by the object; read-only after construction.
class TypeInfoDispatch {
public:
    // Holds the type info of iid from a library built from description; without it (a broken
    // description) the object reports no type information and knows no names.
    TypeInfoDispatch(const LibraryDescription &description, REFIID iid);

    HRESULT GetTypeInfoCount(UINT *count) const;
    HRESULT GetTypeInfo(UINT index, ITypeInfo **info) const;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT nameCount, DISPID *ids) const;
    // instance is the interface pointer the methods are called on.
    HRESULT Invoke(void *instance, DISPID member, REFIID riid, WORD flags, DISPPARAMS *params,
                   VARIANT *result, EXCEPINFO *exception, UINT *argumentError) const;

private:
    ComPtr<ITypeInfo> typeInfo;
};

}  // namespace tovrek::platform
