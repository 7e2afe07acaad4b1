// CVelmoraApp, the module's application object: its InitInstance runs module start and
// its ExitInstance module stop, so the module record is in place before any entry point
// can be called and torn down at unload, before the static destructors.
#pragma once

#include "support/win/Application.h"

namespace velmora::server {

class CVelmoraApp : public support::Application {
public:
    bool InitInstance() override;
    int ExitInstance() override;
};

}  // namespace velmora::server
