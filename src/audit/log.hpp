#pragma once
// The audit log's records and store: the trail of significant actions, newest 2000 kept, in
// "audit.json" (compact). Several processes share the file: each write merges under the file
// lock, so no process erases records that another one wrote. Callers append through
// audit::record (audit.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/record_fields.hpp"

namespace audit {

struct AuditEntry {
  std::string id;  // hyphenated random UUID
  std::string ts;  // local time
  std::string actor;
  std::string action;
  std::string target;
  util::json::Json detail;
  bool ok = true;
};

inline constexpr size_t kMaxEntries = 2000;

// A process's view of the log: the entries as last merged plus its own not yet written ones.
struct Log {
  std::vector<AuditEntry> entries;  // oldest first
  std::set<std::string> pending;    // ids of own entries not yet in the file
  std::set<std::string> deleted;    // ids deleted here, to drop from the file at the next write
  bool cleared = false;             // a clear here empties the file at the next write
  std::optional<int64_t> written_mtime;  // stamp of this process's last write
  std::optional<uint64_t> written_inode;
};

// The merge at the heart of Store::persist: `file` as another process left it, changed by this
// process's clear, deletions and pending records, cut to the newest kMaxEntries.
std::vector<AuditEntry> merged(const Log& log, std::vector<AuditEntry> file);

// The log of a process and its file. Any thread.
class Store : public util::Guarded<Log> {
 public:
  // Reads "audit.json" of `data_dir`; missing or unreadable: empty. Writes nothing.
  explicit Store(const std::filesystem::path& data_dir);

  // Appends one record and writes the log. Never fails for the caller.
  void record(std::string_view actor, std::string_view action, std::string_view target, util::json::Json detail,
              bool ok);
  // Writes the log, merged with what other processes wrote.
  void persist();
  // Removes every record.
  void clear();
  // Removes the records with `id`; false (and nothing written) when none has it.
  bool remove(std::string_view id);

 private:
  std::filesystem::path path_;
};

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
