#include "state/ctx.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "agent/approval_table.hpp"
#include "agent/turn_table.hpp"
#include "ai/settings_store.hpp"
#include "ai/usage.hpp"
#include "app/version.hpp"
#include "audit/log.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "goal/store.hpp"
#include "mcp/server_store.hpp"
#include "memory/store.hpp"
#include "plugins/table.hpp"
#include "registry/backends.hpp"
#include "registry/subagent_table.hpp"
#include "registry/tool_store.hpp"
#include "relay/bw_table.hpp"
#include "runtime/store.hpp"
#include "security/nonce.hpp"
#include "session/session.hpp"
#include "shellbg/job_table.hpp"
#include "state/journal.hpp"
#include "state/store.hpp"
#include "state/toolstat.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"
#include "worker/state.hpp"

namespace state {

// What a worker read of its host's settings files before anything else was loaded.
struct Ctx::WorkerRead {
  config::Config config;
  ai::AiConfig ai;
  registry::ToolStore::AsRead tools;
};

namespace {

// The settings files as they stand, in their load order; the first that does not read refuses.
std::expected<Ctx::WorkerRead, LoadRefusal> read_for_worker(const fs::path& dir) {
  Ctx::WorkerRead out;
  auto cfg = config::Config::reread(dir);
  if (!cfg) return std::unexpected(LoadRefusal{"config.json", std::move(cfg.error())});
  out.config = std::move(*cfg);
  // No "ai_config.json" yet: no provider has been saved.
  auto ai = ai::reread_settings(dir);
  if (!ai) return std::unexpected(LoadRefusal{"ai_config.json", std::move(ai.error())});
  out.ai = std::move(*ai).value_or(ai::AiConfig{});
  auto tools = registry::ToolStore::read_as_it_stands(dir);
  if (!tools) return std::unexpected(LoadRefusal{"tools.json", std::move(tools.error())});
  out.tools = std::move(*tools);
  return out;
}

}  // namespace

// What the context owns. The stores are members in their load order.
struct Ctx::Parts {
  // `read`: a worker's settings as read (nothing moved aside or written back); none: loaded here.
  Parts(const fs::path& dir, WorkerRead* read)
      : config(dir, read ? std::optional(std::move(read->config)) : std::nullopt),
        ai_config(dir, read ? std::optional(std::move(read->ai)) : std::nullopt),
        audit(dir),
        memory(dir),
        goal(dir),
        sessions(session::SessionStore::load(dir, &first_stamp, &first_journal_stamp)),
        sessions_journal(dir / "sessions.json"),
        mcp_servers(dir),
        tools(read ? registry::ToolStore(dir, std::move(read->tools)) : registry::ToolStore(dir)),
        runtimes(dir),
        tool_stats(dir),
        // The one-turn rule of a session holds for every process of the data directory.
        turns(dir / "toolhomes" / "turns") {
    // The stamp of the file read: the first save merges only when another process wrote since.
    sessions_mtime.set(first_stamp);
    sessions_journal_seen.set(first_journal_stamp);
  }

  config::Store config;
  ai::SettingsStore ai_config;
  audit::Store audit;
  memory::Store memory;
  goal::Store goal;
  std::optional<FileStamp> first_stamp;
  std::optional<FileStamp> first_journal_stamp;
  util::Guarded<session::SessionStore> sessions;
  Journal sessions_journal;
  util::Guarded<std::optional<FileStamp>> sessions_journal_seen;
  util::Guarded<std::optional<FileStamp>> sessions_mtime;
  util::Guarded<FlushState> sessions_flush;
  mcp::ServerStore mcp_servers;
  registry::ToolStore tools;
  runtime::Store runtimes;
  toolstats::Store tool_stats;
  plugins::Table plugins;

  agent::TurnTable turns;
  agent::ApprovalTable approvals;
  util::Guarded<security::NonceCache> nonces;
  util::Guarded<relay::BwTable> relay_buckets;
  events::Bus events;
  registry::Backends backends;
  registry::SubagentTable subagents;
  util::Guarded<std::function<void()>> worker_reload;
  worker::State worker;
  // Last, so that the job threads end before anything they use goes away.
  shellbg::JobTable shell_jobs;

