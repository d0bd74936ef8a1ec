#pragma once
// The provider commands of the main window: the list of model providers and the two generation
// parameters kept with them in "ai_config.json". Each edit takes the provider-settings lock only
// for the in-memory change, then saves the file and writes one audit record. Any thread.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

// "gemini", "claude" and "openai" as given (exact bytes); anything else is "openai".
std::string normalize_protocol(std::string_view protocol);
// The public API base of each family ("/v1" for the OpenAI API) and its default model.
std::string_view default_base_url(std::string_view normalized_protocol);
std::string_view default_model(std::string_view normalized_protocol);

// {"providers": every record in stored order, keys included (the window's settings view edits
// them)}.
Json list_providers(state::Ctx& ctx);
// Appends a provider; the first one of an empty list becomes active. {"id"}.
Result<Json> add_provider(state::Ctx& ctx, std::string_view name, std::string_view protocol, std::string_view base_url,
                          std::string_view api_key, std::string_view model);
// Rewrites a provider's fields (id and active flag stay). {"saved": true}; "提供方不存在".
Result<Json> update_provider(state::Ctx& ctx, std::string_view id, std::string_view name, std::string_view protocol,
                             std::string_view base_url, std::string_view api_key, std::string_view model);
// Removes the provider; when it was the active one, the first remaining one takes over.
// {"removed": true}, also for an unknown id.
Result<Json> remove_provider(state::Ctx& ctx, std::string_view id);
// Activates (switching every other off and refreshing its context sizes in the background) or
// deactivates a provider. {"active"}; "提供方不存在".
Result<Json> set_provider_active(state::Ctx& ctx, std::string_view id, bool active);

// {"reasoning_effort", "temperature" (null when none)}.
Json get_ai_params(state::Ctx& ctx);
// Temperature kept only within 0..2, effort only "low"/"medium"/"high" (else empty). {"ok": true}.
Result<Json> set_ai_params(state::Ctx& ctx, std::optional<double> temperature, std::string_view reasoning_effort);

}  // namespace commands
