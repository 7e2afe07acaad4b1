#include "server/ObjectMap.h"

#include "server/CVelmora.h"
#include "server/ClassObject.h"
#include "server/Registrar.h"

namespace velmora::server {

namespace {

// Applies the registration script (resource "REGISTRY" 102) in the given direction, with
// no replacement values of the class's own.
HRESULT UpdateVelmoraRegistry(bool doRegister) { return ApplyRegistrationScript(doRegister); }

const char* NoDescription() { return nullptr; }

const void* NoCategoryMap() { return nullptr; }

void NoClassStartStop(bool) {}

ObjectMapEntry g_objectMap[] = {
    {&CLSID_Velmora, UpdateVelmoraRegistry, CreateClassObject, CreateVelmoraInstance, nullptr, 0, NoDescription,
     NoCategoryMap, NoClassStartStop},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
};

}  // namespace

ObjectMapEntry* VelmoraObjectMap() { return g_objectMap; }

}  // namespace velmora::server