  // flush_deferred_soon(): its thread (started with the first call) and what it is asked.
  std::mutex flush_mu;  // one flush_deferred() at a time
  std::mutex flusher_mu;
  std::condition_variable_any flusher_cv;
  bool flush_wanted = false;
  std::optional<util::Task> flusher;
};

Ctx::Ctx(const fs::path& dir, std::unique_ptr<Parts> parts)
    : parts_(std::move(parts)),
      data_dir(dir),
      config(parts_->config),
      ai_config(parts_->ai_config),
      tools(parts_->tools),
      runtimes(parts_->runtimes),
      audit(parts_->audit),
      memory_store(parts_->memory),
      memories(parts_->memory.memories),
      skills(parts_->memory.skills),
      goal_store(parts_->goal),
      goals(parts_->goal.goals),
      todos(parts_->goal.todos),
      sessions(parts_->sessions),
      sessions_mtime(parts_->sessions_mtime),
      sessions_flush(parts_->sessions_flush),
      sessions_journal(parts_->sessions_journal),
      sessions_journal_seen(parts_->sessions_journal_seen),
      mcp_servers(parts_->mcp_servers),
      tool_stats(parts_->tool_stats),
      plugins(parts_->plugins),
      turns(parts_->turns),
      approvals(parts_->approvals.pending),
      nonces(parts_->nonces),
      shell_jobs(parts_->shell_jobs),
      relay_buckets(parts_->relay_buckets),
      events(parts_->events),
      backends(parts_->backends),
      subagents(parts_->subagents),
      worker(parts_->worker) {}

// The job threads use the context through it; they end first. What they and everything else
// deferred is written last.
Ctx::~Ctx() {
  parts_->shell_jobs.shutdown();
  std::optional<util::Task> flusher;
  {
    std::lock_guard g(parts_->flusher_mu);
    flusher = std::move(parts_->flusher);
  }
  if (flusher) {
    flusher->request_stop();
    flusher->wait();
  }
  flush_deferred();
}

void Ctx::flush_deferred_soon() {
  auto& p = *parts_;
  std::unique_lock g(p.flusher_mu);
  p.flush_wanted = true;
  if (!p.flusher) {
    try {
      p.flusher = util::spawn("store-flush", [this](std::stop_token st) {
        auto& p = *parts_;
        std::unique_lock w(p.flusher_mu);
        while (p.flusher_cv.wait(w, st, [&] { return p.flush_wanted; })) {
          p.flush_wanted = false;
          w.unlock();
          flush_deferred();
          w.lock();
        }
      });
    } catch (const std::system_error& e) {
      util::log("cannot start the store flusher: {}", e.what());
      p.flush_wanted = false;
      g.unlock();
      flush_deferred();
      return;
    }
  }
  p.flusher_cv.notify_one();
}

void Ctx::flush_deferred() {
  std::lock_guard one(parts_->flush_mu);
  // The files due go to disk side by side: each flush waits for the disk, and the disk takes
  // them together about as fast as one. A single one is written on this thread, none started.
  std::vector<std::function<void()>> due;
  bool unflushed = false;
  {
    auto f = sessions_flush.lock();
    unflushed = std::exchange(f->unflushed, false);
    if (unflushed) f->last = std::chrono::steady_clock::now();
  }
  if (unflushed) due.emplace_back([this] { (void)util::sync_file(data_dir / "sessions.json"); });
  if (audit.flush_due()) due.emplace_back([this] { audit.flush(); });
  if (tool_stats.flush_due()) due.emplace_back([this] { tool_stats.flush(); });
  util::run_parts(due.size(), [&due](size_t part) { due[part](); });
}

bool Ctx::shutdown_due() {
  return parts_->shell_jobs.busy() || parts_->memory.write_pending() || sessions_flush.get().unflushed ||
         audit.flush_due() || tool_stats.flush_due();
}

void Ctx::shutdown() {
  stopping_.request_stop();
  // Jobs first: their threads end their process groups and may still write through the stores.
  parts_->shell_jobs.shutdown();
  // Then every write that a store still holds back.
  parts_->memory.flush();
  flush_deferred();
}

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
  return base / std::string(app::kIdentifier);
}

