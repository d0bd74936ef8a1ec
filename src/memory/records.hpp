#pragma once
// Long-term memories ("memories.json") and learnt skills ("skills.json").
#include <string>

#include "util/record_fields.hpp"

namespace memory {

struct Memory {
  std::string id;
  std::string ts;
  std::string kind;
  std::string content;
  std::string source;
};

struct Skill {
  std::string id;
  std::string ts;
  std::string name;
  std::string summary;
  std::string source;
};

}  // namespace memory

template <>
struct util::json::Record<memory::Memory> {
  using T = memory::Memory;
  static constexpr std::string_view name = "Memory";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("ts", &T::ts), field("kind", &T::kind),
                                            field("content", &T::content), field("source", &T::source)};
};

template <>
struct util::json::Record<memory::Skill> {
  using T = memory::Skill;
  static constexpr std::string_view name = "Skill";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("ts", &T::ts), field("name", &T::name),
                                            field("summary", &T::summary), field("source", &T::source)};
};
