// The two forms of a COM object over a class T (derived from its interface and from
// ComObjectRoot, with a static InterfaceMap()), and the instance creator that builds them.
//
// StandaloneObject<T>: [T's table][count]. Its one interface pointer answers IUnknown and
// every IID of T's map; AddRef and Release move its own count.
// AggregatedObject<T>: [own 3-slot IUnknown table][count][contained T: table, outer].
// Its own table answers IUnknown with the aggregate itself and the IIDs of T's map with
// the contained object, does not delegate, and moves the aggregate's count. The contained
// object's IUnknown slots delegate to the outer object; its QueryInterface falls back to
// T's map (every row the contained pointer) when the outer object's fails.
//
// Each object holds one module lock from construction to destruction. Destruction sets
// the count to 1 first, so that a reference taken and dropped meanwhile cannot destroy it
// twice. CreateObjectInstance<T> is the instance creator of the object map: E_OUTOFMEMORY
// when no storage can be had; otherwise the new object's QueryInterface result, after
// which a failed object is destroyed again. Storage comes from malloc (ModuleHeap.h), and
// nothing on these paths raises a C++ exception.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "server/ComObjectRoot.h"
#include "server/ModuleRecord.h"

namespace velmora::server {

// Shared by the standalone table and the aggregate's own table: answer, AddRef through
// the answered pointer, store.
inline HRESULT AnswerQuery(IUnknown* answer, void** out) {
    if (!answer) return E_NOINTERFACE;
    answer->AddRef();
    *out = answer;
    return S_OK;
}

template <class T>
class StandaloneObject final : public T {
public:
    StandaloneObject() { Module().Lock(); }
    ~StandaloneObject() { Module().Unlock(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        return AnswerQuery(FindInterface(static_cast<T*>(this), T::InterfaceMap(), iid), out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++this->m_refCount; }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG count = --this->m_refCount;
        if (count == 0) Destroy();
        return count;
    }

    void Destroy() {
        this->m_refCount = 1;
        delete this;
    }
};

template <class T>
class ContainedObject final : public T {
public:
    explicit ContainedObject(IUnknown* outer) { this->m_outer = outer; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        const HRESULT result = this->m_outer->QueryInterface(iid, out);
        if (SUCCEEDED(result)) return result;
        if (!out) return E_POINTER;
        *out = nullptr;
        // Every row, IUnknown included, answers the contained pointer; the reference lands
        // on the outer object.
        return AnswerQuery(FindInterface(static_cast<T*>(this), T::InterfaceMap(), iid), out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->m_outer->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->m_outer->Release(); }
};

template <class T>
class AggregatedObject final : public IUnknown, public ModuleHeapObject {
public:
    explicit AggregatedObject(IUnknown* outer) : m_contained(outer) { Module().Lock(); }
    ~AggregatedObject() { Module().Unlock(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        IUnknown* answer = SameGuid(iid, IID_IUnknown)
                               ? static_cast<IUnknown*>(this)
                               : FindInterface(static_cast<T*>(&m_contained), T::InterfaceMap(), iid);
        return AnswerQuery(answer, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refCount; }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG count = --m_refCount;
        if (count == 0) Destroy();
        return count;
    }

    void Destroy() {
        m_refCount = 1;
        delete this;
    }

private:
    LONG m_refCount = 0;
    ContainedObject<T> m_contained;
};

template <class Form>
HRESULT FinishCreation(Form* object, REFIID iid, void** out) {
    if (!object) return E_OUTOFMEMORY;
    const HRESULT result = object->QueryInterface(iid, out);
    if (result != S_OK) object->Destroy();  // gives the module lock back; *out is null
    return result;
}

template <class T>
HRESULT CreateObjectInstance(IUnknown* outer, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Storage from ModuleHeapObject: exhausted memory is a null pointer, never an exception.
    if (outer) return FinishCreation(new AggregatedObject<T>(outer), iid, out);
    return FinishCreation(new StandaloneObject<T>(), iid, out);
}

}  // namespace velmora::server
