#pragma once
// A plug-in manifest as the plug-in synchronisation reads it. The fields, and the list's place
// in the context, arrive with the plug-in subsystem.
#include <string>

namespace plugins {

struct Plugin {
  std::string id;
};

}  // namespace plugins
