#pragma once
// The plug-ins of a process as its context holds them: the list of the last synchronisation
// (disabled plug-ins included, sorted by id), the lock that puts synchronisations in a row, and
// the jobs whose run has not ended yet. Nothing here is saved.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "plugins/plugin.hpp"
#include "util/guarded.hpp"

namespace plugins {

struct Table {
  util::Guarded<std::vector<Plugin>> list;
  // Held for a whole synchronisation, so that two never mix their stores. Taken before any store
  // lock and never while one is held.
  std::mutex sync_mu;
  // Keys "<plug-in id>/<job name>" of the job runs under way.
  util::Guarded<std::set<std::string>> running;
};

}  // namespace plugins
