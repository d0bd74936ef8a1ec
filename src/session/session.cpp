#include "session/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "state/journal.hpp"
#include "state/store.hpp"
#include "util/fs.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/record_hash.hpp"
#include "util/task.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace session {

// The sessions' list as read from a file, with where each session lies in the text and the
// fingerprint of what was read there: a later save copies the unchanged ones from that file.
struct SessionList {
  std::vector<Session> list;
  std::vector<WritePlan::Span> spans;  // one per session, or none (read from a tree)
};

// The file's own form of the store, read by the generic record reader.
struct StoreFile {
  SessionList sessions;
  std::string active;
  std::vector<std::string> deleted;
  std::map<std::string, Tombstone> deleted_at;
};

}  // namespace session

template <>
struct util::json::Codec<session::SessionList> {
  using List = session::SessionList;
  static ReadResult<List> read(const Node& n) {
    auto r = Codec<std::vector<session::Session>>::read(n);
    if (!r) return std::unexpected(std::move(r.error()));
    return List{std::move(*r), {}};
  }
  static ReadResult<List> read(Reader& in) {
    auto k = in.kind();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Reader::Kind::Array) return std::unexpected(in.type_error("a sequence"));
    List out;
    const size_t n = in.count_elements();
    out.list.reserve(n);
    out.spans.reserve(n);
    Hasher h;
    if (auto st = in.enter_array(); !st) return std::unexpected(std::move(st.error()));
    for (size_t i = 0;; ++i) {
      auto more = in.next_element();
      if (!more) return std::unexpected(nest(std::move(more.error()), i));
      if (!*more) break;
      // From the session's first byte to the comma or bracket after it (white space between
      // them may be included: it is still the same value).
      const size_t from = in.text_offset();
      auto r = read_value<session::Session>(in);
      if (!r) return std::unexpected(nest(std::move(r.error()), i));
      const size_t to = in.text_offset();
      const Fingerprint print = fingerprint(h, *r);
      out.spans.push_back({from, to > from ? to - from : 0, print.lo, print.hi});
      out.list.push_back(std::move(*r));
    }
    return out;
  }
  static void write(Writer& out, const List& v) { write_value(out, v.list); }
};

namespace session {

// One line of "sessions.json.journal".
struct JournalEntry {
  std::string id;
  std::string created;
  uint64_t base_rev = 0;
  uint64_t base_count = 0;
  std::string base_updated;
  uint64_t base_lo = 0, base_hi = 0;
  uint64_t rev = 0;
  std::string updated;
  std::string title;
  std::vector<ai::ChatMessage> messages;
};

}  // namespace session

template <>
struct util::json::Record<session::JournalEntry> {
  using T = session::JournalEntry;
  static constexpr std::string_view name = "JournalEntry";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),
                 field("created", &T::created),
                 field("base_rev", &T::base_rev),
                 field("base_count", &T::base_count),
                 field("base_updated", &T::base_updated),
                 field("base_lo", &T::base_lo),
                 field("base_hi", &T::base_hi),
                 field("rev", &T::rev),
                 field("updated", &T::updated),
                 field("title", &T::title),
                 field("messages", &T::messages)};
};

template <>
struct util::json::Record<session::StoreFile> {
  using T = session::StoreFile;
  static constexpr std::string_view name = "SessionStore";
  static constexpr auto fields =
      std::tuple{field("sessions", &T::sessions, kDefault), field("active", &T::active, kDefault),
                 field("deleted", &T::deleted, kDefault), field("deleted_at", &T::deleted_at, kDefault)};
};

namespace session {

Session Session::make(std::string_view title) {
  Session s;
  s.id = util::uuid_simple();
  std::string_view t = util::trim(title);
  s.title = t.empty() ? "新对话" : std::string(t);
  s.created = s.updated = util::now_ts();
  return s;
}

void Session::touch() {
  updated = util::now_ts();
  ++rev;
}

void Session::touch_meta() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string at = util::format_local(now) + fmt::format(".{:06}", micros);
  // Two edits within one clock tick (or after the clock stepped back) still order.
  meta_at = at > meta_at ? std::move(at) : meta_at + "0";
}

namespace {

void take_meta(Session& to, const Session& from) {
  to.title = from.title;
  to.color = from.color;
  to.favorite = from.favorite;
  to.meta_at = from.meta_at;
}

}  // namespace

std::string Session::preview() const {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "system") continue;
    std::string out(util::cut_chars(it->content, 40));
    for (char& c : out)
      if (c == '\n') c = ' ';
    return out;
  }
  return {};
}

