#pragma once
// Chat sessions and the session store ("sessions.json").
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/records.hpp"
#include "util/fs.hpp"

namespace session {

// The most messages a session keeps; the oldest go first.
inline constexpr std::size_t kMaxMessages = 200;

// The id of the "默认对话" session that a load makes when there is no store: every process of a
// data directory makes it under the same id, so that the desktop and its worker, both started
// before either saved, hold one default session and not two.
inline constexpr std::string_view kDefaultSessionId = "00000000000000000000000000000001";

struct Session {
  std::string id;
  std::string title;
  std::string created;
  std::string updated;
  std::vector<ai::ChatMessage> messages;
  bool favorite = false;
  std::string color;
  // When the title, colour or favourite flag last changed (local time with microseconds; empty:
  // never). These are merged on their own, so an edit survives another process's later save of
  // the same session's messages, and they leave `updated` (the list order) alone.
  std::string meta_at;
  // Raised by every change of the messages (touch). Which copy of a session another process
  // changed is told by it, not by `updated`, whose second-long steps cannot order two saves.
  uint64_t rev = 0;

  // A fresh session: 32-hex-digit id, the trimmed title or "新对话", both times now.
  static Session make(std::string_view title);
  // `updated` becomes now and `rev` goes up.
  void touch();
  // Records an edit of the title, colour or favourite flag now.
  void touch_meta();
  // The first 40 characters of the last non-system message, line feeds as spaces.
  std::string preview() const;
};

// A deletion as the stores of all processes remember it. It removes a copy of the session that
// was last changed no later than `at` and, when `created` is known, only that incarnation: a
// session re-created under the same id, or changed after the deletion, stays.
struct Tombstone {
  std::string at;       // local time of the deletion, never before the session's last change
  std::string created;  // `created` of the deleted session; empty when not known
};

// What a save writes (see plan_write): the store's text as pieces, each either new bytes or a
// range copied from the file this store wrote last, whose stamp is `source`.
struct WritePlan {
  struct Piece {
    int buffer;  // index into `buffers`, or -1: copied from the source file
    uint64_t offset;
    uint64_t length;
  };
  std::vector<std::string> buffers;
  std::vector<Piece> pieces;
  std::optional<util::FileStamp> source;
  uint64_t size = 0;  // of the whole text
  // Where each session lies in the text written, and the fingerprint of what lies there.
  struct Span {
    uint64_t offset = 0, length = 0;
    uint64_t print_lo = 0, print_hi = 0;
  };
  std::vector<std::pair<std::string, Span>> spans;
};

struct SessionStore {
  std::vector<Session> sessions;
  std::string active;

  // A session as a store last saw it in the file.
  struct Seen {
    std::string created, updated;
    uint64_t rev = 0;
    size_t count = 0;                   // messages
    uint64_t last_lo = 0, last_hi = 0;  // fingerprint of the last message, when there is one
    // The last `tail_n` messages' fingerprints folded together: a repeated last message ("ok")
    // alone would not tell where the messages added since begin.
    size_t tail_n = 0;
    uint64_t tail = 0;
  };
  static Seen seen_of(const Session& s);

  static constexpr size_t kMaxDeleted = 2000;

  // Removes the session and remembers the deletion for the other processes; false when no
  // session has `id`. A session erased from `sessions` by other means counts as deleted too, from
  // the next merge or save on.
  bool remove(std::string_view id);
  // Keeps the store from becoming empty: adds a "新对话" session when it has none.
  void ensure_not_empty();

  // The session named by `active`, else the first; null only for an empty store.
  Session* active_mut();
  Session* get_mut(std::string_view id);
  // The session with `id`, appended as a new "新对话" session when there is none.
  Session& get_or_create_mut(std::string_view id);

  // Deletions this store knows of, by session id.
  const std::map<std::string, Tombstone>& deletions() const { return deleted_; }
  // Where each session lies in the file last read or written, with the fingerprint of its value
  // there (what a save copies unchanged sessions by).
  const std::unordered_map<std::string, WritePlan::Span>& file_spans() const { return spans_; }

