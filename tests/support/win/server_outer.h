// A controlling outer object for aggregation tests. It counts its own references and the
// QueryInterface calls that reach it. Asked for IUnknown it answers itself; asked for any
// other IID it passes the question to the aggregate's own IUnknown (the inner object),
// unless delegation is switched off, in which case it refuses every other IID.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace velmora::test {

class TestOuter final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        ++queries;
        if (!out) return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(iid, IID_IUnknown)) {
            AddRef();
            *out = static_cast<IUnknown*>(this);
            return S_OK;
        }
        if (!delegate || !inner) return E_NOINTERFACE;
        return inner->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    LONG references = 1;       // the test's own reference; the object lives on its frame
    int queries = 0;           // QueryInterface calls that reached the outer object
    bool delegate = true;      // pass other IIDs to the inner object
    IUnknown* inner = nullptr; // the aggregate's own IUnknown, held by the test
};

}  // namespace velmora::test
