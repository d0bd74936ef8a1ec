#pragma once
// A plug-in manifest as the plug-in synchronisation reads it. The fields arrive with the
// plug-in subsystem; the shared context only holds the list.
#include <string>

namespace plugins {

struct Plugin {
  std::string id;
};

}  // namespace plugins