Result<std::shared_ptr<Ctx>> Ctx::load() {
  auto dir = data_dir_from_env();
  if (!dir) return fail(dir.error());
  return load_from(*dir);
}

namespace {

void prepare_data_dir(const fs::path& data_dir) {
  (void)util::ensure_dir(data_dir, 0700);
  // Conversations, credentials and the audit trail live here: a folder made earlier with wider
  // permissions is closed to other users, and writers killed mid-save leave no copies behind.
  // Only a folder of this user's own; a shared one (sticky, like /tmp) is left as it is.
  if (struct stat st{}; ::stat(data_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                        !(st.st_mode & S_ISVTX) && (st.st_mode & 0777) != 0700)
    (void)::chmod(data_dir.c_str(), 0700);
  util::make_entries_private(data_dir);
  util::remove_stale_temp_files(data_dir);
}

}  // namespace

std::shared_ptr<Ctx> Ctx::load_from(const fs::path& data_dir) {
  prepare_data_dir(data_dir);
  return build(data_dir, nullptr);
}

std::expected<std::shared_ptr<Ctx>, LoadRefusal> Ctx::load_for_worker() {
  auto dir = data_dir_from_env();
  if (!dir) return std::unexpected(LoadRefusal{"", dir.error()});
  return load_worker_from(*dir);
}

std::expected<std::shared_ptr<Ctx>, LoadRefusal> Ctx::load_worker_from(const fs::path& data_dir) {
  prepare_data_dir(data_dir);
  auto read = read_for_worker(data_dir);
  if (!read) return std::unexpected(std::move(read.error()));
  auto ctx = build(data_dir, &*read);
  ctx->role = Role::Worker;
  return ctx;
}

std::shared_ptr<Ctx> Ctx::build(const fs::path& data_dir, WorkerRead* read) {
  util::SetAsideNotes set_aside;
  auto parts = std::make_unique<Parts>(data_dir, read);
  // A store file that could not be read was moved aside and said so on standard error; the
  // audit log keeps it too, where the window shows it.
  for (auto& n : set_aside.take()) {
    util::json::Json detail{{"reason", n.reason},
                            {"moved_to", n.to ? util::json::Json(n.to->filename().string()) : util::json::Json()}};
    parts->audit.record("host", "store.set_aside", n.from.filename().string(), std::move(detail), false);
  }
  return std::shared_ptr<Ctx>(new Ctx(data_dir, std::move(parts)));
}

void Ctx::save_tools() {
  tools.save();
  events.emit("tools-updated", util::json::Json::object());
  notify_worker_reload();
}

Result<void> Ctx::change_config(const std::function<void(config::Config&)>& edit) {
  auto r = config.update(edit);
  if (r) notify_worker_reload();
  return r;
}

Result<void> Ctx::change_ai_config(const std::function<void(ai::AiConfig&)>& edit) {
  auto r = ai_config.update(edit);
  if (r) notify_worker_reload();
  return r;
}

void Ctx::notify_worker_reload() {
  if (role.load() == Role::Worker) return;
  worker_reload_asks.fetch_add(1);
  if (!worker_active.load() || worker_port.load() == 0) return;
  auto hook = parts_->worker_reload.get();
  if (hook) hook();
}

void Ctx::set_worker_reload(std::function<void()> fn) { parts_->worker_reload.set(std::move(fn)); }

fs::path Ctx::image_dir() {
  auto dir = data_dir / "images";
  (void)util::ensure_dir(dir, 0700);
  return dir;
}

std::shared_ptr<agent::TurnTable> turn_table(const std::shared_ptr<Ctx>& ctx) {
  return std::shared_ptr<agent::TurnTable>(ctx, &ctx->turns);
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
