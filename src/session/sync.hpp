#pragma once
// Keeping the sessions of several processes in step through "sessions.json". Every write holds
// the store's advisory file lock across read, merge and write, so a session created, changed or
// deleted in one process survives the saves of every other. The file is read again only when
// its stamp (modification time, size, inode) differs from the one this process last saw or
// wrote, and the sessions lock is held only to merge and to take the text to write.
#include <filesystem>
#include <optional>
#include <string_view>

#include "state/store.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace session {

// Merges what other processes wrote into memory, when the file changed since this process last
// looked. Deletions travel as explicit records, so `drop_missing` needs no special treatment: a
// session another process deleted is dropped whatever the flag says.
void merge_from_disk(state::Ctx& ctx, bool drop_missing);

// Merge, then write the store. A file that exists but does not read is moved aside first, and
// left alone (nothing written) when that fails. A write that fails (a full disk) leaves memory
// as it is, with everything the save meant to write still counting as changed: the next save
// writes it. The error is that of the write.
Result<void> persist(state::Ctx& ctx);

// Saves what a turn added to session `id`: the messages appended to it since its last save go
// to "sessions.json.journal" in one write (see journal_line), which every process folds in as
// it reads the file. A whole save (persist) when that cannot be done: a session the file has
// not held yet, one whose messages were changed otherwise, a journal that cannot be written.
// Fails when neither could be written: the messages are then in memory only, until a save does.
Result<void> persist_appended(state::Ctx& ctx, std::string_view id);

// A whole save when this process journalled since its last one, which folds the journal into
// the file and cuts it (the end of a turn). One that fails is tried again at the next end.
void settle_journal(state::Ctx& ctx);

// Modification stamp of "sessions.json".
std::optional<state::FileStamp> disk_mtime(const std::filesystem::path& data_dir);

}  // namespace session
