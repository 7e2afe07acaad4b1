// Per-module state and the guard that makes a module's state current for a thread.
//
// Each module (the DLL, or a program) has one static ModuleState. Entry points that
// need their own module's state construct a ModuleStateGuard with ThisModuleState();
// the guard puts the thread's previous state back when it goes out of scope, on every
// exit including an exception passing through.
#pragma once

namespace velmora::support {

struct ModuleState {
    void* instance = nullptr;  // the module's instance handle, once the module has started
};

// This module's static state.
ModuleState& ThisModuleState();

// The calling thread's current module state (null until a guard has set one).
ModuleState* CurrentModuleState();

class ModuleStateGuard {
public:
    explicit ModuleStateGuard(ModuleState& state);
    ~ModuleStateGuard();
    ModuleStateGuard(const ModuleStateGuard&) = delete;
    ModuleStateGuard& operator=(const ModuleStateGuard&) = delete;

private:
    ModuleState* m_previous;
};

}  // namespace velmora::support