Session* SessionStore::active_mut() {
  for (auto& s : sessions)
    if (s.id == active) return &s;
  return sessions.empty() ? nullptr : &sessions.front();
}

Session* SessionStore::get_mut(std::string_view id) {
  for (auto& s : sessions)
    if (s.id == id) return &s;
  return nullptr;
}

Session& SessionStore::get_or_create_mut(std::string_view id) {
  if (Session* s = get_mut(id)) return *s;
  // A new incarnation: its own `created` keeps other processes' deletion from covering it, and
  // this store forgets the deletion outright.
  deleted_.erase(std::string(id));
  Session s;
  s.id = std::string(id);
  s.title = "新对话";
  s.created = s.updated = util::now_ts();
  sessions.push_back(std::move(s));
  return sessions.back();
}

namespace {

// The deletion of a session. The default session is made by each process of the data directory
// for itself, at different moments: its deletion covers every copy not changed since.
Tombstone tombstone_for(std::string_view id, std::string at, std::string created) {
  if (id == kDefaultSessionId) created.clear();
  return Tombstone{std::move(at), std::move(created)};
}

}  // namespace

bool SessionStore::killed(const Session& s) const {
  auto it = deleted_.find(s.id);
  if (it == deleted_.end()) return false;
  const Tombstone& t = it->second;
  if (s.updated > t.at) return false;  // changed after the deletion
  return t.created.empty() || s.created == t.created;
}

void SessionStore::bury(std::string id, Tombstone t) {
  auto [it, fresh] = deleted_.try_emplace(std::move(id), t);
  if (!fresh && t.at > it->second.at) it->second = std::move(t);
  if (deleted_.size() <= kMaxDeleted) return;
  // Forget the oldest deletions: their sessions are long gone from every file.
  std::vector<std::pair<std::string, std::string>> by_age;
  for (const auto& [k, v] : deleted_) by_age.emplace_back(v.at, k);
  std::sort(by_age.begin(), by_age.end());
  for (size_t i = 0; i + kMaxDeleted < by_age.size(); ++i) deleted_.erase(by_age[i].second);
}

bool SessionStore::remove(std::string_view id) {
  const Session* first = nullptr;
  for (const auto& s : sessions)
    if (s.id == id) {
      first = &s;
      break;
    }
  if (!first) return false;
  const std::string now = util::now_ts();
  Tombstone t = tombstone_for(id, std::max(now, first->updated), first->created);
  std::string key(id);
  std::erase_if(sessions, [&](const Session& s) { return s.id == id; });
  deleted_.erase(key);  // this deletion replaces an older one
  bury(std::move(key), std::move(t));
  return true;
}

void SessionStore::ensure_not_empty() {
  if (!sessions.empty()) return;
  Session s = Session::make("");
  active = s.id;
  sessions.push_back(std::move(s));
}

void SessionStore::note_vanished() {
  if (seen_.empty()) return;
  std::unordered_set<std::string_view> present;
  present.reserve(sessions.size());
  for (const auto& s : sessions) present.insert(s.id);
  const std::string now = util::now_ts();
  for (const auto& [id, was] : seen_) {
    if (present.contains(id) || deleted_.contains(id)) continue;
    bury(id, tombstone_for(id, std::max(now, was.updated), was.created));
  }
}

namespace {

constexpr size_t kSeenTailMessages = 4;

// The fingerprints of list[end - n, end) folded in order.
uint64_t seen_tail_print(const std::vector<ai::ChatMessage>& list, size_t end, size_t n, util::json::Hasher& h) {
  uint64_t acc = 0x9e3779b97f4a7c15ull;
  for (size_t i = end - n; i < end; ++i) {
    const auto p = util::json::fingerprint(h, list[i]);
    acc = (acc ^ p.lo) * 0x100000001b3ull;
    acc = (acc ^ p.hi) * 0x100000001b3ull;
    acc ^= acc >> 29;
  }
  return acc;
}

}  // namespace

SessionStore::Seen SessionStore::seen_of(const Session& s) {
  Seen out{s.created, s.updated, s.rev, s.messages.size(), 0, 0};
  if (!s.messages.empty()) {
    util::json::Hasher h;
    const auto print = util::json::fingerprint(h, s.messages.back());
    out.last_lo = print.lo;
    out.last_hi = print.hi;
    out.tail_n = std::min(kSeenTailMessages, s.messages.size());
    out.tail = seen_tail_print(s.messages, s.messages.size(), out.tail_n, h);
  }
  return out;
}

