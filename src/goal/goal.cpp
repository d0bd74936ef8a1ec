#include "goal/goal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "goal/store.hpp"
#include "state/store_io.hpp"
#include "util/casemap.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace goal {

using util::json::Json;

namespace {

struct Synonyms {
  std::string_view canonical;
  std::vector<std::string_view> words;
};

const std::array<Synonyms, 3> kGoalWords = {{
    {"active", {"active", "doing", "in_progress", "in progress", "进行中", "执行中"}},
    {"achieved", {"achieved", "done", "complete", "completed", "finished", "完成", "已达成", "已完成"}},
    {"abandoned", {"abandoned", "canceled", "cancelled", "放弃", "取消", "已放弃", "已取消"}},
}};

const std::array<Synonyms, 3> kTodoWords = {{
    {"pending", {"pending", "todo", "to_do", "待办", "未开始", "待处理"}},
    {"in_progress", {"in_progress", "in progress", "doing", "active", "进行中", "执行中"}},
    {"completed", {"completed", "done", "complete", "finished", "achieved", "完成", "成功", "已完成"}},
}};

std::optional<std::string> lookup(const std::array<Synonyms, 3>& table, std::string_view word) {
  const std::string w = util::unicode_lower(util::trim(word));
  for (const auto& s : table)
    if (std::find(s.words.begin(), s.words.end(), w) != s.words.end()) return std::string(s.canonical);
  return std::nullopt;
}

std::optional<uint64_t> short_id_value(std::string_view id) {
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc{} || end != id.data() + id.size()) return std::nullopt;
  return v;
}

template <class T>
std::string next_id_of(const std::vector<T>& list) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& r : list) ids.push_back(r.id);
  return next_short_id(ids);
}

}  // namespace

std::string next_short_id(const std::vector<std::string>& ids) {
  std::optional<uint64_t> top;
  for (const auto& id : ids)
    if (auto v = short_id_value(id); v && (!top || *v > *top)) top = v;
  // An id of 2^64-1 has no successor that fits; the text still grows past it.
  if (top && *top == UINT64_MAX) return "18446744073709551616";
  return std::to_string(top ? *top + 1 : 1);
}

std::string now() { return util::now_ts(); }

std::optional<std::string> normalize_goal_status(std::string_view word) { return lookup(kGoalWords, word); }
std::optional<std::string> normalize_todo_status(std::string_view word) { return lookup(kTodoWords, word); }

void persist(Store& store) { store.persist(); }

Result<Goal> create_goal(Store& store, std::string_view title, std::string_view detail, std::string_view source,
                         const std::optional<std::string>& session_id) {
  const std::string_view t = util::trim(title);
  if (t.empty()) return fail(std::string(kEmptyTitle));
  Goal g;
  store.change_goals([&](std::vector<Goal>& goals) {
    const std::string ts = now();
    g = Goal{next_id_of(goals), ts, ts, std::string(t), std::string(util::trim(detail)), "active",
             std::string(source), session_id};
    goals.push_back(g);
  });
  return g;
}

Result<Todo> add_todo(Store& store, const std::optional<std::string>& goal_id, std::string_view content,
                      std::string_view source, const std::optional<std::string>& session_id) {
  const std::string_view c = util::trim(content);
  if (c.empty()) return fail(std::string(kEmptyContent));
  if (goal_id) {
    store.refresh();  // a goal another process made since counts
    auto goals = store.goals.lock();
    if (std::none_of(goals->begin(), goals->end(), [&](const Goal& g) { return g.id == *goal_id; }))
      return fail(std::string(kNoSuchGoalForTodo));
  }
  Todo t;
  store.change_todos([&](std::vector<Todo>& todos) {
    t = Todo{next_id_of(todos), now(), goal_id, std::string(c), "pending", std::string(source), session_id};
    todos.push_back(t);
  });
  return t;
}

void remove_goal(Store& store, std::string_view id) {
  store.change_goals([&](std::vector<Goal>& goals) { std::erase_if(goals, [&](const Goal& g) { return g.id == id; }); });
  store.change_todos([&](std::vector<Todo>& todos) {
    std::erase_if(todos, [&](const Todo& t) { return t.goal_id && *t.goal_id == id; });
  });
}

void remove_todo(Store& store, std::string_view id) {
  store.change_todos([&](std::vector<Todo>& todos) { std::erase_if(todos, [&](const Todo& t) { return t.id == id; }); });
}

size_t rewrite_todos(Store& store, const std::optional<std::string>& goal_id, const Json& items,
                     std::string_view source, const std::optional<std::string>& session_id) {
  size_t added = 0;
  store.change_todos([&](std::vector<Todo>& list) {
    auto* todos = &list;
    std::erase_if(*todos, [&](const Todo& t) {
      if (goal_id) return t.goal_id == goal_id;
      return !t.goal_id && t.session_id == session_id;
    });
    if (items.is_array()) {
      for (const Json& item : items) {
        std::string content, word = "pending";
        if (item.is_string()) {
          content = util::trim(item.get_ref<const std::string&>());
        } else if (item.is_object()) {
          if (auto c = item.find("content"); c != item.end() && c->is_string())
            content = util::trim(c->get_ref<const std::string&>());
          if (auto s = item.find("status"); s != item.end() && s->is_string()) word = s->get<std::string>();
        }
        if (content.empty()) continue;
        todos->push_back(Todo{next_id_of(*todos), now(), goal_id, std::move(content),
                              normalize_todo_status(word).value_or("pending"), std::string(source), session_id});
        ++added;
      }
    }
  });
  return added;
}

Result<Goal> update_goal_status(Store& store, std::string_view id, std::string_view status) {
  auto canonical = normalize_goal_status(status);
  if (!canonical) return fail(std::string(kBadGoalStatus));
  Goal copy;
  std::optional<std::string> refused;
  store.refresh();  // the to-do items another process finished count
  store.change_goals([&](std::vector<Goal>& list) {
    auto* goals = &list;
    if (*canonical == "achieved") {
      size_t open = 0;
      {
        auto todos = store.todos.lock();
        open = std::count_if(todos->begin(), todos->end(),
                             [&](const Todo& t) { return t.goal_id && *t.goal_id == id && t.status != "completed"; });
      }
      if (open > 0) {
        refused = fmt::format(fmt::runtime(kUnfinishedTodos), id, open);
        return;
      }
    }
    auto it = std::find_if(goals->begin(), goals->end(), [&](const Goal& g) { return g.id == id; });
    if (it == goals->end()) {
      refused = std::string(kNoSuchGoal);
      return;
    }
    it->status = *canonical;
    it->updated_ts = now();
    copy = *it;
  });
  if (refused) return fail(std::move(*refused));
  return copy;
}

Result<Todo> update_todo_status(Store& store, std::string_view id, std::string_view status) {
  auto canonical = normalize_todo_status(status);
  if (!canonical) return fail(std::string(kBadTodoStatus));
  Todo copy;
  bool found = false;
  store.change_todos([&](std::vector<Todo>& todos) {
    auto it = std::find_if(todos.begin(), todos.end(), [&](const Todo& t) { return t.id == id; });
    if (it == todos.end()) return;
    it->status = *canonical;
    copy = *it;
    found = true;
  });
  if (!found) return fail(std::string(kNoSuchTodo));
  return copy;
}

void refresh_from_disk(Store& store) { store.refresh(); }

}  // namespace goal
