#include "commands/sessions.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "commands/appearance.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

struct Entry {
  Json json;
  bool favorite = false;
  std::string updated;
};

Json entry_of(const session::Session& s) {
  uint64_t count = 0;
  for (const auto& m : s.messages) count += m.role != "system";
  return Json{{"color", s.color},      {"count", count},     {"created", s.created},       {"favorite", s.favorite},
              {"id", s.id},            {"preview", s.preview()}, {"title", s.title}, {"updated", s.updated}};
}

// Runs `edit` on the first session with `id` under the lock, then saves; "会话不存在" (and
// nothing saved) when there is none.
Result<void> edit_session(state::Ctx& ctx, std::string_view id, const std::function<void(session::Session&)>& edit) {
  {
    auto store = ctx.sessions.lock();
    auto* s = store->get_mut(id);
    if (!s) return fail(std::string(kNoSession));
    edit(*s);
  }
  session::persist(ctx);
  return {};
}

}  // namespace

Json list_sessions(state::Ctx& ctx) {
  session::merge_from_disk(ctx, true);
  std::vector<Entry> entries;
  std::string active;
  {
    auto store = ctx.sessions.lock();
    active = store->active;
    entries.reserve(store->sessions.size());
    for (const auto& s : store->sessions) entries.push_back({entry_of(s), s.favorite, s.updated});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.favorite != b.favorite) return a.favorite;
    return a.updated > b.updated;
  });
  Json list = Json::array();
  for (auto& e : entries) list.push_back(std::move(e.json));
  return Json{{"active", std::move(active)}, {"sessions", std::move(list)}};
}

Json get_session(state::Ctx& ctx, std::string_view id) {
  session::merge_from_disk(ctx, true);
  Json messages = Json::array();
  std::string resolved;
  {
    auto store = ctx.sessions.lock();
    resolved = id.empty() ? store->active : std::string(id);
    if (auto* s = store->get_mut(resolved))
      for (const auto& m : s->messages) messages.push_back(util::json::to_value(m));
  }
  return Json{{"id", std::move(resolved)}, {"messages", std::move(messages)}};
}

Json create_session(state::Ctx& ctx, std::string_view title) {
  auto s = session::Session::make(title);
  std::string id = s.id;
  {
    auto store = ctx.sessions.lock();
    store->sessions.push_back(std::move(s));
    store->active = id;
  }
  session::persist(ctx);
  return Json{{"id", std::move(id)}};
}

Json delete_session(state::Ctx& ctx, std::string_view id) {
  std::string active;
  {
    auto store = ctx.sessions.lock();
    store->remove(id);
    if (store->sessions.empty()) {
      store->ensure_not_empty();
    } else if (store->active == id) {
      store->active = store->sessions.back().id;
    }
    active = store->active;
  }
  session::persist(ctx);
  return Json{{"active", std::move(active)}, {"deleted", true}};
}

Json delete_sessions(state::Ctx& ctx, const std::vector<std::string>& ids) {
  const std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  uint64_t deleted = 0, skipped = 0;
  std::string active;
  {
    auto store = ctx.sessions.lock();
    std::vector<std::string> doomed;
    for (const auto& s : store->sessions) {
      if (!wanted.contains(s.id)) continue;
      if (s.favorite) {
        ++skipped;
      } else {
        ++deleted;
        doomed.push_back(s.id);
      }
    }
    // remove() drops every copy of an id: take the favourites of a doomed id out of its way.
    for (const auto& id : doomed) {
      std::vector<session::Session> kept;
      for (const auto& s : store->sessions)
        if (s.id == id && s.favorite) kept.push_back(s);
      store->remove(id);
      if (!kept.empty()) store->sessions.insert(store->sessions.end(), kept.begin(), kept.end());
    }
    if (store->sessions.empty()) {
      store->ensure_not_empty();
    } else if (wanted.contains(store->active) && !store->get_mut(store->active)) {
      store->active = store->sessions.back().id;
    }
    active = store->active;
  }
  session::persist(ctx);
  return Json{{"active", std::move(active)}, {"deleted", deleted}, {"skipped", skipped}};
}

Result<Json> rename_session(state::Ctx& ctx, std::string_view id, std::string_view title) {
  const std::string_view t = util::trim(title);
  std::string stored = t.empty() ? "未命名" : std::string(t);
  auto r = edit_session(ctx, id, [&](session::Session& s) {
    s.title = stored;
    s.touch_meta();
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return Json{{"renamed", true}};
}

Result<Json> clear_session(state::Ctx& ctx, std::string_view id) {
  std::string target = id.empty() ? ctx.sessions.lock()->active : std::string(id);
  auto r = edit_session(ctx, target, [](session::Session& s) {
    s.messages.clear();
    s.touch();
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return Json{{"cleared", true}};
}

Result<Json> set_active_session(state::Ctx& ctx, std::string_view id) {
  {
    auto store = ctx.sessions.lock();
    if (!store->get_mut(id)) return fail(std::string(kNoSession));
    store->active = std::string(id);
  }
  session::persist(ctx);
  return Json{{"active", std::string(id)}};
}

Result<Json> set_session_color(state::Ctx& ctx, std::string_view id, std::string_view color) {
  const std::string_view t = util::trim(color);
  std::string stored = hex_colour(t) ? std::string(t) : std::string();
  auto r = edit_session(ctx, id, [&](session::Session& s) {
    s.color = stored;
    s.touch_meta();
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return Json{{"color", std::string(color)}};
}

Result<Json> set_session_favorite(state::Ctx& ctx, std::string_view id, bool favorite) {
  auto r = edit_session(ctx, id, [&](session::Session& s) {
    s.favorite = favorite;
    s.touch_meta();
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return Json{{"favorite", favorite}};
}

}  // namespace commands
