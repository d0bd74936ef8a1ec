// Fuzz target: loading every store file of the data directory from arbitrary bytes, the way the
// program's start does it: the bytes are a file, read by the file reader that hands pages back as
// it goes, as each store's record type. Whatever reads must write back to text that reads to the
// same text again. The journals of the audit log and the tool statistics are read from the same
// bytes. The corpus holds real store files and truncations of them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/records.hpp"
#include "audit/log.hpp"
#include "config/config.hpp"
#include "goal/records.hpp"
#include "mcp/server_record.hpp"
#include "memory/records.hpp"
#include "registry/tooldef.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "state/toolstat.hpp"
#include "util/record.hpp"

// The runtime records' default mode lives with runtime detection, which this target leaves out.
std::string runtime::default_mode() { return "interpret"; }

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path p = [] {
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    return std::filesystem::path(base) / ("qav-fuzz-store-" + std::to_string(::getpid()) + ".json");
  }();
  return p;
}

bool put_file(std::string_view bytes) {
  int fd = ::open(scratch_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = static_cast<size_t>(::write(fd, bytes.data(), bytes.size())) == bytes.size();
  ::close(fd);
  return ok;
}

// Reads the file as T; when it reads, its text reads again to the same text, compact and pretty.
template <class T>
void load_as() {
  auto v = util::json::read_file<T>(scratch_file());
  if (!v) {
    check(v.error().err == 0);  // the file is there: only the text can fail
    return;
  }
  for (int indent : {-1, 2}) {
    const std::string out = util::json::to_text(*v, indent);
    auto again = util::json::from_text<T>(out);
    check(again.has_value());
    check(util::json::to_text(*again, indent) == out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!put_file(bytes)) return 0;
  load_as<config::Config>();                                      // config.json
  load_as<ai::AiConfig>();                                        // ai_config.json
  load_as<std::vector<registry::ToolDef>>();                      // tools.json
  load_as<std::vector<audit::AuditEntry>>();                      // audit.json
  load_as<std::vector<memory::Memory>>();                         // memories.json
  load_as<std::vector<memory::Skill>>();                          // skills.json
  load_as<std::vector<goal::Goal>>();                             // goals.json
  load_as<std::vector<goal::Todo>>();                             // todos.json
  load_as<session::SessionStore>();                               // sessions.json
  load_as<std::vector<mcp::McpServer>>();                         // mcp_servers.json
  load_as<std::vector<runtime::Runtime>>();                       // runtimes.json
  load_as<std::unordered_map<std::string, state::toolstats::ToolStat>>();  // tool_stats.json
  load_as<std::vector<ai::ChatMessage>>();                        // chats.json (legacy)

  // The journals: every record that reads writes back to a line that reads the same.
  for (const auto& e : audit::read_journal(bytes)) {
    const std::string line = util::json::to_text(e);
    auto again = util::json::from_text<audit::AuditEntry>(line);
    check(again && util::json::to_text(*again) == line);
  }
  for (const auto& r : state::toolstats::read_journal(bytes)) {
    const std::string line = util::json::to_text(r);
    auto again = util::json::from_text<state::toolstats::StatRecord>(line);
    check(again && util::json::to_text(*again) == line);
  }
  return 0;
}