  // The store of a process at start: "sessions.json", else one "默认对话" session holding the
  // legacy "chats.json" messages. Writes nothing. `stamp` receives the stamp of the file that
  // was read (none when the store did not come from the file).
  // The lines of "sessions.json.journal" are folded in (see fold_journal); `journal_stamp`
  // receives the journal's stamp from before it was read.
  static SessionStore load(const std::filesystem::path& data_dir, std::optional<util::FileStamp>* stamp = nullptr,
                           std::optional<util::FileStamp>* journal_stamp = nullptr);

 private:
  friend void merge_into(SessionStore& mem, SessionStore file);
  friend void prepare_write(SessionStore& mem);
  friend std::optional<SessionStore> read_json(const std::filesystem::path&, std::string*,
                                               std::optional<util::FileStamp>*);
  friend struct StoreCodec;
  friend WritePlan plan_write(SessionStore& mem, std::optional<util::FileStamp> on_disk);
  friend struct SeenBefore;
  friend void note_written(SessionStore& mem, WritePlan&& plan, const util::FileStamp& stamp);
  friend struct JournalParts;
  friend struct TurnStart;

  bool killed(const Session& s) const;
  void bury(std::string id, Tombstone t);
  // Deletions for the sessions that left `sessions` since the last sync without remove().
  void note_vanished();
  void mark_seen();

  std::map<std::string, Tombstone> deleted_;
  // Each session as the file held it at the last load, merge or save: what a merge tells the
  // changes of either side against.
  std::unordered_map<std::string, Seen> seen_;
  friend struct MergeParts;
  // Where each session lies in the file this store wrote last (stamp `spans_file_`) and the
  // fingerprint of the value written there: an unchanged session is copied from that file
  // instead of being written anew.
  std::unordered_map<std::string, WritePlan::Span> spans_;
  std::optional<util::FileStamp> spans_file_;
};

// Brings `file` (what another process wrote) into `mem`: deletions from either side apply to
// every copy they cover, unknown sessions are appended. A session changed on one side only since
// the last sync takes that side's copy; one changed on both keeps the messages each side added
// (the side that only appended has its new messages put after the other's), and only when
// neither side merely appended does the later `updated` win. `active` is left alone.
void merge_into(SessionStore& mem, SessionStore file);

// Settles what `mem` will write: deletions of sessions erased from the list are noted, and the
// store counts as synced with the text written next.
void prepare_write(SessionStore& mem);

// Settles what `mem` will write (as prepare_write) and lays the text out. `on_disk` is the stamp
// of the store's file as it is now: when it is the file this store wrote last, the sessions
// whose value is unchanged since are copied from it. Large stores are written on several threads.
WritePlan plan_write(SessionStore& mem, std::optional<util::FileStamp> on_disk);

// After `plan` was written as the file with `stamp`: the next plan may copy from it.
void note_written(SessionStore& mem, WritePlan&& plan, const util::FileStamp& stamp);

// What a store knew of its file before a save's plan counted the plan as written: a save whose
// write failed gives it back, so that what it meant to write still counts as changed and the next
// save writes it (a full disk loses nothing that memory holds).
struct SeenBefore {
  static SeenBefore of(const SessionStore& mem) { return SeenBefore{mem.seen_}; }
  void restore(SessionStore& mem) && { mem.seen_ = std::move(seen); }
  std::unordered_map<std::string, SessionStore::Seen> seen;
};

// The turn loop's saves go to a journal beside the file ("sessions.json.journal"), one line per
// save: the messages added to one session since the store last wrote or journalled it, with
// what the session looked like before (its revision, message count, time and last message) and
// after. Folding a line into a store read from the file gives what a whole save would have
// written: the line's messages are appended to the session, which takes the writer's revision
// and time when it is still as the writer left it, and is marked as changed (a revision above
// both) when another process changed it since; a line whose messages the session already ends
// with (folded by a save before its journal was cut) changes nothing. The writer counts the
// line as being in the file, so that its next merge takes the folded copy for its own.
struct JournalLine {
  std::string text;             // the line, without its line feed; empty: nothing was added
  std::string id;               // the session
  SessionStore::Seen before;    // what the store knew of the file's copy before the line
};
// The line for what session `id` gained since the last save; none when that cannot be told by
// a journal line (a session the file has not held, or whose messages were not only appended
// to), which then needs a whole save. The store counts the line as written.
std::optional<JournalLine> journal_line(SessionStore& mem, std::string_view id);
// Takes back what journal_line() counted as written, when the line could not be written.
void unjournal(SessionStore& mem, const JournalLine& line);
// Folds the lines of a journal's text into `file`, in order; returns how many did not read (a
// last line without its line feed, still being written, is not counted).
size_t fold_journal(SessionStore& file, std::string_view text);

// A session as a store held it when a turn began, with what the store knew of the file's copy:
// what a turn refused after its first save is put back to (session::TurnSaves).
struct TurnStart {
  Session session;
  std::optional<SessionStore::Seen> seen;

