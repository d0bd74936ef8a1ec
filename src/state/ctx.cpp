#include "state/ctx.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "registry/registry.hpp"
#include "session/sync.hpp"
#include "util/log.hpp"
#include "worker/bridge.hpp"

namespace state {

namespace {

// Writes a store; a failure is not reported to the caller (the store in memory stays as is),
// but it is worth a line on standard error.
void write_store(const fs::path& path, const std::string& text) {
  if (auto r = util::write_atomic(path, text); !r) util::log("{}", r.error());
}

template <class T>
std::string compact(const T& v) {
  return util::json::to_text(v);
}

template <class T>
std::string pretty(const T& v) {
  return util::json::to_text(v, 2);
}

template <class T>
void renumber(std::vector<T>& items) {
  for (size_t i = 0; i < items.size(); ++i) items[i].id = std::to_string(i + 1);
}

}  // namespace

Result<fs::path> data_dir_from_env() {
  if (const char* v = std::getenv("QAV_DATA_DIR"); v && !util::trim(v).empty()) return fs::path(v);
  fs::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = fs::path(h) / ".config";
  } else {
    return fail("failed to resolve app data dir");
  }
  return base / std::string(kAppIdentifier);
}

Result<std::shared_ptr<Ctx>> Ctx::load() {
  auto dir = data_dir_from_env();
  if (!dir) return fail(dir.error());
  return load_from(*dir);
}

