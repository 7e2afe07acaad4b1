// The type library embedded in Velmora.DLL, read back from the module file (without
// registering it) and checked attribute by attribute.
#include <windows.h>
#include <oleauto.h>

#include <string>

#include <gtest/gtest.h>

#include "server/VelmoraIdl.h"

namespace velmora::test {
namespace {

// The standard OLE Automation library, from which IDispatch is imported.
const GUID kStdOle = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

#ifdef _WIN64
constexpr SYSKIND kSysKind = SYS_WIN64;
#else
constexpr SYSKIND kSysKind = SYS_WIN32;
#endif
constexpr int kPointer = sizeof(void*);

struct Method {
    const wchar_t* name;
    MEMBERID dispId;
    const wchar_t* help;
    int slot;
};
const Method kMethods[] = {
    {L"Encrypt", 1, L"method Encrypt", 7},
    {L"Decrypt", 2, L"method Decrypt", 8},
};

std::wstring Text(BSTR text) {
    std::wstring copy = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
    SysFreeString(text);
    return copy;
}

struct Documentation {
    std::wstring name, help;
    DWORD helpContext = 0;
    bool hasHelpFile = true;
};

template <class Source>
Documentation Document(Source* source, MEMBERID id) {
    BSTR name = nullptr, help = nullptr, file = nullptr;
    Documentation doc;
    EXPECT_EQ(source->GetDocumentation(id, &name, &help, &doc.helpContext, &file), S_OK);
    doc.hasHelpFile = file != nullptr;
    doc.name = Text(name);
    doc.help = Text(help);
    SysFreeString(file);
    return doc;
}

class TypeLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LoadTypeLibEx(L"" VELMORA_DLL_PATH, REGKIND_NONE, &library), S_OK);
    }
    void TearDown() override {
        if (library) library->Release();
    }

    ITypeInfo* Description(UINT index) {
        ITypeInfo* info = nullptr;
        EXPECT_EQ(library->GetTypeInfo(index, &info), S_OK);
        return info;
    }

    // The table-of-functions half of the dual interface.
    ITypeInfo* InterfaceHalf() {
        ITypeInfo* dispatch = Description(1);
        HREFTYPE handle = 0;
        ITypeInfo* info = nullptr;
        EXPECT_EQ(dispatch->GetRefTypeOfImplType(static_cast<UINT>(-1), &handle), S_OK);
        EXPECT_EQ(dispatch->GetRefTypeInfo(handle, &info), S_OK);
        dispatch->Release();
        return info;
    }

    ITypeLib* library = nullptr;
};

TEST_F(TypeLibraryTest, LibraryAttributes) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_VELMORALib));
    EXPECT_EQ(attr->lcid, 0u);
    EXPECT_EQ(attr->syskind, kSysKind);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    // Not restricted, no control, not hidden; the loader itself adds "has a disk image".
    EXPECT_EQ(attr->wLibFlags & (LIBFLAG_FRESTRICTED | LIBFLAG_FCONTROL | LIBFLAG_FHIDDEN), 0);
    library->ReleaseTLibAttr(attr);

    const Documentation doc = Document(library, -1);
    EXPECT_EQ(doc.name, L"VELMORALib");
    EXPECT_EQ(doc.help, L"Velmora 1.0 Type Library");
    EXPECT_EQ(doc.helpContext, 0u);
    EXPECT_FALSE(doc.hasHelpFile);
}

TEST_F(TypeLibraryTest, TwoDescriptionsCoclassFirst) {
    ASSERT_EQ(library->GetTypeInfoCount(), 2u);
    TYPEKIND kind = TKIND_MAX;
    EXPECT_EQ(library->GetTypeInfoType(0, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_COCLASS);
    EXPECT_EQ(library->GetTypeInfoType(1, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_DISPATCH);
    for (const GUID* guid : {&CLSID_Velmora, &IID_IVelmora}) {
        ITypeInfo* info = nullptr;
        EXPECT_EQ(library->GetTypeInfoOfGuid(*guid, &info), S_OK);
        if (info) info->Release();
    }
}

TEST_F(TypeLibraryTest, Coclass) {
    ITypeInfo* coclass = Description(0);
    ASSERT_NE(coclass, nullptr);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, CLSID_Velmora));
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    EXPECT_EQ(attr->wTypeFlags, 0x2);  // creatable only
    EXPECT_EQ(attr->wMajorVerNum, 0);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->cImplTypes, 1);
    coclass->ReleaseTypeAttr(attr);

    const Documentation doc = Document(coclass, MEMBERID_NIL);
    EXPECT_EQ(doc.name, L"Velmora");
    EXPECT_EQ(doc.help, L"Velmora Class");
    EXPECT_EQ(doc.helpContext, 0u);

    INT flags = 0;
    EXPECT_EQ(coclass->GetImplTypeFlags(0, &flags), S_OK);
    EXPECT_EQ(flags, 0x1);  // default, not a source
    HREFTYPE handle = 0;
    ITypeInfo* implemented = nullptr;
    ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &handle), S_OK);
    ASSERT_EQ(coclass->GetRefTypeInfo(handle, &implemented), S_OK);
    ASSERT_EQ(implemented->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, IID_IVelmora));
    implemented->ReleaseTypeAttr(attr);
    implemented->Release();
    coclass->Release();
}