namespace {

// `was` still describes `s`: its fingerprint need not be taken again.
bool still(const SessionStore::Seen& was, const Session& s) {
  return was.rev == s.rev && was.count == s.messages.size() && was.updated == s.updated && was.created == s.created;
}

}  // namespace

void SessionStore::mark_seen() {
  std::unordered_map<std::string, Seen> next;
  next.reserve(sessions.size());
  for (const auto& s : sessions) {
    auto it = seen_.find(s.id);
    if (it != seen_.end() && still(it->second, s)) {
      next.try_emplace(s.id, std::move(it->second));
    } else {
      next.try_emplace(s.id, seen_of(s));
    }
  }
  seen_ = std::move(next);
}

// The merge of one session changed both here and in the file since they were last in step.
struct MergeParts {
  // Where the messages added since `base` begin in `list`: after the last message `base` had;
  // none when that message is no longer there (the list was cut or rewritten).
  static std::optional<size_t> added_from(const std::vector<ai::ChatMessage>& list, const SessionStore::Seen* base,
                                          util::json::Hasher& h) {
    if (!base || base->count == 0) return 0;
    for (size_t i = list.size(); i-- > 0;) {
      const auto print = util::json::fingerprint(h, list[i]);
      if (print.lo != base->last_lo || print.hi != base->last_hi) continue;
      // The same text again later ("ok" after "ok") is not that message: the ones before it
      // must be the same too, as far as a cut front leaves them.
      if (base->tail_n > 1 && i + 1 >= base->tail_n && seen_tail_print(list, i + 1, base->tail_n, h) != base->tail) continue;
      return i + 1;
    }
    return std::nullopt;
  }

  static void combine(Session& m, Session&& f, const SessionStore::Seen* base) {
    util::json::Hasher h;
    const uint64_t rev = std::max(m.rev, f.rev) + 1;
    const std::string updated = std::max(m.updated, f.updated);
    if (auto from = added_from(f.messages, base, h)) {
      // The file only added messages: this copy keeps its own changes and gains those.
      m.messages.insert(m.messages.end(),
                        std::make_move_iterator(f.messages.begin() + static_cast<std::ptrdiff_t>(*from)),
                        std::make_move_iterator(f.messages.end()));
      if (f.meta_at > m.meta_at) take_meta(m, f);
    } else if (auto mine = added_from(m.messages, base, h)) {
      // This copy only added messages: the file's copy gains them.
      f.messages.insert(f.messages.end(),
                        std::make_move_iterator(m.messages.begin() + static_cast<std::ptrdiff_t>(*mine)),
                        std::make_move_iterator(m.messages.end()));
      if (m.meta_at > f.meta_at) take_meta(f, m);
      m = std::move(f);
    } else if (f.updated > m.updated) {
      // Both rewrote the history: the later one stands.
      if (m.meta_at > f.meta_at) take_meta(f, m);
      m = std::move(f);
    } else if (f.meta_at > m.meta_at) {
      take_meta(m, f);
    }
    m.rev = rev;
    m.updated = updated;
  }
};


struct JournalParts {
  // Whether `s` holds `added` (by fingerprints) after the message the line was written on: the
  // line was folded into it already.
  static bool holds(const Session& s, const JournalEntry& e, util::json::Hasher& h) {
    const auto& added = e.messages;
    if (added.empty() || s.messages.size() < added.size()) return false;
    SessionStore::Seen base;
    base.count = e.base_count;
    base.last_lo = e.base_lo;
    base.last_hi = e.base_hi;
    // Where the writer's messages began; anywhere when that message is gone (a rewritten history).
    const size_t from = MergeParts::added_from(s.messages, &base, h).value_or(0);
    const auto want = util::json::fingerprint(h, added.back());
    // The line's messages may have others after them (saved by another process meanwhile).
    for (size_t end = s.messages.size(); end >= from + added.size(); --end) {
      if (util::json::fingerprint(h, s.messages[end - 1]) != want) continue;
      bool all = true;
      for (size_t i = 0; i + 1 < added.size() && all; ++i)
        all = util::json::fingerprint(h, s.messages[end - added.size() + i]) == util::json::fingerprint(h, added[i]);
      if (all) return true;
    }
    return false;
  }

  static std::optional<JournalLine> line(SessionStore& mem, std::string_view id);
  static void undo(SessionStore& mem, const JournalLine& line);

