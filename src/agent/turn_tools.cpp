#include "agent/turn_tools.hpp"

#include <optional>
#include <string>
#include <vector>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "memory/memory.hpp"
#include "memory/store.hpp"
#include "registry/dispatch.hpp"
#include "script_runtime/script_runtime.hpp"
#include "state/ctx.hpp"
#include "util/channel.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace agent {

namespace {

// The member when it is a string, else "".
std::string string_member(const Json& params, const char* key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// How the program's job ended: its result, or the failure of the job itself.
struct PoolDone {
  std::optional<Result<Json>> value;
  std::string failure;
};

}  // namespace

bool is_turn_tool(std::string_view name) {
  return name == kRunScriptTool || name == kAddMemoryTool || name == kMemoryTool;
}

Result<Json> run_script_tool(const std::shared_ptr<state::Ctx>& ctx, const Json& params, std::stop_token stop,
                             std::chrono::milliseconds grace) {
  const std::string runtime = string_member(params, "runtime");
  const std::string code = string_member(params, "code");
  std::optional<Json> script_params = Json::object();
  if (params.is_object())
    if (auto it = params.find("params"); it != params.end()) script_params = *it;
  if (runtime.empty() || code.empty()) return fail("run_script requires runtime and code parameters");
  const uint32_t limit = registry::interpreter_limit(ctx->config.lock()->tool_timeout_secs);

  auto ch = std::make_shared<util::Channel<PoolDone>>();
  // Closes the channel when the job ends, also when it ends without a result.
  auto closer = std::shared_ptr<void>(nullptr, [ch](void*) { ch->close(); });
  // A thread of its own rather than a pool job: a program whose call was given up without a stop
  // runs on to its limit (up to ten minutes) and must not hold a worker that other calls wait for.
  try {
    // The call's stop token goes with the program: a stopped turn ends its process group and its
    // temporary folder at once instead of at the limit.
    util::spawn("run-script", [ch, closer, ctx, runtime, code, script_params, limit, stop]() mutable {
      PoolDone done;
      try {
        done.value = script_runtime::run(*ctx, runtime, code, script_params, std::chrono::seconds(limit), stop);
      } catch (const std::exception& e) {
        done.failure = e.what();
      } catch (...) {
        done.failure = "unknown exception";
      }
      ch->send(std::move(done));
    });
  } catch (const std::exception& e) {
    return fail("脚本任务失败: {}", e.what());
  }
  closer.reset();

  auto got = ch->recv_for(std::chrono::seconds(limit) + grace, stop);
  if (!got && stop.stop_requested()) return fail(std::string(registry::kCallCancelled));
  if (!got && ch->closed()) return fail("脚本任务失败: the task ended without a result");
  if (got && !got->value) return fail("脚本任务失败: {}", got->failure);

  Result<Json> outcome = fail("Script execution timed out ({}s)", limit);
  if (got) outcome = std::move(*got->value);
  const bool ok = outcome.has_value();
  audit::record(*ctx, "ai-self", "script.run", kRunScriptTool, Json{{"ok", ok}}, ok);
  return outcome;
}

Result<Json> add_memory_tool(state::Ctx& ctx, const Json& params) {
  const std::string content = string_member(params, "content");
  // A blank memory would be stored empty (the store trims) while the model is told it was kept.
  if (util::trim(content).empty()) return fail("add_memory requires the content parameter");
  std::string kind = "raw";
  if (params.is_object())
    if (auto it = params.find("kind"); it != params.end() && it->is_string()) kind = it->get<std::string>();
  if (auto added = memory::add_memory(ctx.memory_store, content, kind, "ai"); !added) return fail(added.error());
  return Json{{"saved", content}};
}

Result<Json> memory_tool(state::Ctx& ctx, const Json& params) {
  const std::string id = string_member(params, "id");
  if (id.empty()) return fail("memory requires the id parameter");
  const std::string wanted = util::ascii_lower(id);
  auto list = ctx.memories.lock();
  std::vector<std::string> ids;
  for (const auto& m : *list) {
    if (util::ascii_lower(m.id) == wanted)
      return Json{{"content", m.content}, {"id", m.id}, {"kind", m.kind}, {"source", m.source}, {"ts", m.ts}};
    ids.push_back(m.id);
  }
  std::string listed;
  for (const auto& i : ids) listed += (listed.empty() ? "" : ", ") + i;
  return fail("memory '{}' not found. Available ids: {}", id, ids.empty() ? std::string("(none)") : listed);
}

}  // namespace agent
