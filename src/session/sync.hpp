#pragma once
// Keeping the sessions of several processes in step through "sessions.json". Every write holds
// the store's advisory file lock across read, merge and write, so a session created, changed or
// deleted in one process survives the saves of every other. The file is read again only when
// its stamp (modification time, size, inode) differs from the one this process last saw or
// wrote, and the sessions lock is held only to merge and to take the text to write.
#include <filesystem>
#include <optional>

#include "state/store.hpp"

namespace state {
class Ctx;
}

namespace session {

// Merges what other processes wrote into memory, when the file changed since this process last
// looked. Deletions travel as explicit records, so `drop_missing` needs no special treatment: a
// session another process deleted is dropped whatever the flag says.
void merge_from_disk(state::Ctx& ctx, bool drop_missing);

// Merge, then write the store. A file that exists but does not read is moved aside first, and
// left alone (nothing written) when that fails.
void persist(state::Ctx& ctx);

// Modification stamp of "sessions.json".
std::optional<state::FileStamp> disk_mtime(const std::filesystem::path& data_dir);

}  // namespace session
