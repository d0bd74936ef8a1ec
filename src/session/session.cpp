#include "session/session.hpp"

#include "util/fs.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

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
  std::erase(deleted, std::string(id));
  Session s;
  s.id = std::string(id);
  s.title = "新对话";
  s.created = s.updated = util::now_ts();
  sessions.push_back(std::move(s));
  return sessions.back();
}

namespace {

void note_deleted(std::vector<std::string>& deleted, const std::string& id) {
  if (std::find(deleted.begin(), deleted.end(), id) == deleted.end()) deleted.push_back(id);
  if (deleted.size() > SessionStore::kMaxDeleted)
    deleted.erase(deleted.begin(), deleted.begin() + static_cast<long>(deleted.size() - SessionStore::kMaxDeleted));
}

}  // namespace

bool SessionStore::remove(std::string_view id) {
  auto n = std::erase_if(sessions, [&](const Session& s) { return s.id == id; });
  if (n == 0) return false;
  note_deleted(deleted, std::string(id));
  return true;
}

void SessionStore::ensure_not_empty() {
  if (!sessions.empty()) return;
  Session s = Session::make("");
  active = s.id;
  sessions.push_back(std::move(s));
}

void merge_into(SessionStore& mem, SessionStore file) {
  for (const auto& id : file.deleted) {
    std::erase_if(mem.sessions, [&](const Session& s) { return s.id == id; });
    note_deleted(mem.deleted, id);
  }
  for (auto& f : file.sessions) {
    if (std::find(mem.deleted.begin(), mem.deleted.end(), f.id) != mem.deleted.end()) continue;
    if (Session* m = mem.get_mut(f.id)) {
      if (f.updated > m->updated) *m = std::move(f);
    } else {
      mem.sessions.push_back(std::move(f));
    }
  }
  mem.ensure_not_empty();
}

std::optional<SessionStore> read_json(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  auto store = util::json::from_text<SessionStore>(*text);
  if (!store) return std::nullopt;
  return std::move(*store);
}

SessionStore SessionStore::load(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "sessions.json";
  auto store = read_json(path);
  if (store && !store->sessions.empty()) {
    if (!store->get_mut(store->active)) store->active = store->sessions.front().id;
    return std::move(*store);
  }
  // The history must survive a bad file: keep it aside before anything saves over it.
  std::error_code ec;
  if (!store && std::filesystem::exists(path, ec)) util::set_aside_corrupt(path, "unreadable session store");
  std::vector<ai::ChatMessage> legacy;
  if (auto text = util::read_file(data_dir / "chats.json")) {
    if (auto msgs = util::json::from_text<std::vector<ai::ChatMessage>>(*text)) legacy = std::move(*msgs);
  }
  Session s = Session::make("默认对话");
  s.messages = std::move(legacy);
  SessionStore fresh;
  fresh.active = s.id;
  fresh.sessions.push_back(std::move(s));
  return fresh;
}

}  // namespace session