  // The session `id` of `mem` as it is now; none without one.
  static std::optional<TurnStart> of(const SessionStore& mem, std::string_view id);
  // Puts the session's messages and title back. With `exact` (the file and its journal hold the
  // session as it was then) its revision and time too, and what the store knew of the file: the
  // session counts as unchanged. Otherwise the put-back copy counts as a change of this store,
  // which its next save writes over the file's. False when the session is gone.
  bool restore(SessionStore& mem, bool exact) const;
};

// Reads a whole store file; none on any failure (`why` receives the reason). The sessions of a
// large file are read on a few threads.
std::optional<SessionStore> read_json(const std::filesystem::path& path, std::string* why = nullptr,
                                      std::optional<util::FileStamp>* stamp = nullptr);

// Reads a store from the text of its file: with `threads` 0 as one document, else with the
// sessions' list cut into its sessions first, which are read on up to `threads` threads (a text
// that cannot be cut so is read as one document). Both ways give the same store, or the same
// failure. No stamp is recorded: a save cannot copy from this text.
std::optional<SessionStore> read_text(const util::json::Text& text, size_t threads, std::string* why = nullptr);

}  // namespace session

template <>
struct util::json::Record<session::Session> {
  using T = session::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),
                 field("title", &T::title),
                 field("created", &T::created),
                 field("updated", &T::updated),
                 field("messages", &T::messages, kDefault),
                 field("favorite", &T::favorite, kDefault),
                 field("color", &T::color, kDefault),
                 field("meta_at", &T::meta_at, kDefault | kSkipIfEmpty),
                 field("rev", &T::rev, kDefault | kSkipIfEmpty)};
};

template <>
struct util::json::Record<session::Tombstone> {
  using T = session::Tombstone;
  static constexpr std::string_view name = "Tombstone";
  static constexpr auto fields = std::tuple{field("at", &T::at), field("created", &T::created, kDefault)};
};

namespace session {

// "sessions.json": {"sessions":[...],"active":"..."} plus, when there are deletions, "deleted"
// (the ids that no live session carries, as earlier versions read them) and "deleted_at" (every
// deletion with its time). A file of an earlier version has "deleted" only.
struct StoreFile;
struct StoreCodec {
  static util::json::ReadResult<SessionStore> read(util::json::Reader& in);
  // The store from the file's own form of it.
  static SessionStore assemble(StoreFile&& f);
  static void write(util::json::Writer& out, const SessionStore& s);
  // Everything after the sessions' list: "active" and the deletions.
  static void write_rest(util::json::Writer& out, const SessionStore& s);
};

}  // namespace session

template <>
struct util::json::Codec<session::SessionStore> : session::StoreCodec {};