  static void apply(SessionStore& file, JournalEntry&& e, util::json::Hasher& h) {
    Session* s = file.get_mut(e.id);
    if (!s || s->created != e.created || e.messages.empty()) return;
    bool as_left = s->rev == e.base_rev && s->messages.size() == e.base_count && s->updated == e.base_updated;
    if (as_left && !s->messages.empty()) {
      const auto last = util::json::fingerprint(h, s->messages.back());
      as_left = last.lo == e.base_lo && last.hi == e.base_hi;
    }
    if (!as_left && holds(*s, e, h)) return;
    s->messages.insert(s->messages.end(), std::make_move_iterator(e.messages.begin()),
                       std::make_move_iterator(e.messages.end()));
    if (s->messages.size() > kMaxMessages)
      s->messages.erase(s->messages.begin(), s->messages.end() - static_cast<std::ptrdiff_t>(kMaxMessages));
    const std::string_view title = util::trim(s->title);
    if (as_left || title.empty() || title == "新对话") s->title = std::move(e.title);
    if (as_left) {
      // The copy the writer holds: it takes the folded copy for its own at its next merge.
      s->rev = e.rev;
      s->updated = std::move(e.updated);
    } else {
      // Changed on both sides: a revision that neither side holds, as a merge makes.
      s->rev = std::max(s->rev, e.rev) + 1;
      s->updated = std::max(s->updated, e.updated);
    }
  }
};

std::optional<JournalLine> journal_line(SessionStore& mem, std::string_view id) { return JournalParts::line(mem, id); }

void unjournal(SessionStore& mem, const JournalLine& line) { JournalParts::undo(mem, line); }

std::optional<JournalLine> JournalParts::line(SessionStore& mem, std::string_view id) {
  Session* s = mem.get_mut(id);
  if (!s) return std::nullopt;
  auto was = mem.seen_.find(s->id);
  if (was == mem.seen_.end() || was->second.created != s->created) return std::nullopt;
  JournalLine out{{}, s->id, was->second};
  if (still(was->second, *s)) return out;  // nothing new since the last save
  util::json::Hasher h;
  const auto from = MergeParts::added_from(s->messages, &was->second, h);
  if (!from || *from >= s->messages.size()) return std::nullopt;
  JournalEntry e;
  e.id = s->id;
  e.created = s->created;
  e.base_rev = was->second.rev;
  e.base_count = was->second.count;
  e.base_updated = was->second.updated;
  e.base_lo = was->second.last_lo;
  e.base_hi = was->second.last_hi;
  e.rev = s->rev;
  e.updated = s->updated;
  e.title = s->title;
  e.messages.assign(s->messages.begin() + static_cast<std::ptrdiff_t>(*from), s->messages.end());
  out.text = util::json::to_text(e);
  was->second = SessionStore::seen_of(*s);
  return out;
}

void JournalParts::undo(SessionStore& mem, const JournalLine& line) {
  if (line.text.empty()) return;
  // The store knew the file's copy as `before` again; a merge meanwhile replaced what it knew.
  auto it = mem.seen_.find(line.id);
  const Session* s = mem.get_mut(line.id);
  if (it != mem.seen_.end() && s && still(it->second, *s)) it->second = line.before;
}

size_t fold_journal(SessionStore& file, std::string_view text) {
  size_t bad = 0;
  util::json::Hasher h;
  const bool whole_last = text.empty() || text.back() == '\n';
  const auto lines = state::journal_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto e = util::json::from_text<JournalEntry>(lines[i]);
    if (!e) {
      // A last line without its line feed may still be being written: read next time.
      if (i + 1 < lines.size() || whole_last) ++bad;
      continue;
    }
    JournalParts::apply(file, std::move(*e), h);
  }
  return bad;
}

std::optional<TurnStart> TurnStart::of(const SessionStore& mem, std::string_view id) {
  for (const auto& s : mem.sessions) {
    if (s.id != id) continue;
    TurnStart out{s, std::nullopt};
    if (auto it = mem.seen_.find(s.id); it != mem.seen_.end()) out.seen = it->second;
    return out;
  }
  return std::nullopt;
}

bool TurnStart::restore(SessionStore& mem, bool exact) const {
  Session* s = mem.get_mut(session.id);
  if (!s || s->created != session.created) return false;
  s->messages = session.messages;
  s->title = session.title;
  if (!exact) {
    s->touch();
    return true;
  }
  s->rev = session.rev;
  s->updated = session.updated;
  if (seen) {
    mem.seen_.insert_or_assign(session.id, *seen);
  } else {
    mem.seen_.erase(session.id);
  }
  return true;
}

