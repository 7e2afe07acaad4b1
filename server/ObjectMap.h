// The module's object map: one entry, the class Velmora, then the all-zero end marker.
#pragma once

#include "server/ModuleRecord.h"

namespace velmora::server {

ObjectMapEntry* VelmoraObjectMap();

}  // namespace velmora::server
