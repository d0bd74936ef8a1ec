#include "ai/settings_store.hpp"

namespace ai {

SettingsStore::SettingsStore(const std::filesystem::path& data_dir)
    : state::JsonFile<AiConfig>(data_dir / "ai_config.json", state::Layout::Pretty,
                                state::read_json<AiConfig>(data_dir / "ai_config.json").value_or(AiConfig{}),
                                util::kSecretFileMode) {}

}  // namespace ai
