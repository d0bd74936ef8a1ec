#pragma once
// Goals ("goals.json") and to-do items ("todos.json").
#include <optional>
#include <string>

#include "util/record_fields.hpp"

namespace goal {

struct Goal {
  std::string id;
  std::string ts;
  std::string updated_ts;
  std::string title;
  std::string detail;
  std::string status;
  std::string source;
  std::optional<std::string> session_id;
};

struct Todo {
  std::string id;
  std::string ts;
  std::optional<std::string> goal_id;
  std::string content;
  std::string status;
  std::string source;
  std::optional<std::string> session_id;
};

}  // namespace goal

template <>
struct util::json::Record<goal::Goal> {
  using T = goal::Goal;
  static constexpr std::string_view name = "Goal";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),         field("ts", &T::ts),         field("updated_ts", &T::updated_ts),
      field("title", &T::title),   field("detail", &T::detail), field("status", &T::status),
      field("source", &T::source), field("session_id", &T::session_id)};
};

template <>
struct util::json::Record<goal::Todo> {
  using T = goal::Todo;
  static constexpr std::string_view name = "Todo";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),         field("ts", &T::ts),         field("goal_id", &T::goal_id),
                 field("content", &T::content), field("status", &T::status), field("source", &T::source),
                 field("session_id", &T::session_id)};
};
