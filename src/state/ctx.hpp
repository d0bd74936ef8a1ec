#pragma once
// The shared application context of a process: the data directory, the configuration, every
// store of the data directory and the working tables that the process's tasks share. Built once
// by Ctx::load, shared by reference counting, never replaced. Every changeable member has its
// own lock; code never holds two of them at once (except where a caller documents it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/records.hpp"
#include "ai/usage.hpp"
#include "audit/audit.hpp"
#include "config.hpp"
#include "goal/records.hpp"
#include "mcp/server_record.hpp"
#include "memory/records.hpp"
#include "plugins/plugin.hpp"
#include "registry/tooldef.hpp"
#include "runtime/runtime.hpp"
#include "security/nonce.hpp"
#include "session/session.hpp"
#include "state/toolstat.hpp"
#include "util/channel.hpp"
#include "util/fs.hpp"
#include "util/guarded.hpp"

namespace state {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

// A tool call waiting for the user's decision.
struct PendingApproval {
  std::string tool;
  util::json::Json params;
  SteadyTime raised;
  std::shared_ptr<util::Channel<bool>> decision;  // one-shot: the first value sent decides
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

// A running background task that its owner can stop.
struct TaskHandle {
  std::function<void()> stop;
};

using util::FileStamp;

class Ctx {
 public:
  fs::path data_dir;
  SteadyTime started;

  util::Guarded<config::Config> config;
  util::Guarded<ai::AiConfig> ai_config;
  util::Guarded<std::vector<registry::ToolDef>> tools;
  util::Guarded<std::vector<runtime::Runtime>> runtimes;
  util::Guarded<audit::Log> audit;
  util::Guarded<std::vector<memory::Memory>> memories;
  util::Guarded<std::vector<memory::Skill>> skills;
  util::Guarded<std::vector<goal::Goal>> goals;
  util::Guarded<std::vector<goal::Todo>> todos;
  util::Guarded<session::SessionStore> sessions;
  util::Guarded<std::optional<FileStamp>> sessions_mtime;
  util::Guarded<std::vector<mcp::McpServer>> mcp_servers;
  util::Guarded<std::map<std::string, std::shared_ptr<mcp::StdioSession>>> mcp_stdio_sessions;
  util::Guarded<std::vector<plugins::Plugin>> plugins;
  util::Guarded<std::map<std::string, SteadyTime>> mcp_sessions;
  util::Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> stop_flags;
  util::Guarded<std::set<std::string>> busy_sessions;
  util::Guarded<std::map<std::string, CacheStats>> usage_stats;
  util::Guarded<std::map<std::string, PendingApproval>> approvals;
  std::atomic<uint64_t> approval_seq{1};
  util::Guarded<std::optional<TaskHandle>> server_task;
  util::Guarded<std::optional<TaskHandle>> relay_task;
  util::Guarded<std::optional<uint16_t>> server_port;
  util::Guarded<std::optional<uint16_t>> switched_from;
  util::Guarded<std::map<std::string, uint32_t>> drive_counts;
  util::Guarded<std::map<std::string, std::deque<SteadyTime>>> chat_windows;
  util::Guarded<std::map<std::string, uint32_t>> active_per_ip;
  util::Guarded<security::NonceCache> nonces;
  util::Guarded<toolstats::Table> tool_stats;
  util::Guarded<std::optional<fs::path>> workspace_override;
  std::atomic<bool> autopilot_on{false};

  // Builds the context from the data directory (see data_dir_from_env). Fails only when no
  // data directory can be named: "failed to resolve app data dir".
  static Result<std::shared_ptr<Ctx>> load();
  // As load(), with the data directory given.
  static std::shared_ptr<Ctx> load_from(const fs::path& data_dir);

  // Each saver writes its store's whole file while holding that store's lock.
  void save_tools();
  void save_config();
  void save_runtimes();
  void save_sessions();
  void save_ai_config();
  void save_mcp();
  // Memories, skills, goals and to-do items (compact); their owners call these after a change.
  void save_memories();
  void save_skills();
  void save_goals();
  void save_todos();

  // Re-detects runtimes and merges them with "runtimes.json"; true when the list changed.
  bool refresh_runtimes();

  // The "images" folder of the data directory, created when missing.
  fs::path image_dir();
};

// The data directory: $QAV_DATA_DIR when set and not blank, else the per-user configuration
// folder joined with the application identifier.
Result<fs::path> data_dir_from_env();

inline constexpr std::string_view kAppIdentifier = "org.qav.app";

// Adds one model call to a session's counters and returns a copy of them.
CacheStats record_usage(Ctx& ctx, const std::string& session_id, const ai::TokenUsage& usage);

// How one store file was found at load.
enum class StoreFile { Missing, Read, Unreadable };

// Reads a whole store file as T. A file that exists but does not read is moved aside (never
// written over) and reported on standard error; the result is then none, as for a missing file.
template <class T>
std::optional<T> read_json(const fs::path& path, StoreFile* how = nullptr);

// As read_json, with the store's default (T{}) in place of none.
template <class T>
T read_store(const fs::path& path, StoreFile* how = nullptr);

// Reads without moving anything aside (for files another process may be writing).
template <class T>
std::optional<T> peek_json(const fs::path& path);

// Modification time, size and inode of a file; none when it cannot be read.
using util::file_stamp;

}  // namespace state

#include "state/ctx_inl.hpp"
