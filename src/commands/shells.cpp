#include "commands/shells.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "shellbg/jobs.hpp"
#include "state/ctx.hpp"
#include "worker/host.hpp"

namespace commands {

using Json = nlohmann::json;

namespace {

std::string not_found(const std::string& job_id) { return fmt::format("后台命令 {} 不存在或已结束", job_id); }

std::optional<std::string> text_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Json list_running_shells(const std::shared_ptr<state::Ctx>& ctx) {
  Json out = Json::array();
  if (!ctx) return out;
  if (worker::active(*ctx)) {
    if (auto r = worker::post_worker(*ctx, "/w/shells", Json::object()); r && r->is_array())
      for (auto& e : *r) out.push_back(std::move(e));
  }
  std::set<std::string> listed;
  for (const auto& e : out)
    if (auto id = text_member(e, "job_id")) listed.insert(*id);
  for (auto& e : shellbg::list(*ctx)) {
    auto id = text_member(e, "job_id");
    if (id && listed.contains(*id)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

Result<Json> get_shell_detail(const std::shared_ptr<state::Ctx>& ctx, const std::string& job_id) {
  if (!ctx) return fail(not_found(job_id));
  if (worker::active(*ctx)) {
    // The worker says "not_found" with an "error" text for a job it does not hold.
    if (auto r = worker::post_worker(*ctx, "/w/shell_detail", Json{{"id", job_id}}); r && !text_member(*r, "error"))
      return std::move(*r);
  }
  if (auto d = shellbg::detail(*ctx, job_id)) return std::move(*d);
  return fail(not_found(job_id));
}

Result<Json> cancel_shell(state::Ctx& ctx, const std::string& job_id) {
  if (worker::active(ctx)) {
    if (auto r = worker::post_worker(ctx, "/w/shell_cancel", Json{{"id", job_id}}); r && r->is_object()) {
      auto it = r->find("cancelled");
      if (it != r->end() && it->is_boolean() && it->get<bool>()) return std::move(*r);
    }
  }
  if (!shellbg::cancel(ctx, job_id)) return fail(not_found(job_id));
  audit::record(ctx, "local-user", "shell.cancel_request", job_id, Json::object(), true);
  return Json{{"cancelled", true}, {"job_id", job_id}};
}

}  // namespace commands
