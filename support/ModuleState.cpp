#include "support/ModuleState.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::support {

namespace {

ModuleState g_moduleState;

#ifdef _WIN32
// A TLS slot of our own instead of thread_local: the toolchain's emulated thread-local
// storage keeps per-thread blocks that are never given back when the module unloads, so
// a process that loads and unloads the module again and again would lose memory each time.
// The slot is taken while the module's static objects are built and freed with them.
class CurrentStateSlot {
public:
    CurrentStateSlot() : m_index(TlsAlloc()) {}
    ~CurrentStateSlot() {
        if (m_index != TLS_OUT_OF_INDEXES) TlsFree(m_index);
    }
    ModuleState* Get() const {
        return m_index == TLS_OUT_OF_INDEXES ? nullptr : static_cast<ModuleState*>(TlsGetValue(m_index));
    }
    void Set(ModuleState* state) const {
        if (m_index != TLS_OUT_OF_INDEXES) TlsSetValue(m_index, state);
    }

private:
    DWORD m_index;
};
CurrentStateSlot g_current;

ModuleState* GetCurrent() { return g_current.Get(); }
void SetCurrent(ModuleState* state) { g_current.Set(state); }
#else
thread_local ModuleState* t_current = nullptr;

ModuleState* GetCurrent() { return t_current; }
void SetCurrent(ModuleState* state) { t_current = state; }
#endif

}  // namespace

ModuleState& ThisModuleState() { return g_moduleState; }

ModuleState* CurrentModuleState() { return GetCurrent(); }

ModuleStateGuard::ModuleStateGuard(ModuleState& state) : m_previous(GetCurrent()) { SetCurrent(&state); }

ModuleStateGuard::~ModuleStateGuard() { SetCurrent(m_previous); }

}  // namespace velmora::support
