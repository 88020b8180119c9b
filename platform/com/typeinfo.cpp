// Type libraries and type infos built from descriptions in code.
#include "platform/com/typeinfo.h"

#include <atomic>
#include <memory>
#include <new>
#include <set>

#include "platform/com/single_interface_object.h"

namespace tovrek::platform {
namespace {

// Raised by the TypeLibrary constructor and lowered by its destructor. Type infos share their
// library's reference count, so a client that holds just a type info keeps its library in this
// number.
std::atomic<long> liveLibraries{0};

// Number of IUnknown and IDispatch slots in front of a dual interface's own methods.
constexpr int kDispatchSlots = 7;

// Copies up to the first NUL, and the caller owns the result.
BSTR TextBstr(const std::string &text) {
    return SysAllocStringFromAnsi(text.c_str());
}

// The two classes refer to each other. TypeInfo stores a reference to the library here, and its
// methods are defined further down, where TypeLibrary is complete.
class TypeLibrary;

// One type of a library: an interface or a class. Lives inside its library and shares the
// library's reference count, so that a type info keeps its library alive and the two never hold
// each other in a cycle.
class TypeInfo final : public ITypeInfo {
public:
    // Takes no reference on the library: the library owns this object, and a counted reference
    // back would keep both alive forever.
    TypeInfo(TypeLibrary &owner, UINT position) : library(owner), index(position) {}

    HRESULT QueryInterface(REFIID riid, void **object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetTypeAttr(TYPEATTR **attributes) override;
    HRESULT GetTypeComp(ITypeComp **binder) override;
    HRESULT GetFuncDesc(UINT position, FUNCDESC **description) override;
    HRESULT GetVarDesc(UINT position, VARDESC **description) override;
    HRESULT GetNames(MEMBERID member, BSTR *names, UINT maxNames, UINT *nameCount) override;
    HRESULT GetRefTypeOfImplType(UINT position, HREFTYPE *reference) override;
    HRESULT GetImplTypeFlags(UINT position, INT *flags) override;
    HRESULT GetIDsOfNames(LPOLESTR *names, UINT nameCount, MEMBERID *ids) override;
    HRESULT Invoke(void *instance, MEMBERID member, WORD flags, DISPPARAMS *params, VARIANT *result,
                   EXCEPINFO *exception, UINT *argumentError) override;
    HRESULT GetDocumentation(MEMBERID member, BSTR *name, BSTR *docString, DWORD *helpContext,
                             BSTR *helpFile) override;
    HRESULT GetDllEntry(MEMBERID member, INVOKEKIND kind, BSTR *dllName, BSTR *name,
                        WORD *ordinal) override;
    HRESULT GetRefTypeInfo(HREFTYPE reference, ITypeInfo **info) override;
    HRESULT AddressOfMember(MEMBERID member, INVOKEKIND kind, void **address) override;
    HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) override;
    HRESULT GetMops(MEMBERID member, BSTR *mops) override;
    HRESULT GetContainingTypeLib(ITypeLib **containing, UINT *position) override;
    void ReleaseTypeAttr(TYPEATTR *attributes) override;
    void ReleaseFuncDesc(FUNCDESC *description) override;
    void ReleaseVarDesc(VARDESC *description) override;

private:
    // Null for a class.
    const InterfaceDescription *Interface() const;
    // Null for an interface, so exactly one of Interface and Class gives a description for an
    // index.
    const ClassDescription *Class() const;
    // The table of the interface, or a shared empty one for a class, so that callers need no test
    // for the kind.
    const DispatchTable &Table() const;
    // Null when the type has no method with this DISPID, which is so for every id on a class.
    const DispatchMethod *Method(MEMBERID member) const;

