#pragma once
// Model lists and context sizes: fetching a provider's model list (trying the likely forms of
// its base URL), storing the context sizes it names in the provider settings keyed by
// "base|model", and looking up the size of the active model.
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

struct ModelEntry {
  std::string id;
  std::optional<uint64_t> context_length;
  bool operator==(const ModelEntry&) const = default;
};

struct ModelList {
  std::string base;  // the candidate base URL that answered
  std::vector<ModelEntry> models;  // sorted by id, one entry per id
};

// The base URLs a fetch tries, in order. A base without a scheme is tried over https, and over
// http only for a loopback host: a key never goes in clear to a host the user did not name with
// "http://". Empty for a blank base.
std::vector<std::string> model_list_candidates(std::string_view protocol, std::string_view base_url);

// Fetches the model list: one GET per candidate until one answers with a list; the error is that
// of the last candidate tried ("Base URL 不能为空" for a blank base). No error text carries the key.
Result<ModelList> fetch_provider_models(std::string_view protocol, std::string_view base_url, std::string_view api_key,
                                        std::stop_token stop = {});

// The IPC command: fetch, store the sizes, answer {"base", "models": [{"context_length", "id"}]}.
Result<Json> list_provider_models(state::Ctx& ctx, std::string_view protocol, std::string_view base_url,
                                  std::string_view api_key, std::stop_token stop = {});

// Fetches and stores the sizes; every failure is dropped. Runs on the caller's thread (start-up
// and activation run it on a task of their own).
void refresh_model_context(state::Ctx& ctx, std::string_view protocol, std::string_view base_url,
                           std::string_view api_key, std::stop_token stop = {});

// Stores the known lengths under "base|id" for each of `bases` and saves "ai_config.json"
// (also when nothing had a length).
void persist_model_context(state::Ctx& ctx, std::string_view base_url, std::span<const ModelEntry> models);
void persist_model_context(state::Ctx& ctx, std::span<const std::string> bases, std::span<const ModelEntry> models);

// The context size of the provider in use's model: the value stored for exactly its base and
// model; else, with a model id, the smallest size stored for its base; else 200000 for a
// "claude" model; else none.
std::optional<uint64_t> active_max_context(state::Ctx& ctx);

}  // namespace commands