TEST_F(TypeLibraryTest, DualInterface) {
    ITypeInfo* dispatch = Description(1);
    ASSERT_NE(dispatch, nullptr);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(dispatch->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, IID_IVelmora));
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    // Stored as 0x1140 (the module image check reads it); the loader reports the
    // dispatch half without the OLE Automation flag, which the interface half carries.
    EXPECT_EQ(attr->wTypeFlags & 0x1140, TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE);
    EXPECT_EQ(attr->cFuncs, 9);  // the seven inherited functions, Encrypt and Decrypt
    EXPECT_EQ(attr->wMajorVerNum, 0);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->cImplTypes, 1);
    dispatch->ReleaseTypeAttr(attr);

    const Documentation doc = Document(dispatch, MEMBERID_NIL);
    EXPECT_EQ(doc.name, L"IVelmora");
    EXPECT_EQ(doc.help, L"IVelmora Interface");

    // The base is IDispatch from the standard OLE Automation library 2.0.
    HREFTYPE handle = 0;
    ITypeInfo* base = nullptr;
    ASSERT_EQ(dispatch->GetRefTypeOfImplType(0, &handle), S_OK);
    ASSERT_EQ(dispatch->GetRefTypeInfo(handle, &base), S_OK);
    ASSERT_EQ(base->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, IID_IDispatch));
    base->ReleaseTypeAttr(attr);
    ITypeLib* imported = nullptr;
    UINT index = 0;
    ASSERT_EQ(base->GetContainingTypeLib(&imported, &index), S_OK);
    TLIBATTR* libAttr = nullptr;
    ASSERT_EQ(imported->GetLibAttr(&libAttr), S_OK);
    EXPECT_TRUE(IsEqualGUID(libAttr->guid, kStdOle));
    EXPECT_EQ(libAttr->wMajorVerNum, 2);
    EXPECT_EQ(libAttr->wMinorVerNum, 0);
    EXPECT_EQ(libAttr->lcid, 0u);
    imported->ReleaseTLibAttr(libAttr);
    imported->Release();
    base->Release();

    // Late-bound names map to the DISPIDs.
    for (const Method& method : kMethods) {
        LPOLESTR name = const_cast<LPOLESTR>(method.name);
        MEMBERID id = 0;
        EXPECT_EQ(dispatch->GetIDsOfNames(&name, 1, &id), S_OK);
        EXPECT_EQ(id, method.dispId) << method.name;
    }
    dispatch->Release();
}

TEST_F(TypeLibraryTest, TableOfFunctions) {
    ITypeInfo* table = InterfaceHalf();
    ASSERT_NE(table, nullptr);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(table->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, IID_IVelmora));
    EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
    EXPECT_EQ(attr->cFuncs, 2);
    EXPECT_EQ(attr->wTypeFlags, 0x1140);  // dual, OLE Automation, dispatchable
    EXPECT_EQ(attr->cbSizeVft, 9 * kPointer);  // 9 slots: IUnknown, IDispatch, Encrypt, Decrypt
    table->ReleaseTypeAttr(attr);

    for (UINT index = 0; index < 2; ++index) {
        const Method& method = kMethods[index];
        FUNCDESC* func = nullptr;
        ASSERT_EQ(table->GetFuncDesc(index, &func), S_OK);
        EXPECT_EQ(func->memid, method.dispId);
        EXPECT_EQ(func->funckind, FUNC_PUREVIRTUAL);
        EXPECT_EQ(func->invkind, INVOKE_FUNC);
        EXPECT_EQ(func->callconv, CC_STDCALL);
        EXPECT_EQ(func->oVft, method.slot * kPointer);
        EXPECT_EQ(func->wFuncFlags, 0);
        EXPECT_EQ(func->cParamsOpt, 0);
        EXPECT_EQ(func->elemdescFunc.tdesc.vt, VT_HRESULT);
        ASSERT_EQ(func->cParams, 2);
        EXPECT_EQ(func->lprgelemdescParam[0].tdesc.vt, VT_BSTR);
        EXPECT_EQ(func->lprgelemdescParam[0].paramdesc.wParamFlags, 0x1);  // in
        EXPECT_EQ(func->lprgelemdescParam[1].tdesc.vt, VT_PTR);
        EXPECT_EQ(func->lprgelemdescParam[1].tdesc.lptdesc->vt, VT_BSTR);
        EXPECT_EQ(func->lprgelemdescParam[1].paramdesc.wParamFlags, 0xA);  // out, retval
        table->ReleaseFuncDesc(func);

        BSTR names[3] = {};
        UINT count = 0;
        EXPECT_EQ(table->GetNames(method.dispId, names, 3, &count), S_OK);
        ASSERT_EQ(count, 3u);
        EXPECT_EQ(Text(names[0]), method.name);
        EXPECT_EQ(Text(names[1]), L"input");
        EXPECT_EQ(Text(names[2]), L"output");

        const Documentation doc = Document(table, method.dispId);
        EXPECT_EQ(doc.name, method.name);
        EXPECT_EQ(doc.help, method.help);
        EXPECT_EQ(doc.helpContext, 0u);
    }
    table->Release();
}

}  // namespace
}  // namespace velmora::test
