#pragma once
// The context of a process: where a process is composed. It holds the data directory, every
// store of it (each store type belongs to its module, which loads and saves it), the working
// tables that the process's tasks share, and the services a process needs: the event bus, the
// tool backends, the sub-agent table and the process's role. Built once by Ctx::load, shared by
// reference counting, never replaced; what it holds lives as long as it does.
//
// Every changeable member has its own lock, held only to copy or change it: code never holds two
// of them at once and never writes a file while holding one.
//
// This header names the stores without their definitions; include a store's own header to use it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/guarded.hpp"
#include "util/result.hpp"

namespace config {
class Store;
struct Config;
}
namespace ai {
class SettingsStore;
struct AiConfig;
struct TokenUsage;
}  // namespace ai
namespace registry {
class ToolStore;
class Backends;
class SubagentTable;
}  // namespace registry
namespace runtime {
class Store;
}
namespace audit {
class Store;
}
namespace memory {
struct Memory;
struct Skill;
struct Store;
}  // namespace memory
namespace goal {
struct Goal;
struct Todo;
struct Store;
}  // namespace goal
namespace session {
struct SessionStore;
struct TurnSaveRecord;
}
namespace mcp {
class ServerStore;
}
namespace plugins {
struct Table;
}
namespace agent {
struct PendingApproval;
class TurnTable;
}
namespace security {
class NonceCache;
}
namespace events {
class Bus;
}
namespace shellbg {
class JobTable;
}
namespace util {
struct FileStamp;
}
namespace worker {
class State;
}
namespace relay {
struct BwTable;
}
namespace http_api {
struct ApiServer;
}
namespace state {
class Journal;
template <class T>
class JsonFile;
struct FlushState;
namespace toolstats {
class Store;
}
}  // namespace state

namespace state {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

// What this process is; it decides where events go and whether the worker is asked to reload.
enum class Role { None, Desktop, Worker, Terminal };

// Why a worker's context was not built: the settings file of its host that it could not read
// ("config.json", "ai_config.json", "tools.json") and why; `file` is empty when no data directory
// can be named.
struct LoadRefusal {
  std::string file;
  std::string reason;
};

// Token usage counters of one chat session in this process.
struct CacheStats {
  uint64_t requests = 0;
  uint64_t prompt_tokens = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  uint64_t completion_tokens = 0;
  uint64_t known = 0;
};

class Ctx : public std::enable_shared_from_this<Ctx> {
  struct Parts;
  std::unique_ptr<Parts> parts_;  // first: the references below point into it
  std::stop_source stopping_;

 public:
  ~Ctx();
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // Builds the context from the data directory (see data_dir_from_env). Fails only when no
  // data directory can be named: "failed to resolve app data dir". (Result<T> spelt out keeps
  // fmt out of this header.)
  static std::expected<std::shared_ptr<Ctx>, std::string> load();
  // As load(), with the data directory given. Stores load in a fixed order: configuration,
  // provider settings, audit log, memories and skills, goals and to-do items, sessions, MCP
  // servers, tools, runtimes, tool statistics.
  static std::shared_ptr<Ctx> load_from(const fs::path& data_dir);
  // The load of a worker (role Worker). The settings files (configuration, provider settings,
  // tools) are its host's, which holds them in memory: they are read as they stand, nothing is
  // moved aside or written back, and one that does not read (a missing "config.json" included)
  // refuses the load, read before every other store. A worker never runs on defaults in their
  // place. The other stores load as in load_from.
  static std::expected<std::shared_ptr<Ctx>, LoadRefusal> load_for_worker();
  static std::expected<std::shared_ptr<Ctx>, LoadRefusal> load_worker_from(const fs::path& data_dir);

  const fs::path data_dir;
  // When the context was built: the process's uptime counts from here.
  const SteadyTime created_at = std::chrono::steady_clock::now();

  // ---- Stores of the data directory -----------------------------------------------------------
  config::Store& config;                                       // "config.json"
  ai::SettingsStore& ai_config;                                // "ai_config.json"
  registry::ToolStore& tools;                                  // "tools.json"
  runtime::Store& runtimes;                                    // "runtimes.json"
  audit::Store& audit;                                         // "audit.json"
  memory::Store& memory_store;                                 // the two below, their merging and late writes
  JsonFile<std::vector<memory::Memory>>& memories;             // "memories.json"
  JsonFile<std::vector<memory::Skill>>& skills;                // "skills.json"
  goal::Store& goal_store;                                     // the two below
  JsonFile<std::vector<goal::Goal>>& goals;                    // "goals.json"
  JsonFile<std::vector<goal::Todo>>& todos;                    // "todos.json"
  util::Guarded<session::SessionStore>& sessions;              // "sessions.json", saved by session::persist
  util::Guarded<std::optional<util::FileStamp>>& sessions_mtime;     // "sessions.json" as this process last saw it
  util::Guarded<FlushState>& sessions_flush;                   // "sessions.json" forced to disk
  // The turn loop's saves ("sessions.json.journal", see session::persist_appended), the journal
  // as this process last folded it in, and whether this process journalled since its last save.
  Journal& sessions_journal;
  util::Guarded<std::optional<util::FileStamp>>& sessions_journal_seen;
  std::atomic<bool> sessions_journalled{false};
  // What each running turn of this process has saved, by session id (session::TurnSaves).
  util::Guarded<std::map<std::string, std::shared_ptr<session::TurnSaveRecord>, std::less<>>> turn_saves;
  mcp::ServerStore& mcp_servers;                               // "mcp_servers.json"
  toolstats::Store& tool_stats;                                // "tool_stats.json"
  plugins::Table& plugins;  // the plug-ins of the last synchronisation in this process