    // Valid as long as anyone holds a reference to this type info, because that reference is
    // counted on the library.
    TypeLibrary &library;
    // Position in the library, where the interfaces come first and the classes follow.
    const UINT index;
};

// Created with one reference for its creator; destroyed when the last reference to it or to
// one of its type infos goes. Immutable after construction, so any thread may read it.
class TypeLibrary final : public SingleInterfaceObject<ITypeLib> {
public:
    // Works on its own copy of the description, so source may go away afterwards. Method and
    // parameter names are plain char pointers, though, and the text behind them must outlive the
    // library, as string literals do. Expects a description that HoldsTogether has accepted.
    explicit TypeLibrary(const LibraryDescription &source)
        : SingleInterfaceObject(IID_ITypeLib), description(source) {
        // One table for each interface in the same order, so that an interface's index is also the
        // index of its table.
        for (const InterfaceDescription &entry : description.interfaces) {
            tables.emplace_back(entry.methods);
        }
        // One numbering for both kinds: with two interfaces and one class, positions 0 and 1 are
        // the interfaces and 2 is the class.
        const size_t count = description.interfaces.size() + description.classes.size();
        for (size_t i = 0; i < count; ++i) {
            infos.push_back(std::make_unique<TypeInfo>(*this, static_cast<UINT>(i)));
        }
        // Counted as the last step. If something above throws, the destructor does not run, so an
        // earlier increment would never be taken back.
        ++liveLibraries;
    }

    UINT GetTypeInfoCount() override { return static_cast<UINT>(infos.size()); }

    HRESULT GetTypeInfo(UINT position, ITypeInfo **info) override {
        if (info == nullptr) {
            return E_INVALIDARG;
        }
        *info = nullptr;
        // The result is cleared before this test, so a caller that ignores the error finds null
        // and not an old pointer.
        if (position >= infos.size()) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        *info = infos[position].get();
        (*info)->AddRef();
        return S_OK;
    }

    HRESULT GetTypeInfoType(UINT position, TYPEKIND *kind) override {
        if (kind == nullptr) {
            return E_INVALIDARG;
        }
        // Past this test a position below the number of interfaces is an interface and any other
        // is a class, which follows from the numbering in the constructor.
        if (position >= infos.size()) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        *kind = position < description.interfaces.size() ? TKIND_DISPATCH : TKIND_COCLASS;
        return S_OK;
    }

    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo **info) override {
        if (info == nullptr) {
            return E_INVALIDARG;
        }
        *info = nullptr;
        const int position = IndexOfGuid(guid);
        // The -1 for an unknown GUID is sorted out before the cast, which would turn it into a
        // huge position. GetTypeInfo then adds the caller's reference.
        return position < 0 ? TYPE_E_ELEMENTNOTFOUND
                            : GetTypeInfo(static_cast<UINT>(position), info);
    }

    HRESULT GetLibAttr(TLIBATTR **attributes) override {
        if (attributes == nullptr) {
            return E_INVALIDARG;
        }
        // The block belongs to the caller and goes back through ReleaseTLibAttr. It does not
        // depend on the library staying alive.
        auto *block = static_cast<TLIBATTR *>(CoTaskMemAlloc(sizeof(TLIBATTR)));
        if (block == nullptr) {
            return E_OUTOFMEMORY;
        }
        *block = TLIBATTR{};
        block->guid = description.libid;
        block->lcid = description.locale;
        // The nearest system kind: the width of the pointers the library's objects use.
        block->syskind = sizeof(void *) == 8 ? SYS_WIN64 : SYS_WIN32;
        block->wMajorVerNum = description.majorVersion;
        block->wMinorVerNum = description.minorVersion;
        *attributes = block;
        return S_OK;
    }

    // There is no name binder, and type infos pass their own GetTypeComp on to this answer. The
    // result is cleared all the same.
    HRESULT GetTypeComp(ITypeComp **binder) override {
        if (binder != nullptr) {
            *binder = nullptr;
        }
        return E_NOTIMPL;
    }

    HRESULT GetDocumentation(INT position, BSTR *name, BSTR *docString, DWORD *helpContext,
                             BSTR *helpFile) override {
        // Position -1 stands for the library itself; the other valid positions are those
        // GetTypeInfo takes.
        if (position == -1) {
            return Document(description.name, description.helpString, name, docString, helpContext,
                            helpFile);
        }
        if (position < 0 || static_cast<size_t>(position) >= infos.size()) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        // MEMBERID_NIL asks the type for its own documentation instead of that of one of its
        // methods.
        return infos[static_cast<size_t>(position)]->GetDocumentation(MEMBERID_NIL, name, docString,
                                                                      helpContext, helpFile);
    }

