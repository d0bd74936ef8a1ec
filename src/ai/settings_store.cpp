#include "ai/settings_store.hpp"

#include "state/store_io.hpp"

// Saving is compiled here, once, which keeps it out of the store's header.
template class state::JsonFile<ai::AiConfig>;

namespace ai {

namespace {

AiConfig read_settings(const std::filesystem::path& data_dir) {
  return state::read_json<AiConfig>(data_dir / "ai_config.json", nullptr, state::kSettingsFileLimit).value_or(AiConfig{});
}

}  // namespace

SettingsStore::SettingsStore(const std::filesystem::path& data_dir, std::optional<AiConfig> as_read)
    : state::JsonFile<AiConfig>(data_dir / "ai_config.json", state::Layout::Pretty,
                                as_read ? std::move(*as_read) : read_settings(data_dir), util::kSecretFileMode,
                                state::kSettingsFileLimit) {}

Result<std::optional<AiConfig>> reread_settings(const std::filesystem::path& data_dir) {
  return state::reread_json<AiConfig>(data_dir / "ai_config.json", state::kSettingsFileLimit);
}

}  // namespace ai
