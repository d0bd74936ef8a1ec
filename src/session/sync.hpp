#pragma once
// Keeping the sessions of several processes in step through "sessions.json". Every write holds
// the store's advisory file lock across read, merge and write, so a session created, changed or
// deleted in one process survives the saves of every other.
#include <filesystem>
#include <optional>

#include "state/store.hpp"

namespace state {
class Ctx;
}

namespace session {

// Merges what other processes wrote into memory, when the file changed since this process last
// looked. Deletions travel as explicit ids, so `drop_missing` needs no special treatment: a
// session another process deleted is dropped whatever the flag says.
void merge_from_disk(state::Ctx& ctx, bool drop_missing);

// Merge, then write the store (a file that exists but does not read is moved aside first).
void persist(state::Ctx& ctx);

// Modification stamp of "sessions.json".
std::optional<state::FileStamp> disk_mtime(const std::filesystem::path& data_dir);

}  // namespace session