void merge_into(SessionStore& mem, SessionStore file) {
  // What the file holds now replaces what this store last wrote there: the sessions that memory
  // holds unchanged from it are copied from it by the next save.
  if (file.spans_file_) {
    mem.spans_ = std::move(file.spans_);
    mem.spans_file_ = file.spans_file_;
  }
  mem.note_vanished();
  for (auto& [id, t] : file.deleted_) mem.bury(id, std::move(t));
  std::erase_if(mem.sessions, [&](const Session& s) { return mem.killed(s); });
  // Each session as the file has it: the next merge tells the changes of either side against
  // it. A session this store changed since stays changed until it is written.
  std::unordered_map<std::string, SessionStore::Seen> seen;
  seen.reserve(file.sessions.size());
  auto note = [&](const Session& f) {
    auto was = mem.seen_.find(f.id);
    if (was != mem.seen_.end() && still(was->second, f)) {
      seen.try_emplace(f.id, was->second);
    } else {
      seen.try_emplace(f.id, SessionStore::seen_of(f));
    }
  };
  for (auto& f : file.sessions) {
    if (mem.killed(f)) continue;
    note(f);
    Session* m = mem.get_mut(f.id);
    if (!m) {
      mem.sessions.push_back(std::move(f));
      continue;
    }
    auto was = mem.seen_.find(f.id);
    const SessionStore::Seen* base = was == mem.seen_.end() ? nullptr : &was->second;
    // Without a base (made on both sides apart) each side counts as changed.
    const bool file_changed = !base || f.rev != base->rev;
    const bool mem_changed = !base || m->rev != base->rev;
    if (!base && f.rev == m->rev) {
      // Copies with no revisions between them: the later one stands.
      if (f.updated > m->updated) {
        if (m->meta_at > f.meta_at) take_meta(f, *m);
        *m = std::move(f);
      } else if (f.meta_at > m->meta_at) {
        take_meta(*m, f);
      }
    } else if (!base && (f.rev == 0 || m->rev == 0)) {
      // Made on both sides apart (the default session, one made by id) and never changed on one
      // of them: the changed copy stands, so the messages both began with are not taken twice.
      if (f.rev != 0) {
        if (m->meta_at > f.meta_at) take_meta(f, *m);
        *m = std::move(f);
      } else if (f.meta_at > m->meta_at) {
        take_meta(*m, f);
      }
    } else if (file_changed && mem_changed) {
      MergeParts::combine(*m, std::move(f), base);
    } else if (file_changed || (f.rev == m->rev && f.updated > m->updated)) {
      // Changed in the file only (or, for copies without revisions, written later there).
      if (m->meta_at > f.meta_at) take_meta(f, *m);
      *m = std::move(f);
    } else if (f.meta_at > m->meta_at) {
      take_meta(*m, f);
    }
  }
  mem.ensure_not_empty();
  // Sessions only this store holds keep what it knew of them.
  for (auto& [id, was] : mem.seen_)
    if (!seen.contains(id) && mem.get_mut(id)) seen.try_emplace(id, std::move(was));
  mem.seen_ = std::move(seen);
}

void prepare_write(SessionStore& mem) {
  mem.note_vanished();
  mem.mark_seen();
}

util::json::ReadResult<SessionStore> StoreCodec::read(util::json::Reader& in) {
  auto f = util::json::read_value<StoreFile>(in);
  if (!f) return std::unexpected(std::move(f.error()));
  return assemble(std::move(*f));
}

SessionStore StoreCodec::assemble(StoreFile&& f) {
  SessionStore s;
  s.sessions = std::move(f.sessions.list);
  // Spans are kept only when each is a plausible value; read_json ties them to the file read.
  auto& spans = f.sessions.spans;
  if (spans.size() == s.sessions.size() &&
      std::ranges::all_of(spans, [](const WritePlan::Span& x) { return x.length >= 2; })) {
    s.spans_.reserve(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) s.spans_.insert_or_assign(s.sessions[i].id, spans[i]);
  }
  s.active = std::move(f.active);
  for (auto& [id, t] : f.deleted_at) s.bury(id, std::move(t));
  // An id of an earlier version's list has no time: it counts from when it is first seen here.
  const std::string now = util::now_ts();
  for (auto& id : f.deleted)
    if (!s.deleted_.contains(id)) s.bury(std::move(id), Tombstone{now, {}});
  return s;
}

void StoreCodec::write(util::json::Writer& out, const SessionStore& s) {
  out.begin_object();
  out.key("sessions");
  util::json::write_value(out, s.sessions);
  write_rest(out, s);
  out.end_object();
}

