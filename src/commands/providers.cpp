#include "commands/providers.hpp"

#include <nlohmann/json.hpp>

#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "audit/audit.hpp"
#include "commands/models.hpp"
#include "state/ctx.hpp"
#include "util/ids.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

constexpr std::string_view kProviderActor = "local-user";
constexpr std::string_view kNoProviderText = "提供方不存在";

std::string trimmed_text(std::string_view s) { return std::string(util::trim(s)); }

std::string trimmed_or(std::string_view given, std::string_view fallback) {
  auto t = util::trim(given);
  return std::string(t.empty() ? fallback : t);
}

// The base URL as an update stores it: trailing slashes gone, "https://" added when it names no
// scheme.
std::string updated_base(std::string_view given, std::string_view protocol) {
  std::string_view b = util::trim(given);
  if (b.empty()) return std::string(default_base_url(protocol));
  while (b.ends_with('/')) b.remove_suffix(1);
  if (b.starts_with("http://") || b.starts_with("https://")) return std::string(b);
  return "https://" + std::string(b);
}

}  // namespace

std::string normalize_protocol(std::string_view protocol) {
  if (protocol == "gemini" || protocol == "claude") return std::string(protocol);
  return "openai";
}

std::string_view default_base_url(std::string_view p) {
  if (p == "claude") return "https://api.anthropic.com";
  if (p == "gemini") return "https://generativelanguage.googleapis.com";
  return "https://api.openai.com/v1";
}

std::string_view default_model(std::string_view p) {
  if (p == "claude") return "claude-3-5-sonnet-latest";
  if (p == "gemini") return "gemini-1.5-flash";
  return "gpt-4o-mini";
}

Json list_providers(state::Ctx& ctx) {
  Json list = Json::array();
  for (const auto& p : ctx.ai_config.get().providers) list.push_back(util::json::to_value(p));
  return Json{{"providers", std::move(list)}};
}

Result<Json> add_provider(state::Ctx& ctx, std::string_view name, std::string_view protocol, std::string_view base_url,
                          std::string_view api_key, std::string_view model) {
  ai::Provider p;
  p.protocol = normalize_protocol(protocol);
  p.base_url = trimmed_or(base_url, default_base_url(p.protocol));
  p.model = trimmed_or(model, default_model(p.protocol));
  p.name = trimmed_or(name, p.protocol);
  p.api_key = trimmed_text(api_key);
  p.id = util::uuid_simple();
  auto added = ctx.change_ai_config([&](ai::AiConfig& cfg) {
    p.active = cfg.providers.empty();
    cfg.providers.push_back(p);
  });
  if (!added) return fail(std::move(added.error()));
  audit::record(ctx, kProviderActor, "ai.provider.add", p.id, Json::object(), true);
  return Json{{"id", p.id}};
}

Result<Json> update_provider(state::Ctx& ctx, std::string_view id, std::string_view name, std::string_view protocol,
                             std::string_view base_url, std::string_view api_key, std::string_view model) {
  bool found = false;
  auto saved = ctx.change_ai_config([&](ai::AiConfig& cfg) {
    auto it = std::ranges::find(cfg.providers, id, &ai::Provider::id);
    found = it != cfg.providers.end();
    if (!found) return;
    const std::string proto = normalize_protocol(protocol);
    it->name = trimmed_or(name, proto);
    it->base_url = updated_base(base_url, proto);
    it->model = trimmed_or(model, default_model(proto));
    it->api_key = trimmed_text(api_key);
    it->protocol = proto;
  });
  if (!saved) return fail(std::move(saved.error()));
  if (!found) return fail(std::string(kNoProviderText));
  audit::record(ctx, kProviderActor, "ai.provider.update", id, Json::object(), true);
  return Json{{"saved", true}};
}

Result<Json> remove_provider(state::Ctx& ctx, std::string_view id) {
  auto saved = ctx.change_ai_config([&](ai::AiConfig& cfg) {
    auto it = std::ranges::find(cfg.providers, id, &ai::Provider::id);
    const bool was_active = it != cfg.providers.end() && it->active;
    std::erase_if(cfg.providers, [&](const ai::Provider& p) { return p.id == id; });
    if (was_active && !cfg.providers.empty()) cfg.providers.front().active = true;
  });
  if (!saved) return fail(std::move(saved.error()));
  audit::record(ctx, kProviderActor, "ai.provider.remove", id, Json::object(), true);
  return Json{{"removed", true}};
}

Result<Json> set_provider_active(state::Ctx& ctx, std::string_view id, bool active) {
  auto known = [&](const ai::AiConfig& cfg) {
    return std::ranges::find(cfg.providers, id, &ai::Provider::id) != cfg.providers.end();
  };
  if (!ctx.ai_config.with(known)) return fail(std::string(kNoProviderText));
  bool found = false;
  auto saved = ctx.change_ai_config([&](ai::AiConfig& cfg) {
    found = known(cfg);
    if (!found) return;
    for (auto& p : cfg.providers) {
      if (active) {
        p.active = p.id == id;
      } else if (p.id == id) {
        p.active = false;
      }
    }
  });
  if (!saved) return fail(std::move(saved.error()));
  if (!found) return fail(std::string(kNoProviderText));
  if (active) {
    // The provider is copied by the task itself: it may have changed or gone by then.
    util::spawn("model-context", [keep = ctx.shared_from_this(), id = std::string(id)] {
      std::optional<ai::Provider> p;
      {
        auto cfg = keep->ai_config.lock();
        auto it = std::ranges::find(cfg->providers, id, &ai::Provider::id);
        if (it != cfg->providers.end()) p = *it;
      }
      if (p) refresh_model_context(*keep, p->protocol, p->base_url, p->api_key);
    });
  }
  audit::record(ctx, kProviderActor, "ai.provider.active", id, Json{{"active", active}}, true);
  return Json{{"active", active}};
}

Json get_ai_params(state::Ctx& ctx) {
  auto cfg = ctx.ai_config.get();
  return Json{{"reasoning_effort", cfg.reasoning_effort},
              {"temperature", cfg.temperature ? Json(*cfg.temperature) : Json(nullptr)}};
}

Result<Json> set_ai_params(state::Ctx& ctx, std::optional<double> temperature, std::string_view reasoning_effort) {
  const bool known = reasoning_effort == "low" || reasoning_effort == "medium" || reasoning_effort == "high";
  const std::string effort = known ? std::string(reasoning_effort) : std::string();
  auto saved = ctx.change_ai_config([&](ai::AiConfig& cfg) {
    // NaN fails both comparisons and is cleared like any other out-of-range value.
    if (temperature && *temperature >= 0.0 && *temperature <= 2.0) {
      cfg.temperature = *temperature;
    } else {
      cfg.temperature.reset();
    }
    cfg.reasoning_effort = effort;
  });
  if (!saved) return fail(std::move(saved.error()));
  audit::record(ctx, "local-app", "ai.params", "set",
                Json{{"reasoning_effort", effort}, {"temperature", temperature ? Json(*temperature) : Json(nullptr)}},
                true);
  return Json{{"ok", true}};
}

}  // namespace commands