    HRESULT IsName(LPOLESTR name, ULONG, BOOL *found) override {
        if (name == nullptr || found == nullptr) {
            return E_INVALIDARG;
        }
        const char *stored = nullptr;
        // The first match in library order wins and decides the spelling that is written back.
        // Without a match the caller's buffer stays as it is.
        for (size_t i = 0; i < infos.size() && stored == nullptr; ++i) {
            stored = MatchIn(i, name, nullptr);
        }
        *found = stored != nullptr ? TRUE : FALSE;
        // The caller's buffer learns the library's spelling; the match guarantees the length.
        for (size_t i = 0; stored != nullptr && stored[i] != '\0'; ++i) {
            // The terminator is not copied, as the caller's own already stands at this length.
            name[i] = static_cast<unsigned char>(stored[i]);
        }
        return S_OK;
    }

    HRESULT FindName(LPOLESTR name, ULONG, ITypeInfo **found, MEMBERID *ids,
                     USHORT *count) override {
        if (name == nullptr || found == nullptr || ids == nullptr || count == nullptr) {
            return E_INVALIDARG;
        }
        // On entry *count is the capacity of both arrays, on return the number of entries filled.
        USHORT filled = 0;
        // A type contributes one entry at most. If two interfaces both have a method "Start" and
        // *count is 1, the search ends after the first of them.
        for (size_t i = 0; i < infos.size() && filled < *count; ++i) {
            MEMBERID member = MEMBERID_NIL;
            if (MatchIn(i, name, &member) != nullptr) {
                // Each pointer handed out carries its own reference, which the caller has to
                // release.
                found[filled] = infos[i].get();
                found[filled]->AddRef();
                // Stays MEMBERID_NIL when the type's own name matched; otherwise it is the DISPID
                // of the method.
                ids[filled] = member;
                ++filled;
            }
        }
        *count = filled;
        return S_OK;
    }

    void ReleaseTLibAttr(TLIBATTR *attributes) override { CoTaskMemFree(attributes); }

    // Shared by libraries, types and methods so that they answer alike. Each out pointer may be
    // null when the caller does not want that part, and an empty help text is reported as a null
    // string.
    static HRESULT Document(const std::string &itemName, const std::string &help, BSTR *name,
                            BSTR *docString, DWORD *helpContext, BSTR *helpFile) {
        if (name != nullptr) {
            *name = TextBstr(itemName);
        }
        if (docString != nullptr) {
            *docString = help.empty() ? nullptr : TextBstr(help);
        }
        if (helpContext != nullptr) {
            *helpContext = 0;
        }
        // No help file: the help strings are the whole documentation.
        if (helpFile != nullptr) {
            *helpFile = nullptr;
        }
        return S_OK;
    }

    // Gives the position in the library's common numbering or -1. With two interfaces, the first
    // class is found at 0 + 2 = 2. HoldsTogether rules out duplicate GUIDs, so the order of the
    // two searches does not change the answer.
    int IndexOfGuid(REFGUID guid) const {
        const size_t interfaces = description.interfaces.size();
        for (size_t i = 0; i < interfaces; ++i) {
            if (description.interfaces[i].iid == guid) {
                return static_cast<int>(i);
            }
        }
        for (size_t i = 0; i < description.classes.size(); ++i) {
            if (description.classes[i].clsid == guid) {
                return static_cast<int>(interfaces + i);
            }
        }
        return -1;
    }

    // Read by the library's type infos.
    const LibraryDescription description;
    std::vector<DispatchTable> tables;  // one per interface
    // Held by pointer because clients receive the addresses of these objects. The vector owns
    // them: they are destroyed with the library and not by their own Release.
    std::vector<std::unique_ptr<TypeInfo>> infos;

private:
    // Private, so that a library can live only on the heap and ends through Release. Its type
    // infos go with it.
    ~TypeLibrary() override { --liveLibraries; }

