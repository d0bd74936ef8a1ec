#pragma once
// Keeping the sessions of several processes in step through "sessions.json". Every write holds
// the store's advisory file lock across read, merge and write, so a session created, changed or
// deleted in one process survives the saves of every other. The file is read again only when
// its stamp (modification time, size, inode) differs from the one this process last saw or
// wrote, and the sessions lock is held only to merge and to take the text to write.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/session.hpp"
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

struct TurnSaveRecord;

// What a turn of one session has saved, from the moment before its first message on, so that a
// turn refused because a save failed (a full disk) leaves the store as if it had not run: what
// a refusal answers is what is kept, and a retry stores the exchange once. Made by the turn,
// which holds the session's turn lock (no other turn of the session runs in any process), from
// the session as it found it (`start`, taken under the session store's lock right before it
// added the user's message), before its first save; the saves of the session by this process
// (session::persist_appended) are counted to it until it ends. Not movable.
class TurnSaves {
 public:
  TurnSaves(state::Ctx& ctx, std::string session_id, std::optional<TurnStart> start);
  ~TurnSaves();
  TurnSaves(const TurnSaves&) = delete;
  TurnSaves& operator=(const TurnSaves&) = delete;

  // Takes the turn back: the journal lines it wrote are blanked (session::Journal::blank_line)
  // and the session in memory is put back as it was. When every line was still in the journal
  // and nothing of the turn went into "sessions.json" otherwise, that is all: no other process
  // ever reads the turn again. Otherwise the put-back session is saved whole over the file's
  // copy; when that fails too, memory keeps it as a change for the next save. Call without the
  // session store's lock.
  void take_back();

 private:
  state::Ctx& ctx_;
  std::string id_;
  std::optional<TurnStart> start_;
  std::shared_ptr<TurnSaveRecord> record_;  // also in the context's table, for persist_appended
};

// Modification stamp of "sessions.json".
std::optional<state::FileStamp> disk_mtime(const std::filesystem::path& data_dir);

}  // namespace session
