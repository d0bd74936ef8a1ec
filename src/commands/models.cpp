#include "commands/models.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/params.hpp"
#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "net/http_client.hpp"
#include "net/status.hpp"
#include "net/url.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

constexpr uint64_t kFetchTimeoutSecs = 15;
constexpr uint64_t kClaudeWindow = 200000;
constexpr std::string_view kWebPage =
    "该地址返回的是网页而非 API 响应：OpenAI 兼容端点的 Base URL 通常要以 /v1 结尾（例如 https://api.example.com/v1）";
constexpr std::string_view kNoList = "响应里没有模型列表（缺少 data / models 字段），请确认这是 API 端点而非网页地址";

std::string strip_model_base(std::string_view base) {
  base = util::trim(base);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string without_base_suffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

// Replaces every occurrence of the key (as given and as percent-encoded) by "***".
std::string redact_key(std::string text, std::string_view key) {
  if (key.empty()) return text;
  for (const std::string& k : {std::string(key), net::percent_encode(key)}) {
    for (size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 3)) text.replace(at, k.size(), "***");
  }
  return text;
}

// Only visible ASCII and tabs count; anything else reads as no Content-Type.
std::string content_type_of(const net::Response& r) {
  auto v = r.header("content-type");
  if (!v) return {};
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return *v;
}

std::string error_detail(std::string_view body) {
  // Walked step by step: an "error" that is a text or a list must not throw.
  if (auto j = util::json::parse(body); j && j->is_object()) {
    auto e = j->find("error");
    if (e != j->end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) return m->get<std::string>();
    }
  }
  if (body.size() <= 200) return std::string(body);
  return std::string(util::cut_bytes(body, 200)) + "…";
}