    // The stored spelling when name is type i's name or the name of one of its methods (whose
    // DISPID then goes to *member); null otherwise.
    const char *MatchIn(size_t i, LPCOLESTR name, MEMBERID *member) const {
        const bool isInterface = i < description.interfaces.size();
        const std::string &typeName =
            isInterface ? description.interfaces[i].name
                        : description.classes[i - description.interfaces.size()].name;
        // The type's own name is tried before its methods, so a method of the same name is not
        // reported and *member keeps the caller's value.
        if (NameEqualsIgnoringCase(name, typeName.c_str())) {
            return typeName.c_str();
        }
        if (!isInterface) {
            return nullptr;
        }
        for (const DispatchMethod &method : description.interfaces[i].methods) {
            if (NameEqualsIgnoringCase(name, method.name)) {
                if (member != nullptr) {
                    *member = method.id;
                }
                // The returned text is not a copy; callers use it while they still hold the
                // library.
                return method.name;
            }
        }
        return nullptr;
    }
};

HRESULT TypeInfo::QueryInterface(REFIID riid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    // A type info does not answer for its library's interface: a client gets from one to the other
    // through GetContainingTypeLib.
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
        *object = static_cast<ITypeInfo *>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// The returned number is the count of the whole library, including references to its other type
// infos.
ULONG TypeInfo::AddRef() {
    return library.AddRef();
}
// The last release destroys the library and with it this object, so nothing may touch a member
// after this call.
ULONG TypeInfo::Release() {
    return library.Release();
}

const InterfaceDescription *TypeInfo::Interface() const {
    return index < library.description.interfaces.size() ? &library.description.interfaces[index]
                                                         : nullptr;
}

const ClassDescription *TypeInfo::Class() const {
    // Classes are numbered after the interfaces, so the offset is taken off again: with two
    // interfaces, index 2 is classes[0].
    const size_t interfaces = library.description.interfaces.size();
    return index >= interfaces ? &library.description.classes[index - interfaces] : nullptr;
}

const DispatchTable &TypeInfo::Table() const {
    // A class has no members of its own: an empty table answers its lookups.
    static const DispatchTable none({});
    // Tables exist for interfaces alone, so using a class's index here would run past the end of
    // the vector.
    return Interface() != nullptr ? library.tables[index] : none;
}

const DispatchMethod *TypeInfo::Method(MEMBERID member) const {
    // A plain search is enough: HoldsTogether has made sure that a DISPID occurs once in an
    // interface. The pointer leads into the table, not to a copy.
    for (const DispatchMethod &method : Table().Methods()) {
        if (method.id == member) {
            return &method;
        }
    }
    return nullptr;
}

HRESULT TypeInfo::GetTypeAttr(TYPEATTR **attributes) {
    if (attributes == nullptr) {
        return E_INVALIDARG;
    }
    // The caller gets a block of its own and returns it through ReleaseTypeAttr.
    auto *block = static_cast<TYPEATTR *>(CoTaskMemAlloc(sizeof(TYPEATTR)));
    if (block == nullptr) {
        return E_OUTOFMEMORY;
    }
    *block = TYPEATTR{};
    block->lcid = library.description.locale;
    // Set explicitly because the zero left by the clearing above is itself a valid member id.
    block->memidConstructor = MEMBERID_NIL;
    block->memidDestructor = MEMBERID_NIL;
    block->cbAlignment = alignof(void *);
    block->wMajorVerNum = library.description.majorVersion;
    block->wMinorVerNum = library.description.minorVersion;
    block->tdescAlias.vt = VT_EMPTY;
    if (const InterfaceDescription *dual = Interface()) {
        block->guid = dual->iid;
        // A dual interface is described by its dispatch side; TYPEFLAG_FDUAL below tells clients
        // that its methods can also be called through the table.
        block->typekind = TKIND_DISPATCH;
        block->cFuncs = static_cast<WORD>(dual->methods.size());
        // The base IDispatch is not described: every client knows its slots.
        block->cImplTypes = 0;
        block->cbSizeInstance = sizeof(void *);
        // Size of the whole function table in bytes: with 3 methods and 8-byte pointers it is (7 +
        // 3) * 8 = 80.
        block->cbSizeVft =
            static_cast<WORD>((kDispatchSlots + dual->methods.size()) * sizeof(void *));
        block->wTypeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
    } else {
        // Class cannot be null here, because Interface was.
        block->guid = Class()->clsid;
        block->typekind = TKIND_COCLASS;
        // The one implemented type is the default interface, which GetRefTypeOfImplType and
        // GetImplTypeFlags give at position 0.
        block->cImplTypes = 1;
        block->cbSizeInstance = sizeof(void *);
        block->wTypeFlags = TYPEFLAG_FCANCREATE;
    }
    *attributes = block;
    return S_OK;
}

HRESULT TypeInfo::GetTypeComp(ITypeComp **binder) {
    return library.GetTypeComp(binder);
}

HRESULT TypeInfo::GetFuncDesc(UINT position, FUNCDESC **description) {
    if (description == nullptr) {
        return E_INVALIDARG;
    }
    *description = nullptr;
    const InterfaceDescription *entry = Interface();
    // Positions follow the order of the description and run from 0 to cFuncs - 1 as GetTypeAttr
    // reports it; they are not DISPIDs. A class has no functions at all.
    if (entry == nullptr || position >= entry->methods.size()) {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    const DispatchMethod &method = entry->methods[position];
    const size_t parameters = method.parameterTypes.size();
    // One block, the parameters right behind the function, so that ReleaseFuncDesc frees both.
    static_assert(sizeof(FUNCDESC) % alignof(ELEMDESC) == 0);
    auto *block =
        static_cast<FUNCDESC *>(CoTaskMemAlloc(sizeof(FUNCDESC) + parameters * sizeof(ELEMDESC)));
    if (block == nullptr) {
        return E_OUTOFMEMORY;
    }
    *block = FUNCDESC{};
    // The parameters begin right after the FUNCDESC, and the assertion above guarantees that they
    // are aligned there.
    auto *elements = reinterpret_cast<ELEMDESC *>(block + 1);
    for (size_t p = 0; p < parameters; ++p) {
        // The memory arrives uninitialised and clearing the FUNCDESC does not reach this far, so
        // each element is cleared before its fields are set.
        elements[p] = ELEMDESC{};
        elements[p].tdesc.vt = method.parameterTypes[p];
        // Every parameter is reported as input; a method's result is described by elemdescFunc
        // instead.
        elements[p].paramdesc.wParamFlags = PARAMFLAG_FIN;
    }
    block->memid = method.id;
    // Null when there are no parameters, since the address behind the FUNCDESC is then already
    // outside the block.
    block->lprgelemdescParam = parameters > 0 ? elements : nullptr;
    block->funckind = FUNC_DISPATCH;
    block->invkind = INVOKE_FUNC;
    block->callconv = CC_STDCALL;
    block->cParams = static_cast<SHORT>(parameters);
    // Byte offset of the method's slot: position 2 with 8-byte pointers gives (7 + 2) * 8 = 72.
    // This holds only if the description lists the methods in the order of the interface's
    // function table.
    block->oVft = static_cast<SHORT>((kDispatchSlots + position) * sizeof(void *));
    // The description marks a method without a result as VT_EMPTY, while a function description
    // expects VT_VOID for it.
    block->elemdescFunc.tdesc.vt =
        method.resultType == VT_EMPTY ? static_cast<VARTYPE>(VT_VOID) : method.resultType;
    *description = block;
    return S_OK;
}

// No type here has variables, which agrees with the zero cVars that GetTypeAttr leaves, so every
// position is out of range.
HRESULT TypeInfo::GetVarDesc(UINT, VARDESC **description) {
    if (description == nullptr) {
        return E_INVALIDARG;
    }
    *description = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfo::GetNames(MEMBERID member, BSTR *names, UINT maxNames, UINT *nameCount) {
    if (names == nullptr || nameCount == nullptr) {
        return E_INVALIDARG;
    }
    *nameCount = 0;
    const DispatchMethod *method = Method(member);
    if (method == nullptr) {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // The method's name comes first and its parameters follow in order, the layout that callers of
    // GetNames count on.
    std::vector<const char *> all{method->name};
    all.insert(all.end(), method->parameterNames.begin(), method->parameterNames.end());
    UINT written = 0;
    // Writes no more than fit and reports how many: for a method with two parameters and maxNames
    // 2, the caller gets the method name and the first parameter.
    for (; written < maxNames && written < all.size(); ++written) {
        names[written] = SysAllocStringFromAnsi(all[written]);
        if (names[written] == nullptr) {
            // All or nothing: the strings made so far are freed here, because *nameCount is still
            // 0 and the caller would not know to free them.
            while (written > 0) {
                SysFreeString(names[--written]);
            }
            return E_OUTOFMEMORY;
        }
    }
    *nameCount = written;
    return S_OK;
}

HRESULT TypeInfo::GetRefTypeOfImplType(UINT position, HREFTYPE *reference) {
    if (reference == nullptr) {
        return E_INVALIDARG;
    }
    const ClassDescription *entry = Class();
    // Past this test the lookup below cannot give -1, because HoldsTogether accepts a class only
    // if its default interface is in the same library.
    if (entry == nullptr || position != 0) {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // A reference is the index of the referred type in the library.
    *reference = static_cast<HREFTYPE>(library.IndexOfGuid(entry->defaultInterface));
    return S_OK;
}

HRESULT TypeInfo::GetImplTypeFlags(UINT position, INT *flags) {
    if (flags == nullptr) {
        return E_INVALIDARG;
    }
    // Accepts the same positions as GetRefTypeOfImplType, so the two answers belong together.
    if (Class() == nullptr || position != 0) {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    *flags = IMPLTYPEFLAG_FDEFAULT;
    return S_OK;
}

HRESULT TypeInfo::GetIDsOfNames(LPOLESTR *names, UINT nameCount, MEMBERID *ids) {
    // Passes IID_NULL, which IDispatch requires for its reserved argument. On a class the lookup
    // runs against the empty table.
    return Table().GetIDsOfNames(IID_NULL, names, nameCount, ids);
}

HRESULT TypeInfo::Invoke(void *instance, MEMBERID member, WORD flags, DISPPARAMS *params,
                         VARIANT *result, EXCEPINFO *, UINT *argumentError) {
    // A method needs an object to run on. The instance must implement the interface this type
    // describes, because the call receives it as an untyped pointer.
    if (instance == nullptr) {
        return E_INVALIDARG;
    }
    return Table().Invoke(instance, member, IID_NULL, flags, params, result, argumentError);
}

HRESULT TypeInfo::GetDocumentation(MEMBERID member, BSTR *name, BSTR *docString, DWORD *helpContext,
                                   BSTR *helpFile) {
    // MEMBERID_NIL means the type itself; any other id has to belong to one of its methods.
    if (member == MEMBERID_NIL) {
        const InterfaceDescription *entry = Interface();
        const ClassDescription *type = Class();
        // Exactly one of the two pointers is set, so testing entry is enough to choose the right
        // one.
        return TypeLibrary::Document(entry != nullptr ? entry->name : type->name,
                                     entry != nullptr ? entry->helpString : type->helpString, name,
                                     docString, helpContext, helpFile);
    }
    const DispatchMethod *method = Method(member);
    if (method == nullptr) {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // A method may come without a help text. The empty string stands in for null, which
    // std::string could not be built from, and Document turns it into a null docString.
    return TypeLibrary::Document(method->name,
                                 method->helpString != nullptr ? method->helpString : "", name,
                                 docString, helpContext, helpFile);
}

HRESULT TypeInfo::GetDllEntry(MEMBERID, INVOKEKIND, BSTR *dllName, BSTR *name, WORD *ordinal) {
    if (dllName != nullptr) {
        *dllName = nullptr;
    }
    if (name != nullptr) {
        *name = nullptr;
    }
    if (ordinal != nullptr) {
        *ordinal = 0;
    }
    return TYPE_E_BADMODULEKIND;  // only module types have entry points
}

HRESULT TypeInfo::GetRefTypeInfo(HREFTYPE reference, ITypeInfo **info) {
    if (info == nullptr) {
        return E_INVALIDARG;
    }
    // A reference is simply a position in the library, so what GetRefTypeOfImplType gave out is
    // used here as it is. An unknown one ends as TYPE_E_ELEMENTNOTFOUND with a null *info.
    return library.GetTypeInfo(reference, info);
}

HRESULT TypeInfo::AddressOfMember(MEMBERID, INVOKEKIND, void **address) {
    if (address != nullptr) {
        *address = nullptr;
    }
    return TYPE_E_BADMODULEKIND;
}

HRESULT TypeInfo::CreateInstance(IUnknown *outer, REFIID riid, void **object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    const ClassDescription *entry = Class();
    // An interface has nothing to create, so the kind is tested before the description is used.
    if (entry == nullptr) {
        return TYPE_E_WRONGTYPEKIND;
    }
    // A class with its own create function is made directly, without a lookup of its clsid. The
    // others go through CoCreateInstance and depend on the class being found there.
    if (entry->create != nullptr) {
        return entry->create(outer, riid, object);
    }
    return CoCreateInstance(entry->clsid, outer, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, riid,
                            object);
}

// Succeeds with a null string for any member: there is no marshaling information to report.
HRESULT TypeInfo::GetMops(MEMBERID, BSTR *mops) {
    if (mops == nullptr) {
        return E_INVALIDARG;
    }
    *mops = nullptr;
    return S_OK;
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib **containing, UINT *position) {
    if (containing == nullptr) {
        return E_INVALIDARG;
    }
    *containing = &library;
    // The pointer handed out needs its own reference, even though this type info already keeps the
    // library alive.
    library.AddRef();
    if (position != nullptr) {
        *position = index;
    }
    return S_OK;
}

void TypeInfo::ReleaseTypeAttr(TYPEATTR *attributes) {
    CoTaskMemFree(attributes);
}
// The parameters lie in the same block, so lprgelemdescParam must not be freed separately.
void TypeInfo::ReleaseFuncDesc(FUNCDESC *description) {
    CoTaskMemFree(description);
}
// Nothing to free, because GetVarDesc never hands out a description.
void TypeInfo::ReleaseVarDesc(VARDESC *) {}

// Tests once, before a library is built, what the code above relies on without asking again:
// unique GUIDs, unique DISPIDs and method names within an interface, names that are not null, and
// a default interface that can be found.
bool HoldsTogether(const LibraryDescription &description) {
    // Interfaces and classes share one set, because IndexOfGuid looks through both. The byte order
    // used for sorting has no meaning of its own; it just has to be consistent to find duplicates.
    std::set<GUID, bool (*)(const GUID &, const GUID &)> guids(
        [](const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; });
    for (const InterfaceDescription &entry : description.interfaces) {
        if (entry.name.empty() || !guids.insert(entry.iid).second) {
            return false;
        }
        // Started afresh for each interface: two interfaces may use the same DISPIDs and method
        // names.
        std::set<DISPID> ids;
        std::set<std::string> names;
        for (const DispatchMethod &method : entry.methods) {
            // The null tests come before the loop below reads the name. The two parameter lists
            // must be equally long, since GetFuncDesc counts the types and GetNames the names.
            if (method.name == nullptr || method.call == nullptr ||
                method.parameterTypes.size() != method.parameterNames.size() ||
                !ids.insert(method.id).second) {
                return false;
            }
            std::string folded;
            for (const char *c = method.name; *c != '\0'; ++c) {
                // Folds ASCII letters, because lookups ignore case: "Start" and "START" would
                // otherwise both be accepted although a lookup could reach just one of them.
                folded += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
            }
            if (!names.insert(folded).second) {
                return false;
            }
            for (const char *parameter : method.parameterNames) {
                if (parameter == nullptr) {
                    return false;
                }
            }
        }
    }
    for (const ClassDescription &entry : description.classes) {
        bool offered = false;
        // Runs after all interfaces have been checked, so the order of classes and interfaces in
        // the description does not matter.
        for (const InterfaceDescription &candidate : description.interfaces) {
            offered = offered || candidate.iid == entry.defaultInterface;
        }
        if (entry.name.empty() || !offered || !guids.insert(entry.clsid).second) {
            return false;
        }
    }
    return true;
}

}  // namespace

HRESULT CreateTypeLibrary(const LibraryDescription &description, ITypeLib **library) {
    if (library == nullptr) {
        return E_POINTER;
    }
    *library = nullptr;
    // An inconsistent description is refused before anything is allocated, with *library already
    // null.
    if (!HoldsTogether(description)) {
        return E_INVALIDARG;
    }
    // Callers expect an HRESULT, so running out of memory must not leave as an exception. The new
    // library starts with one reference, and that one passes to the caller.
    try {
        *library = new TypeLibrary(description);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Just a snapshot: other threads may create or release libraries right after the read.
long LiveTypeLibraries() {
    return liveLibraries.load();
}

// Turns a description into what RegisterTypeLib and UnRegisterTypeLib take. Classes are left out,
// because they are registered through calls of their own.
TypeLibraryDescription RegistrationOf(const LibraryDescription &description) {
    TypeLibraryDescription registration;
    registration.libid = description.libid;
    registration.name = description.name;
    registration.majorVersion = description.majorVersion;
    registration.minorVersion = description.minorVersion;
    registration.helpString = description.helpString;
    registration.locale = description.locale;
    for (const InterfaceDescription &entry : description.interfaces) {
        registration.interfaces.push_back({entry.iid, entry.name});
    }
    return registration;
}

TypeInfoDispatch::TypeInfoDispatch(const LibraryDescription &description, REFIID iid) {
    // The library is held just for the lookup. The type info found in it shares its reference
    // count and so keeps it alive after this pointer is gone.
    ComPtr<ITypeLib> library;
    // A constructor cannot return an error, so a failure leaves typeInfo empty. The methods below
    // test for that and answer as an object without type information.
    if (SUCCEEDED(CreateTypeLibrary(description, library.Put()))) {
        library->GetTypeInfoOfGuid(iid, typeInfo.Put());
    }
}

HRESULT TypeInfoDispatch::GetTypeInfoCount(UINT *count) const {
    if (count == nullptr) {
        return E_INVALIDARG;
    }
    *count = typeInfo ? 1 : 0;
    return S_OK;
}

HRESULT TypeInfoDispatch::GetTypeInfo(UINT index, ITypeInfo **info) const {
    if (info == nullptr) {
        return E_POINTER;
    }
    *info = nullptr;
    // There is one type info at most, so index 0 is the only valid one, and even that fails when
    // the constructor found none.
    if (index != 0 || !typeInfo) {
        return DISP_E_BADINDEX;
    }
    *info = typeInfo.Get();
    // This reference is the caller's; the member keeps its own.
    typeInfo->AddRef();
    return S_OK;
}

HRESULT TypeInfoDispatch::GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT nameCount,
                                        DISPID *ids) const {
    // The argument is reserved in IDispatch and has to be IID_NULL. It is tested here because the
    // type info's method does not take it.
    if (riid != IID_NULL) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    // Without type information no name can be known, so the answer is the one for an unknown name.
    if (!typeInfo) {
        return DISP_E_UNKNOWNNAME;
    }
    return typeInfo->GetIDsOfNames(names, nameCount, ids);
}

HRESULT TypeInfoDispatch::Invoke(void *instance, DISPID member, REFIID riid, WORD flags,
                                 DISPPARAMS *params, VARIANT *result, EXCEPINFO *exception,
                                 UINT *argumentError) const {
    if (riid != IID_NULL) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    // In the same way, every DISPID counts as missing when there is no type info.
    if (!typeInfo) {
        return DISP_E_MEMBERNOTFOUND;
    }
    // The type info stores no object, so the instance travels with each call and the same type
    // info can serve many objects.
    return typeInfo->Invoke(instance, member, flags, params, result, exception, argumentError);
}

}  // namespace tovrek::platform
