#pragma once
// The provider settings of a process ("ai_config.json"): pretty-printed, readable by the user
// only, since they hold API keys, and never larger than state::kSettingsFileLimit (a change that
// would outgrow it is refused through update()).
#include <filesystem>

#include "ai/records.hpp"
#include "state/store.hpp"

namespace ai {

class SettingsStore : public state::JsonFile<AiConfig> {
 public:
  // Reads "ai_config.json" of `data_dir`; missing or unreadable: no providers. Writes nothing.
  explicit SettingsStore(const std::filesystem::path& data_dir);
};

}  // namespace ai
