#pragma once
// The memories ("memories.json") and skills ("skills.json") of a process, both compact.
#include <filesystem>
#include <vector>

#include "memory/records.hpp"
#include "state/store.hpp"

namespace memory {

struct Store {
  // Reads both files, numbers their entries "1".."N" in file order and writes them back; a file
  // that could not be read nor moved aside is left alone.
  explicit Store(const std::filesystem::path& data_dir);

  state::JsonFile<std::vector<Memory>> memories;
  state::JsonFile<std::vector<Skill>> skills;
};

}  // namespace memory
