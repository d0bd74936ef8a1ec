#include "ai/records.hpp"

#include "util/time.hpp"
#include "util/utf8.hpp"

namespace ai {

std::string now_ts() { return util::now_ts(); }

ChatMessage ChatMessage::user(std::string content) {
  ChatMessage m{"user", std::move(content)};
  m.ts = now_ts();
  return m;
}

ChatMessage ChatMessage::assistant(std::string content) {
  ChatMessage m{"assistant", std::move(content)};
  m.ts = now_ts();
  return m;
}

ChatMessage ChatMessage::system(std::string content) { return ChatMessage{"system", std::move(content)}; }

std::optional<Provider> AiConfig::active_provider() const {
  for (const auto& p : providers)
    if (p.active) return p;
  if (!providers.empty()) return providers.front();
  return std::nullopt;
}

std::string model_context_key(std::string_view base_url, std::string_view model) {
  std::string_view base = util::trim(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}|{}", base, model);
}

std::string mask_api_key(std::string_view key) {
  if (key.empty()) return {};
  size_t n = util::char_count(key);
  // Short keys show nothing of themselves; longer ones only their last four characters.
  if (n <= 8) return "****";
  size_t skip = n - 4;
  std::string_view rest = key;
  rest.remove_prefix(util::cut_chars(key, skip).size());
  return "****" + std::string(rest);
}

Provider masked(Provider p) {
  p.api_key = mask_api_key(p.api_key);
  return p;
}

}  // namespace ai