void StoreCodec::write_rest(util::json::Writer& out, const SessionStore& s) {
  out.key("active");
  out.string(s.active);
  if (!s.deleted_.empty()) {
    // Earlier versions drop every listed id whatever its copies say: list only the ids that no
    // live session carries again.
    std::unordered_set<std::string_view> live;
    for (const auto& x : s.sessions) live.insert(x.id);
    out.key("deleted");
    out.begin_array();
    for (const auto& [id, t] : s.deleted_)
      if (!live.contains(id)) out.string(id);
    out.end_array();
    out.key("deleted_at");
    util::json::write_value(out, s.deleted_);
  }
}

namespace {

// One session as a plan finds it: copied from the last file, or new bytes in a buffer.
struct Laid {
  bool copy = false;
  int buffer = 0;
  uint64_t offset = 0, length = 0;  // in the old file (copy) or the buffer, the comma before it included
  util::json::Fingerprint print;
};

// Sessions [from, to) of `mem`: fingerprints each and writes the ones the old file lacks.
void lay_out(const SessionStore& mem, const std::unordered_map<std::string, WritePlan::Span>* old, size_t from,
             size_t to, int buffer, std::string& out, std::vector<Laid>& laid) {
  util::json::Hasher h;
  for (size_t i = from; i < to; ++i) {
    const Session& s = mem.sessions[i];
    Laid& l = laid[i];
    l.print = util::json::fingerprint(h, s);
    if (old) {
      auto it = old->find(s.id);
      if (it != old->end() && it->second.print_lo == l.print.lo && it->second.print_hi == l.print.hi) {
        l.copy = true;
        l.offset = it->second.offset;
        l.length = it->second.length;
        continue;
      }
    }
    l.buffer = buffer;
    l.offset = out.size();
    if (i > 0) out.push_back(',');
    util::json::write_text(out, s);
    l.length = out.size() - l.offset;
  }
}

}  // namespace

WritePlan plan_write(SessionStore& mem, std::optional<util::FileStamp> on_disk) {
  prepare_write(mem);
  WritePlan plan;
  const bool reuse = on_disk && mem.spans_file_ == on_disk && !mem.spans_.empty();
  if (reuse) plan.source = on_disk;
  const auto* old = reuse ? &mem.spans_ : nullptr;

  // The text around the sessions' list: `{"sessions":[` and `],"active":...}`.
  std::string shell;
  {
    util::json::Writer w(shell);
    w.begin_object();
    w.key("sessions");
    w.begin_array();
    w.end_array();
    StoreCodec::write_rest(w, mem);
    w.end_object();
  }
  static constexpr std::string_view kHead = "{\"sessions\":[";
  plan.buffers.emplace_back(kHead);

  const size_t n = mem.sessions.size();
  std::vector<Laid> laid(n);
  // Writing a large store anew is split over a few threads (the first save of a process).
  size_t threads = 1;
  if (n >= 64) threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  const size_t first_buffer = plan.buffers.size();
  plan.buffers.resize(first_buffer + threads);
  if (!reuse && on_disk && n > 0) {
    // Room for about what the file holds, so the text is not moved while it grows.
    for (size_t t = 0; t < threads; ++t)
      plan.buffers[first_buffer + t].reserve(on_disk->size / threads + (on_disk->size >> 6) + 4096);
  }
  util::run_parts(threads, [&](size_t t) {
    lay_out(mem, old, n * t / threads, n * (t + 1) / threads, static_cast<int>(first_buffer + t),
            plan.buffers[first_buffer + t], laid);
  });

  // The pieces in order; neighbours in the old file are copied in one range (their comma too).
  const int misc = 0;
  uint64_t pos = kHead.size();
  plan.pieces.push_back({misc, 0, kHead.size()});
  auto add = [&](int buffer, uint64_t offset, uint64_t length) {
    auto& b = plan.pieces.back();
    if (b.buffer == buffer && b.offset + b.length == offset && (buffer >= 0 || b.length > 0)) {
      b.length += length;
    } else {
      plan.pieces.push_back({buffer, offset, length});
    }
    pos += length;
  };
  plan.spans.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Laid& l = laid[i];
    WritePlan::Span span;
    span.print_lo = l.print.lo;
    span.print_hi = l.print.hi;
    if (l.copy) {
      if (i > 0) {
        // The old file has a comma right before this session when the two were neighbours.
        auto& b = plan.pieces.back();
        if (b.buffer < 0 && b.offset + b.length + 1 == l.offset) {
          add(-1, l.offset - 1, 1);
        } else {
          plan.buffers[misc].push_back(',');
          add(misc, plan.buffers[misc].size() - 1, 1);
        }
      }
      span.offset = pos;
      span.length = l.length;
      add(-1, l.offset, l.length);
    } else {
      const uint64_t comma = i > 0 ? 1 : 0;
      span.offset = pos + comma;
      span.length = l.length - comma;
      add(l.buffer, l.offset, l.length);
    }
    plan.spans.emplace_back(mem.sessions[i].id, span);
  }
  const std::string_view tail = std::string_view(shell).substr(kHead.size());
  plan.buffers[misc].append(tail);
  add(misc, plan.buffers[misc].size() - tail.size(), tail.size());
  plan.size = pos;
  return plan;
}

