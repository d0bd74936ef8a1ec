#include "session/session.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace session {

namespace {

// The file's own form of the store, read by the generic record reader.
struct StoreFile {
  std::vector<Session> sessions;
  std::string active;
  std::vector<std::string> deleted;
  std::map<std::string, Tombstone> deleted_at;
};

}  // namespace

}  // namespace session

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

void Session::touch() { updated = util::now_ts(); }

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
  Tombstone t{std::max(now, first->updated), first->created};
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
  for (const auto& [id, times] : seen_) {
    if (present.contains(id) || deleted_.contains(id)) continue;
    bury(id, Tombstone{std::max(now, times.second), times.first});
  }
}

void SessionStore::mark_seen() {
  seen_.clear();
  seen_.reserve(sessions.size());
  for (const auto& s : sessions) seen_.try_emplace(s.id, s.created, s.updated);
}

void merge_into(SessionStore& mem, SessionStore file) {
  mem.note_vanished();
  for (auto& [id, t] : file.deleted_) mem.bury(id, std::move(t));
  std::erase_if(mem.sessions, [&](const Session& s) { return mem.killed(s); });
  for (auto& f : file.sessions) {
    if (mem.killed(f)) continue;
    if (Session* m = mem.get_mut(f.id)) {
      // Messages follow `updated`; title, colour and favourite follow their own edit time.
      if (f.updated > m->updated) {
        if (m->meta_at > f.meta_at) take_meta(f, *m);
        *m = std::move(f);
      } else if (f.meta_at > m->meta_at) {
        take_meta(*m, f);
      }
    } else {
      mem.sessions.push_back(std::move(f));
    }
  }
  mem.ensure_not_empty();
  mem.mark_seen();
}

void prepare_write(SessionStore& mem) {
  mem.note_vanished();
  mem.mark_seen();
}

util::json::ReadResult<SessionStore> StoreCodec::read(util::json::Reader& in) {
  auto f = util::json::read_value<StoreFile>(in);
  if (!f) return std::unexpected(std::move(f.error()));
  SessionStore s;
  s.sessions = std::move(f->sessions);
  s.active = std::move(f->active);
  for (auto& [id, t] : f->deleted_at) s.bury(id, std::move(t));
  // An id of an earlier version's list has no time: it counts from when it is first seen here.
  const std::string now = util::now_ts();
  for (auto& id : f->deleted)
    if (!s.deleted_.contains(id)) s.bury(std::move(id), Tombstone{now, {}});
  return s;
}

void StoreCodec::write(util::json::Writer& out, const SessionStore& s) {
  out.begin_object();
  out.key("sessions");
  util::json::write_value(out, s.sessions);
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
  out.end_object();
}

std::optional<SessionStore> read_json(const std::filesystem::path& path, std::string* why,
                                      std::optional<util::FileStamp>* stamp) {
  util::FileStamp st;
  auto store = util::json::read_file<SessionStore>(path, &st);
  if (!store) {
    if (why) *why = store.error().err ? std::strerror(store.error().err) : util::json::error_text(store.error().read);
    return std::nullopt;
  }
  if (stamp) *stamp = st;
  store->mark_seen();
  return std::move(*store);
}

SessionStore SessionStore::load(const std::filesystem::path& data_dir, std::optional<util::FileStamp>* stamp) {
  const auto path = data_dir / "sessions.json";
  std::string why;
  std::optional<util::FileStamp> read_stamp;
  auto store = read_json(path, &why, &read_stamp);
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
  if (auto text = util::read_file(data_dir / "chats.json")) {
    if (auto msgs = util::json::from_text<std::vector<ai::ChatMessage>>(*text)) legacy = std::move(*msgs);
  }
  Session s = Session::make("默认对话");
  s.messages = std::move(legacy);
  SessionStore fresh = store ? std::move(*store) : SessionStore{};  // keeps the file's deletions
  fresh.active = s.id;
  fresh.sessions.push_back(std::move(s));
  return fresh;
}

}  // namespace session
