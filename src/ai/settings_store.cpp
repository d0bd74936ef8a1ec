#include "ai/settings_store.hpp"

#include "state/store_io.hpp"

// Saving is compiled here, once, which keeps it out of the store's header.
template class state::JsonFile<ai::AiConfig>;

namespace ai {

SettingsStore::SettingsStore(const std::filesystem::path& data_dir)
    : state::JsonFile<AiConfig>(data_dir / "ai_config.json", state::Layout::Pretty,
                                state::read_json<AiConfig>(data_dir / "ai_config.json", nullptr, state::kSettingsFileLimit)
                                    .value_or(AiConfig{}),
                                util::kSecretFileMode, state::kSettingsFileLimit) {}

}  // namespace ai