void note_written(SessionStore& mem, WritePlan&& plan, const util::FileStamp& stamp) {
  mem.spans_.clear();
  mem.spans_.reserve(plan.spans.size());
  for (auto& [id, span] : plan.spans) mem.spans_.insert_or_assign(std::move(id), span);
  mem.spans_file_ = stamp;
}

namespace {

// A store's text is cut into its sessions (a scan of its strings and brackets) and each session
// is read as a text of its own, the sessions of one part of the list on each thread: besides the
// threads, each session's first pass then runs on a few kilobytes that stay in the cache.
constexpr size_t kBytesPerThread = 2u << 20;
constexpr size_t kMaxReadThreads = 4;
// A part's reader hands back the text it has passed in steps of this size.
constexpr size_t kDiscardStep = 2u << 20;

size_t read_threads_for(size_t bytes) {
  const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxReadThreads);
  return std::clamp<size_t>(bytes / kBytesPerThread, 1, cores);
}

struct SplitRead {
  std::optional<StoreFile> file;
  bool discarded = false;  // part of the text was handed back: it cannot be read again
};

// Reads sessions [from, to) of `split` into their slots; false when one does not read.
bool read_sessions(const util::json::Text& text, const util::json::ArraySplit& split, size_t from, size_t to,
                   bool discard, SessionList& out, const std::atomic<bool>& failed) {
  util::json::Hasher h;
  const size_t first = from < to ? split.elements[from].first : 0;
  size_t done = first;  // the text of this part before it was last handed back
  for (size_t i = from; i < to; ++i) {
    if (failed.load(std::memory_order_relaxed)) return false;
    const auto [a, b] = split.elements[i];
    // Two levels down in the file (its object and the list): the same nesting limit as there.
    util::json::Reader in(text, a, b, util::json::kStoreDepth - 2);
    auto r = util::json::read_value<Session>(in);
    if (!r || !in.finish()) return false;
    const util::json::Fingerprint print = util::json::fingerprint(h, *r);
    out.spans[i] = {a, b - a, print.lo, print.hi};
    out.list[i] = std::move(*r);
    if (discard && b - done >= kDiscardStep) {
      text.discard(first, b);
      done = b;
    }
  }
  return true;
}

SplitRead read_split(const util::json::Text& text, size_t threads, bool discard) {
  SplitRead out;
  const std::string_view v = text.view();
  auto split = util::json::split_member_array(v, "sessions");
  if (!split) return out;
  // Everything but the sessions is read as one small document with an empty list in their place.
  std::string rest;
  rest.reserve(v.size() - (split->close - split->open) + 2);
  rest.append(v.substr(0, split->open)).append("[]").append(v.substr(split->close));
  auto file = util::json::read_text<StoreFile>(util::json::Text::copy(rest));
  if (!file) return out;
  std::string().swap(rest);

  const size_t n = split->elements.size();
  SessionList list;
  list.list.resize(n);
  list.spans.resize(n);
  // Parts of about equal size in bytes.
  threads = std::clamp<size_t>(threads, 1, std::max<size_t>(n, 1));
  std::vector<size_t> bounds{0};
  const size_t total = n ? split->elements.back().second - split->elements.front().first : 0;
  for (size_t t = 1, i = 0; t < threads; ++t) {
    const size_t until = n ? split->elements.front().first + total * t / threads : 0;
    while (i < n && split->elements[i].first < until) ++i;
    bounds.push_back(std::max(i, bounds.back()));
  }
  bounds.push_back(n);
  std::atomic<bool> failed{false};
  auto part = [&](size_t t) {
    if (!read_sessions(text, *split, bounds[t], bounds[t + 1], discard, list, failed))
      failed.store(true, std::memory_order_relaxed);
  };
  util::run_parts(threads, part);
  out.discarded = discard;
  if (failed.load()) return out;
  file->sessions = std::move(list);
  out.file = std::move(*file);
  return out;
}

