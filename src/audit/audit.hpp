#pragma once
// The audit log: the trail of significant actions, newest 2000 kept, in "audit.json".
#include <string>

#include "util/record.hpp"

namespace audit {

struct AuditEntry {
  std::string id;      // hyphenated random UUID
  std::string ts;      // local time
  std::string actor;
  std::string action;
  std::string target;
  util::json::Json detail;
  bool ok = true;
};

inline constexpr size_t kMaxEntries = 2000;

}  // namespace audit

template <>
struct util::json::Record<audit::AuditEntry> {
  using T = audit::AuditEntry;
  static constexpr std::string_view name = "AuditEntry";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),         field("ts", &T::ts),         field("actor", &T::actor),
                 field("action", &T::action), field("target", &T::target), field("detail", &T::detail),
                 field("ok", &T::ok)};
};
