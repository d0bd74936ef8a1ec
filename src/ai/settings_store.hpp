#pragma once
// The provider settings of a process ("ai_config.json"): pretty-printed, readable by the user
// only, since they hold API keys, and never larger than state::kSettingsFileLimit. Every change
// goes through update(), which refuses one that would outgrow the file: a change made in memory
// and then written unchecked would be kept in memory while the file refuses it.
#include <filesystem>
#include <optional>

#include "ai/records.hpp"
#include "state/store.hpp"
#include "util/result.hpp"

namespace ai {

class SettingsStore : public state::JsonFile<AiConfig> {
 public:
  // Reads "ai_config.json" of `data_dir`; missing or unreadable: no providers. Writes nothing.
  // Given `as_read`, holds that record as it was read (a worker's, which moves nothing aside).
  explicit SettingsStore(const std::filesystem::path& data_dir, std::optional<AiConfig> as_read = std::nullopt);

  // Writes the record as it stands, without the check of update(): for fixtures. A change never
  // goes this way.
  void write_unchecked() { state::JsonFile<AiConfig>::save(); }

 private:
  using state::JsonFile<AiConfig>::save;
};

// "ai_config.json" of `data_dir` read again as it stands, touching nothing (the file is another
// process's as much as this one's): its record, none for a missing file, or why it does not read.
Result<std::optional<AiConfig>> reread_settings(const std::filesystem::path& data_dir);

}  // namespace ai