std::optional<SessionStore> read_whole(util::json::Reader& in, std::string* why) {
  auto store = util::json::read_value<SessionStore>(in);
  if (store) {
    if (auto st = in.finish(); !st) store = std::unexpected(std::move(st.error()));
  }
  if (!store) {
    if (why) *why = util::json::error_text(store.error());
    return std::nullopt;
  }
  return std::move(*store);
}

}  // namespace

std::optional<SessionStore> read_text(const util::json::Text& text, size_t threads, std::string* why) {
  if (threads > 0) {
    auto r = read_split(text, threads, false);
    if (r.file) return StoreCodec::assemble(std::move(*r.file));
  }
  util::json::Reader in(text, util::json::kStoreDepth);
  return read_whole(in, why);
}

std::optional<SessionStore> read_json(const std::filesystem::path& path, std::string* why,
                                      std::optional<util::FileStamp>* stamp) {
  util::FileStamp st;
  auto text = util::json::Text::read_file(path, &st, state::kSessionsFileLimit);
  std::optional<SessionStore> store;
  if (text) {
    auto r = read_split(*text, read_threads_for(text->view().size()), true);
    if (r.file) {
      store = StoreCodec::assemble(std::move(*r.file));
    } else {
      // A text that cannot be cut into its sessions, or one that does not read: read as one
      // document, which says what is wrong with it, from the file again when part of it is gone.
      if (r.discarded) text = util::json::Text::read_file(path, &st, state::kSessionsFileLimit);
      if (text) {
        util::json::Reader in(*text, util::json::kStoreDepth, true);
        store = read_whole(in, why);
      }
    }
  }
  if (!text) {
    if (why) *why = util::read_error_text(text.error(), state::kSessionsFileLimit);
    return std::nullopt;
  }
  if (!store) return std::nullopt;
  if (stamp) *stamp = st;
  // The sessions as read can be copied from this very file by the next save.
  if (!store->spans_.empty()) store->spans_file_ = st;
  store->mark_seen();
  return store;
}

SessionStore SessionStore::load(const std::filesystem::path& data_dir, std::optional<util::FileStamp>* stamp,
                                std::optional<util::FileStamp>* journal_stamp) {
  const auto path = data_dir / "sessions.json";
  // The journal before the file: a save that folds it in replaces the file first and cuts the
  // journal after, so what is read here is never missing from both.
  auto journal_path = path;
  journal_path += ".journal";
  const auto jstamp = util::file_stamp(journal_path);
  if (journal_stamp) *journal_stamp = jstamp;
  std::string journal;
  if (jstamp && jstamp->size > 0) journal = util::read_file(journal_path).value_or(std::string());
  std::string why;
  std::optional<util::FileStamp> read_stamp;
  auto store = read_json(path, &why, &read_stamp);
  if (store && !journal.empty()) {
    if (size_t bad = fold_journal(*store, journal))
      util::log("{}: skipped {} unreadable line(s)", journal_path.string(), bad);
    // The journal counts as part of the file.
    store->mark_seen();
  }
  if (store && !store->sessions.empty()) {
    if (!store->get_mut(store->active)) store->active = store->sessions.front().id;
    if (stamp) *stamp = read_stamp;
    return std::move(*store);
  }
  // The history must survive a bad file: keep it aside before anything saves over it. When
  // that fails, no stamp is recorded, so the next save reads the file again and leaves it alone.
  std::error_code ec;
  if (!store && std::filesystem::exists(path, ec)) util::set_aside_corrupt(path, why);
  if (stamp) *stamp = store ? read_stamp : std::nullopt;
  std::vector<ai::ChatMessage> legacy;
  if (auto text = util::read_file(data_dir / "chats.json", nullptr, state::kStoreFileLimit)) {
    if (auto msgs = util::json::from_text<std::vector<ai::ChatMessage>>(*text)) legacy = std::move(*msgs);
  }
  Session s = Session::make("默认对话");
  s.id = std::string(kDefaultSessionId);
  s.messages = std::move(legacy);
  SessionStore fresh = store ? std::move(*store) : SessionStore{};  // keeps the file's deletions
  fresh.active = s.id;
  fresh.sessions.push_back(std::move(s));
  return fresh;
}

}  // namespace session