std::optional<uint64_t> token_count(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

std::vector<ModelEntry> read_entries(std::string_view protocol, const Json& doc) {
  std::vector<ModelEntry> out;
  const bool gemini = protocol == "gemini";
  const char* member = gemini ? "models" : "data";
  if (!doc.contains(member) || !doc[member].is_array()) return out;
  for (const Json& e : doc[member]) {
    if (!e.is_object()) continue;
    const char* id_key = gemini ? "name" : "id";
    if (!e.contains(id_key) || !e[id_key].is_string()) continue;
    ModelEntry m;
    std::string_view id = e[id_key].get_ref<const std::string&>();
    if (gemini) {
      while (id.starts_with("models/")) id.remove_prefix(7);
      m.context_length = token_count(e, "inputTokenLimit");
    } else if (protocol == "claude") {
      if (id.starts_with("claude")) m.context_length = kClaudeWindow;
    } else {
      for (std::string_view k : {"context_length", "max_model_len", "context_window", "max_context_length",
                                 "max_input_tokens"}) {
        if ((m.context_length = token_count(e, k))) break;
      }
      if (!m.context_length && e.contains("top_provider")) m.context_length = token_count(e["top_provider"], "context_length");
    }
    m.id = std::string(id);
    out.push_back(std::move(m));
  }
  return out;
}

net::Request list_request(std::string_view protocol, const std::string& c, std::string_view key) {
  net::Request req;
  if (protocol == "gemini") {
    req.url = fmt::format("{}/v1beta/models?pageSize=200&key={}", c, net::percent_encode(key));
  } else if (protocol == "claude") {
    req.url = c + "/v1/models?limit=1000";
    req.headers = {{"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}};
  } else {
    req.url = c + "/models";
    if (!key.empty()) req.headers = {{"Authorization", fmt::format("Bearer {}", key)}};
  }
  return req;
}

}  // namespace

std::vector<std::string> model_list_candidates(std::string_view protocol, std::string_view base_url) {
  const std::string base = strip_model_base(base_url);
  if (base.empty()) return {};
  std::vector<std::string> roots;
  if (base.starts_with("http://") || base.starts_with("https://")) {
    roots = {base};
  } else {
    roots = {"https://" + base};
    if (ai::is_loopback_base("http://" + base)) roots.push_back("http://" + base);
  }
  std::vector<std::string> out;
  for (const auto& r : roots) {
    if (protocol == "gemini") {
      out.push_back(without_base_suffix(r, "/v1beta"));
    } else if (protocol == "claude") {
      out.push_back(without_base_suffix(r, "/v1"));
    } else {
      out.push_back(r);
      if (!r.ends_with("/v1")) out.push_back(r + "/v1");
    }
  }
  return out;
}

Result<ModelList> fetch_provider_models(std::string_view protocol, std::string_view base_url, std::string_view api_key,
                                        std::stop_token stop) {
  const auto candidates = model_list_candidates(protocol, base_url);
  if (candidates.empty()) return fail("Base URL 不能为空");
  auto client = ai::http_client_for(candidates.front(), kFetchTimeoutSecs);
  if (!client) return fail(redact_key(std::move(client.error()), api_key));

  std::string last;
  for (const auto& c : candidates) {
    auto resp = client->send(list_request(protocol, c, api_key), stop);
    if (!resp) {
      last = fmt::format("请求失败: {}", resp.error());
      continue;
    }
    const std::string ctype = content_type_of(*resp);
    const std::string& body = resp->body;
    if (resp->status < 200 || resp->status > 299) {
      last = fmt::format("HTTP {}: {}", net::status_line(resp->status), error_detail(body));
      continue;
    }
    auto doc = util::json::parse(body);
    if (!doc) {
      const bool web_page = ctype.starts_with("text/html") || util::trim_start(body).starts_with("<");
      last = web_page ? std::string(kWebPage) : fmt::format("响应不是有效的模型列表 JSON（content-type: {}）", ctype);
      continue;
    }
    const bool has_data = doc->is_object() && doc->contains("data") && (*doc)["data"].is_array();
    const bool has_models = doc->is_object() && doc->contains("models") && (*doc)["models"].is_array();
    if (!has_data && !has_models) {
      last = std::string(kNoList);
      continue;
    }
    auto models = read_entries(protocol, *doc);
    std::ranges::stable_sort(models, {}, &ModelEntry::id);
    auto dup = std::ranges::unique(models, {}, &ModelEntry::id);
    models.erase(dup.begin(), dup.end());
    return ModelList{c, std::move(models)};
  }
  return fail(redact_key(std::move(last), api_key));
}

namespace {

// The bases sizes are stored under: the one that answered and the one the caller holds, so that
// the provider's own model is found by its stored base.
std::vector<std::string> size_bases(const ModelList& list, std::string_view given) {
  std::vector<std::string> bases{list.base};
  if (std::string own = strip_model_base(given); own != strip_model_base(list.base)) bases.push_back(std::move(own));
  return bases;
}

}  // namespace

Result<Json> list_provider_models(state::Ctx& ctx, std::string_view protocol, std::string_view base_url,
                                  std::string_view api_key, std::stop_token stop) {
  auto list = fetch_provider_models(protocol, base_url, api_key, stop);
  if (!list) return fail(std::move(list.error()));
  persist_model_context(ctx, size_bases(*list, base_url), list->models);
  Json models = Json::array();
  for (const auto& m : list->models)
    models.push_back({{"id", m.id}, {"context_length", m.context_length ? Json(*m.context_length) : Json(nullptr)}});
  return Json{{"base", list->base}, {"models", std::move(models)}};
}

void refresh_model_context(state::Ctx& ctx, std::string_view protocol, std::string_view base_url,
                           std::string_view api_key, std::stop_token stop) {
  // Runs as a background task: whatever goes wrong is dropped, never thrown out of the task.
  try {
    auto list = fetch_provider_models(protocol, base_url, api_key, stop);
    if (list) persist_model_context(ctx, size_bases(*list, base_url), list->models);
  } catch (const std::exception&) {
  }
}

void persist_model_context(state::Ctx& ctx, std::string_view base_url, std::span<const ModelEntry> models) {
  const std::string base(base_url);
  persist_model_context(ctx, std::span<const std::string>(&base, 1), models);
}

void persist_model_context(state::Ctx& ctx, std::span<const std::string> bases, std::span<const ModelEntry> models) {
  // A model list that would take "ai_config.json" past what the program reads back is not kept.
  auto kept = ctx.change_ai_config([&](ai::AiConfig& cfg) {
    for (const auto& base : bases)
      for (const auto& m : models)
        if (m.context_length) cfg.model_context[ai::model_context_key(base, m.id)] = *m.context_length;
  });
  if (!kept) util::log("model context sizes not kept: {}", kept.error());
}

std::optional<uint64_t> active_max_context(state::Ctx& ctx) {
  auto cfg = ctx.ai_config.lock();
  const ai::Provider* p = nullptr;
  for (const auto& q : cfg->providers)
    if (q.active) {
      p = &q;
      break;
    }
  if (!p && !cfg->providers.empty()) p = &cfg->providers.front();
  if (!p) return std::nullopt;
  const std::string base = strip_model_base(p->base_url);
  if (auto it = cfg->model_context.find(ai::model_context_key(base, p->model)); it != cfg->model_context.end())
    return it->second;
  if (!p->model.empty()) {
    const std::string prefix = base + "|";
    std::optional<uint64_t> smallest;
    for (auto it = cfg->model_context.lower_bound(prefix); it != cfg->model_context.end() && it->first.starts_with(prefix);
         ++it)
      smallest = smallest ? std::min(*smallest, it->second) : it->second;
    if (smallest) return smallest;
  }
  if (p->model.starts_with("claude")) return kClaudeWindow;
  return std::nullopt;
}

}  // namespace commands
