// The entry point. Run modes (desktop, worker, terminal, guardian) join here as they land; for
// now it loads the shared context, which creates and repairs the data directory, and reports it.
#include <cstdio>
#include <string_view>

#include "ai/settings_store.hpp"
#include "app/version.hpp"
#include "crash/crash.hpp"
#include "registry/builtin_dispatch.hpp"
#include "registry/tool_store.hpp"
#include "session/session.hpp"
#include "script/script.hpp"
#include "script_runtime.hpp"
#include "state/ctx.hpp"

int main(int argc, char** argv) {
  // One script run for a parent process of ours: nothing else of the program starts.
  if (argc >= 2 && std::string_view(argv[1]) == script::kChildArg) return script::child_main();
  auto ctx = state::Ctx::load();
  if (!ctx) {
    std::fprintf(stderr, "[QAV] %s\n", ctx.error().c_str());
    return 1;
  }
  crash::install((*ctx)->data_dir);
  script_runtime::install_interpreter_runner(**ctx);
  registry::install_builtin_handlers(**ctx);
  auto sessions = (*ctx)->sessions.get();
  std::printf("%s %s\ndata directory: %s\nproviders: %zu, tools: %zu, sessions: %zu\n", app::kName.data(),
              app::kVersion.data(), (*ctx)->data_dir.c_str(), (*ctx)->ai_config.get().providers.size(), (*ctx)->tools.get().size(),
              sessions.sessions.size());
  return 0;
}