  // ---- Working tables of this process ---------------------------------------------------------
  util::Guarded<std::map<std::string, SteadyTime>> mcp_sessions;  // MCP endpoint sessions by id
  // The chat routes' guards: request instants per "{family}|{address}" in the last minute, and
  // running chat requests per client address.
  util::Guarded<std::map<std::string, std::deque<SteadyTime>>> chat_rate_windows;
  util::Guarded<std::map<std::string, uint32_t>> chat_active;
  agent::TurnTable& turns;  // busy sessions and stop flags; see turn_table() for a shared handle
  util::Guarded<std::map<std::string, CacheStats>> usage_stats;
  // Generated auto-drive turns by goal id, since the user's last message in the goal's session.
  util::Guarded<std::map<std::string, uint32_t>> auto_drive_counts;
  util::Guarded<std::map<std::string, agent::PendingApproval>>& approvals;  // by approval id
  // Set by the terminal mode: every call that needs approval is approved at once (audited).
  std::atomic<bool> auto_approve_all{false};
  // The autopilot switch: off in every new process, never saved; the window's toggle flips it.
  std::atomic<bool> autopilot_on{false};
  util::Guarded<security::NonceCache>& nonces;
  util::Guarded<std::optional<fs::path>> workspace_override;
  shellbg::JobTable& shell_jobs;  // background shell jobs; ended (and waited for) with the context
  util::Guarded<relay::BwTable>& relay_buckets;  // pacing of relayed answers, by client
  // The local HTTP API's server and relay loop (http_api::restart_server), and the configured
  // port that was busy at its last successful start (none after a start on that port).
  util::Guarded<std::shared_ptr<http_api::ApiServer>> api_server;
  util::Guarded<std::optional<uint16_t>> switched_from;

  // ---- Services -------------------------------------------------------------------------------
  events::Bus& events;                 // see worker::emit_ui
  registry::Backends& backends;        // built-in handlers and the interpreter runner
  registry::SubagentTable& subagents;  // sub-agents running in this process

  std::atomic<Role> role{Role::None};
  // Set once this process has told its guardian that its exit is expected (guardian/watch):
  // from then on nothing arms a guardian again, which would relaunch the exit.
  std::atomic<bool> exit_announced{false};
  // The worker as the main process sees it: up or not, and its loopback port (0: none known).
  std::atomic<bool> worker_active{false};
  std::atomic<uint16_t> worker_port{0};
  // How many times this process asked its worker to reload (asked or not: a worker still
  // starting cannot be told, so its supervisor compares this count across the start).
  std::atomic<uint64_t> worker_reload_asks{0};
  worker::State& worker;  // the rest of the worker's values, in either kind of process

  // Saves the tools with no lock held, announces "tools-updated" and asks the worker to reload.
  void save_tools();
  // A change of the settings made and saved as one step (config::Store::update,
  // ai::SettingsStore::update), then the worker asked to reload; a change that would take the
  // file over the size the program reads back is refused, and nothing is changed or written.
  // The only way a change of the settings is saved.
  Result<void> change_config(const std::function<void(config::Config&)>& edit);
  Result<void> change_ai_config(const std::function<void(ai::AiConfig&)>& edit);

  // The orderly end of the process's work, before it exits: background jobs are stopped (their
  // process groups ended, TERM then KILL after the job table's grace) and waited for, then every
  // store write that is still held back is made. Blocks until done; idempotent; any thread but a
  // job's own. What still runs afterwards (turns) is ended by the exit itself.
  void shutdown();
  // Whether shutdown() has anything to end or write (it may still find some that came since).
  bool shutdown_due();
  // Stopped by shutdown(): background work of the process (the start-up's runtime probes)
  // watches it, so that no program it started outlives the process.
  std::stop_token stopping() const { return stopping_.get_token(); }
  // Writes every store whose writes are deferred: the audit log and the tool statistics (their
  // journals folded into the files) and "sessions.json" forced to disk. Called at an orderly
  // exit (after a flush_deferred_soon() under way); the context's destruction calls it too. Any
  // thread.
  void flush_deferred();
  // As flush_deferred(), on a thread of the context, so that the caller (the end of an agent
  // turn) does not wait for the disk. What it writes is in the files and journals already: a
  // killed process loses none of it.
  void flush_deferred_soon();

  // Asks the worker to reload its stores when this process hosts a live worker with a known
  // port (not in the worker itself). Never waits and never reports.
  void notify_worker_reload();
  // What notify_worker_reload calls (the worker supervisor installs it); empty removes it.
  void set_worker_reload(std::function<void()> fn);

  // The "images" folder of the data directory, created when missing.
  fs::path image_dir();

  struct WorkerRead;  // what load_worker_from read before the other stores

 private:
  Ctx(const fs::path& data_dir, std::unique_ptr<Parts> parts);
  static std::shared_ptr<Ctx> build(const fs::path& data_dir, WorkerRead* read);
};

// The data directory: $QAV_DATA_DIR when set and not blank, else the per-user configuration
// folder joined with the application identifier (app::kIdentifier).
std::expected<fs::path, std::string> data_dir_from_env();

// The context's turn table as a shared pointer that keeps the whole context alive (what
// agent::acquire_turn and agent::InterruptGuard take).
std::shared_ptr<agent::TurnTable> turn_table(const std::shared_ptr<Ctx>& ctx);

// Adds one model call to a session's counters and returns a copy of them.
CacheStats record_usage(Ctx& ctx, const std::string& session_id, const ai::TokenUsage& usage);

}  // namespace state
