#include "commands/runtimes.hpp"

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "runtime/store.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

namespace commands {

namespace {

constexpr std::string_view kRuntimeActor = "local-user";

Json runtime_records(const std::vector<runtime::Runtime>& list) {
  Json out = Json::array();
  for (const auto& r : list) out.push_back(util::json::to_value(r));
  return out;
}

}  // namespace

Result<Json> add_runtime(state::Ctx& ctx, std::string_view id, std::string_view name, std::string_view path,
                         std::string_view lang) {
  auto added = runtime::add_manual(ctx.runtimes, id, name, path, lang);
  if (!added) return fail(std::move(added.error()));
  audit::record(ctx, kRuntimeActor, "runtime.add", added->id, Json{{"path", added->path}}, true);
  return Json{{"runtime", util::json::to_value(*added)}};
}

Json list_runtimes(state::Ctx& ctx) { return Json{{"runtimes", runtime_records(ctx.runtimes.get())}}; }

Json refresh_runtimes(state::Ctx& ctx) {
  auto list = runtime::refresh(ctx.runtimes);
  audit::record(ctx, kRuntimeActor, "runtime.refresh", "detect", Json{{"count", list.size()}}, true);
  return Json{{"runtimes", runtime_records(list)}};
}

Result<Json> remove_runtime(state::Ctx& ctx, std::string_view id) {
  if (auto r = runtime::remove(ctx.runtimes, id); !r) return fail(std::move(r.error()));
  audit::record(ctx, kRuntimeActor, "runtime.remove", id, Json::object(), true);
  return Json{{"removed", std::string(id)}};
}

Result<Json> set_runtime_enabled(state::Ctx& ctx, std::string_view id, bool enabled) {
  auto set = runtime::set_enabled(ctx.runtimes, id, enabled);
  if (!set) return fail(std::move(set.error()));
  audit::record(ctx, kRuntimeActor, *set ? "runtime.enable" : "runtime.disable", id, Json{{"enabled", *set}}, true);
  return Json{{"id", std::string(id)}, {"enabled", *set}};
}

}  // namespace commands
