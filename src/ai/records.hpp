#pragma once
// The records that carry a conversation and the provider settings through the whole system.
// Plain values; their JSON forms are declared with util::json::Record below.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/record.hpp"

namespace ai {

using util::json::Json;

// Current local time "%Y-%m-%d %H:%M:%S".
std::string now_ts();

// One tool call as history stores it, with its outcome.
struct ToolCallRecord {
  std::string tool;
  Json params;  // any JSON value, null included
  bool ok = false;
  Json result;  // any JSON value, null included
};

// One message of a session's history.
struct ChatMessage {
  std::string role;
  std::string content;
  std::vector<ToolCallRecord> tool_calls;
  std::optional<std::string> thinking;
  std::optional<std::string> ts;
  std::optional<Json> diagram;

  static ChatMessage user(std::string content);
  static ChatMessage assistant(std::string content);
  static ChatMessage system(std::string content);
};

// One model provider.
struct Provider {
  std::string id;
  std::string name;
  std::string protocol;  // "openai", "claude", "gemini"; anything else is served as "openai"
  std::string base_url;
  std::string api_key;
  std::string model;
  bool active = false;
};

// The provider settings kept in "ai_config.json".
struct AiConfig {
  std::vector<Provider> providers;
  std::string reasoning_effort;
  std::optional<double> temperature;
  std::map<std::string, uint64_t> model_context;
  std::optional<uint64_t> max_output_tokens;

  // The first active provider, else the first provider; none without providers.
  std::optional<Provider> active_provider() const;
};

// Key of `model_context`: the trimmed base URL without trailing slashes, "|", the model id.
std::string model_context_key(std::string_view base_url, std::string_view model);

// An API key as listings show it: never the whole key (the last four characters at most).
std::string mask_api_key(std::string_view key);

// A provider record with its key masked, for listings sent to front ends and over APIs.
Provider masked(Provider p);

// The key by which a text-protocol call line marks arguments that were not valid JSON; the
// dispatcher refuses such calls and tells the model why.
inline constexpr std::string_view kInvalidArgsKey = "__invalid_arguments";

// A tool call as the model made it in native tool calling.
struct NativeToolCall {
  std::string id;
  std::string name;
  Json arguments;
  // The model's argument text when it was not valid JSON: the call must not run, and the model
  // is told so (`arguments` is then an empty object).
  std::optional<std::string> invalid_arguments;
};

// The outcome of one executed native call.
struct ToolResult {
  Json result;
  bool ok = false;
};

// One completed native round: the i-th result answers the i-th call.
struct ToolExchange {
  std::vector<NativeToolCall> calls;
  std::vector<ToolResult> results;
};

}  // namespace ai

template <>
struct util::json::Record<ai::ToolCallRecord> {
  static constexpr std::string_view name = "ToolCallRecord";
  static constexpr auto fields = std::tuple{field("tool", &ai::ToolCallRecord::tool),
                                            field("params", &ai::ToolCallRecord::params),
                                            field("ok", &ai::ToolCallRecord::ok),
                                            field("result", &ai::ToolCallRecord::result)};
};

template <>
struct util::json::Record<ai::ChatMessage> {
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields = std::tuple{field("role", &ai::ChatMessage::role),
                                            field("content", &ai::ChatMessage::content),
                                            field("tool_calls", &ai::ChatMessage::tool_calls, kDefault | kSkipIfEmpty),
                                            field("thinking", &ai::ChatMessage::thinking, kSkipIfNone),
                                            field("ts", &ai::ChatMessage::ts, kSkipIfNone),
                                            field("diagram", &ai::ChatMessage::diagram, kSkipIfNone)};
};

template <>
struct util::json::Record<ai::Provider> {
  static constexpr std::string_view name = "Provider";
  static constexpr auto fields =
      std::tuple{field("id", &ai::Provider::id),           field("name", &ai::Provider::name),
                 field("protocol", &ai::Provider::protocol), field("base_url", &ai::Provider::base_url),
                 field("api_key", &ai::Provider::api_key), field("model", &ai::Provider::model),
                 field("active", &ai::Provider::active)};
};

template <>
struct util::json::Record<ai::AiConfig> {
  static constexpr std::string_view name = "AiConfig";
  static constexpr auto fields = std::tuple{field("providers", &ai::AiConfig::providers, kDefault),
                                            field("reasoning_effort", &ai::AiConfig::reasoning_effort, kDefault),
                                            field("temperature", &ai::AiConfig::temperature),
                                            field("model_context", &ai::AiConfig::model_context, kDefault),
                                            field("max_output_tokens", &ai::AiConfig::max_output_tokens)};
};