std::shared_ptr<Ctx> Ctx::load_from(const fs::path& data_dir) {
  (void)util::ensure_dir(data_dir, 0700);
  // Conversations, credentials and the audit trail live here: a folder made earlier with wider
  // permissions is closed to other users, and writers killed mid-save leave no copies behind.
  // Only a folder of this user's own; a shared one (sticky, like /tmp) is left as it is.
  if (struct stat st{}; ::stat(data_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                        !(st.st_mode & S_ISVTX) && (st.st_mode & 0777) != 0700)
    (void)::chmod(data_dir.c_str(), 0700);
  util::remove_stale_temp_files(data_dir);
  auto ctx = std::make_shared<Ctx>();
  ctx->data_dir = data_dir;
  ctx->config.set(config::Config::load(data_dir));

  StoreFile how{};
  ctx->ai_config.set(read_json<ai::AiConfig>(data_dir / "ai_config.json").value_or(ai::AiConfig{}));

  ctx->audit.lock()->entries = read_store<std::vector<audit::AuditEntry>>(data_dir / "audit.json");

  StoreFile mem_how{}, skill_how{}, goal_how{}, todo_how{};
  auto mems = read_store<std::vector<memory::Memory>>(data_dir / "memories.json", &mem_how);
  auto skills = read_store<std::vector<memory::Skill>>(data_dir / "skills.json", &skill_how);
  auto goals = read_store<std::vector<goal::Goal>>(data_dir / "goals.json", &goal_how);
  auto todos = read_store<std::vector<goal::Todo>>(data_dir / "todos.json", &todo_how);

  // Goals first, so that to-do items can follow their goal's new id.
  std::map<std::string, std::string> goal_ids;
  for (size_t i = 0; i < goals.size(); ++i) {
    std::string n = std::to_string(i + 1);
    if (goals[i].id != n) {
      goal_ids[goals[i].id] = n;
      goals[i].id = n;
    }
  }
  for (auto& t : todos) {
    if (t.goal_id && !goal_ids.empty())
      if (auto it = goal_ids.find(*t.goal_id); it != goal_ids.end()) t.goal_id = it->second;
  }
  renumber(todos);
  renumber(mems);
  renumber(skills);
  // A file that could not be moved aside is left alone rather than replaced by an empty list.
  if (mem_how != StoreFile::Unreadable) write_store(data_dir / "memories.json", compact(mems));
  if (skill_how != StoreFile::Unreadable) write_store(data_dir / "skills.json", compact(skills));
  if (goal_how != StoreFile::Unreadable) write_store(data_dir / "goals.json", compact(goals));
  if (todo_how != StoreFile::Unreadable) write_store(data_dir / "todos.json", compact(todos));
  ctx->memories.set(std::move(mems));
  ctx->skills.set(std::move(skills));
  ctx->goals.set(std::move(goals));
  ctx->todos.set(std::move(todos));

  // The stamp of the file read: the first save merges only when another process wrote since.
  std::optional<FileStamp> sessions_stamp;
  ctx->sessions.set(session::SessionStore::load(data_dir, &sessions_stamp));
  ctx->sessions_mtime.set(sessions_stamp);
  ctx->mcp_servers.set(read_store<std::vector<mcp::McpServer>>(data_dir / "mcp_servers.json"));

  // The first tool list is built by the same merge as every later rebuild.
  if (registry::reload_custom_tools(*ctx) != StoreFile::Unreadable)
    write_store(data_dir / "tools.json", pretty(ctx->tools.get()));

  ctx->runtimes.set(read_store<std::vector<runtime::Runtime>>(data_dir / "runtimes.json", &how));
  ctx->tool_stats.lock()->stats =
      read_store<std::unordered_map<std::string, toolstats::ToolStat>>(data_dir / "tool_stats.json");
  ctx->started = std::chrono::steady_clock::now();
  return ctx;
}

void Ctx::save_tools() {
  {
    auto tl = tools.lock();
    write_store(data_dir / "tools.json", pretty(*tl));
  }
  worker::emit_ui("tools-updated", util::json::Json::object());
  worker::notify_reload_if_hosting();
}

void Ctx::save_config() {
  auto c = config.lock();
  c->save(data_dir);
}

void Ctx::save_runtimes() {
  auto r = runtimes.lock();
  write_store(data_dir / "runtimes.json", pretty(*r));
}

// Merges under the file lock like every session write: a plain overwrite would drop what other
// processes saved meanwhile. Deletions made here travel as explicit ids.
void Ctx::save_sessions() { session::persist(*this); }

void Ctx::save_ai_config() {
  {
    auto a = ai_config.lock();
    write_store(data_dir / "ai_config.json", pretty(*a));
  }
  worker::notify_reload_if_hosting();
}

void Ctx::save_mcp() {
  auto m = mcp_servers.lock();
  write_store(data_dir / "mcp_servers.json", pretty(*m));
}

void Ctx::save_memories() {
  auto m = memories.lock();
  write_store(data_dir / "memories.json", compact(*m));
}

void Ctx::save_skills() {
  auto s = skills.lock();
  write_store(data_dir / "skills.json", compact(*s));
}

void Ctx::save_goals() {
  auto g = goals.lock();
  write_store(data_dir / "goals.json", compact(*g));
}

void Ctx::save_todos() {
  auto t = todos.lock();
  write_store(data_dir / "todos.json", compact(*t));
}

bool Ctx::refresh_runtimes() {
  const auto path = data_dir / "runtimes.json";
  StoreFile how{};
  auto stored = read_store<std::vector<runtime::Runtime>>(path, &how);
  std::map<std::string, bool> enabled;
  std::vector<runtime::Runtime> manual;
  for (const auto& r : stored) {
    enabled.emplace(r.id, r.enabled);
    if (r.manual) manual.push_back(r);
  }
  auto list = runtime::detect();
  std::set<std::string> detected;
  for (auto& r : list) {
    detected.insert(r.id);
    if (auto it = enabled.find(r.id); it != enabled.end()) r.enabled = it->second;
  }
  for (auto& r : manual)
    if (!detected.contains(r.id)) list.push_back(std::move(r));
  bool changed = compact(list) != compact(stored);
  if (how != StoreFile::Unreadable) write_store(path, pretty(list));
  runtimes.set(std::move(list));
  return changed;
}

fs::path Ctx::image_dir() {
  auto dir = data_dir / "images";
  (void)util::ensure_dir(dir, 0700);
  return dir;
}

CacheStats record_usage(Ctx& ctx, const std::string& session_id, const ai::TokenUsage& usage) {
  auto stats = ctx.usage_stats.lock();
  if (usage.prompt_tokens == 0 && usage.completion_tokens == 0) {
    auto it = stats->find(session_id);
    return it == stats->end() ? CacheStats{} : it->second;
  }
  CacheStats& c = (*stats)[session_id];
  c.requests += 1;
  c.prompt_tokens += usage.prompt_tokens;
  c.cache_read += usage.cache_read_tokens;
  c.cache_write += usage.cache_write_tokens;
  c.completion_tokens += usage.completion_tokens;
  if (usage.cache_known) c.known += 1;
  return c;
}

}  // namespace state
