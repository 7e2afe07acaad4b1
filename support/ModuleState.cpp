#include "support/ModuleState.h"

namespace velmora::support {

namespace {
ModuleState g_moduleState;
thread_local ModuleState* t_current = nullptr;
}  // namespace

ModuleState& ThisModuleState() { return g_moduleState; }

ModuleState* CurrentModuleState() { return t_current; }

ModuleStateGuard::ModuleStateGuard(ModuleState& state) : m_previous(t_current) { t_current = &state; }

ModuleStateGuard::~ModuleStateGuard() { t_current = m_previous; }

}  // namespace velmora::support
