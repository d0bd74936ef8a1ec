#pragma once
// Plug-ins at work in a process: the synchronisation that turns the plug-in folders into tools,
// skills and memories, the instructions they add to the system prompt, and the window's listing.
//
// Only the desktop's main process synchronises (at start-up, on a refresh and on a toggle); the
// worker and a terminal see the contributions through the store files. Synchronisations run one
// at a time (plugins::Table::sync_mu); each store's old contributions are swapped for the new
// ones under one hold of that store's lock. Any thread; sync blocks on file work.
#include <cstddef>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace state {
class Ctx;
}
namespace trace {
class Tracer;
}

namespace plugins {

// What one synchronisation did: the counts of its trace line and the scan errors.
struct SyncReport {
  size_t plugins = 0;  // every plug-in found, disabled ones included
  size_t tools = 0;    // contributions now in the stores
  size_t memories = 0;
  size_t skills = 0;
  std::vector<std::string> errors;
};

// Scans the plug-ins folder, replaces the context's plug-in list, and replaces every tool, skill
// and memory marked "plugin:" by those of the enabled plug-ins (new skills and memories get short
// ids; a tool keeps its paused state; a tool whose id or name is taken is skipped with an error).
// Writes "tools.json", "skills.json" and "memories.json", then asks the worker to reload once, and
// traces "sync: ..." (and "scan errors: ..." when there were any) under "plugins". Never fails.
SyncReport sync(state::Ctx& ctx);
SyncReport sync(state::Ctx& ctx, const trace::Tracer& tracer);

// "\n## Plugin instructions\n" and one "### Plugin `<name>`" section per non-blank prompt of an
// enabled plug-in; empty when there is none.
std::string prompt_fragment(state::Ctx& ctx);

// {"dir": the plug-ins folder, "plugins": the listing of each plug-in of the last synchronisation}.
util::json::Json list(state::Ctx& ctx);

}  // namespace plugins
