#pragma once
// A plug-in: a folder of toolhomes/plugins holding a manifest "plugin.json" and the code files it
// names. The manifest's records are read strictly (util/record.hpp): a field given twice, a value
// of the wrong type or a missing required field makes the whole manifest unreadable. Each record
// may also be written as an array of its values in field order.
//
// What is pure here (reading, the scan of the folder, code resolution, tool naming, the listing)
// needs no context and is safe from any thread; plugins/sync.hpp and plugins/scheduler.hpp put
// plug-ins to work in a process.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/record_fields.hpp"

namespace plugins {

namespace fs = std::filesystem;
using util::json::Json;

// A tool's kind when the manifest gives none; every kind but exactly "script" runs with a runtime.
inline constexpr std::string_view default_tool_kind() { return "interpreter"; }

// The mark of what plug-ins contribute: a tool's created_by, a skill's or memory's source begins
// with it ("plugin:<id>").
inline constexpr std::string_view kMark = "plugin:";

struct PluginTool {
  std::string name;
  std::string description;
  Json parameters;  // null: the empty object schema
  std::string kind = std::string(default_tool_kind());
  std::string runtime;
  std::optional<std::string> code;
  std::optional<std::string> file;  // relative to the plug-in's folder; wins over code when readable
};

struct PluginSkill {
  std::string name;
  std::string summary;
};

struct PluginJob {
  std::string name;
  std::string schedule;  // "every N{s,m,h}" or "daily H:M" (plugins/schedule.hpp)
  std::string runtime;
  std::optional<std::string> code;
  std::optional<std::string> file;
  std::optional<std::string> session;  // the chat session that hears of each run
};

struct Plugin {
  std::string id;  // always the folder's name, whatever the manifest says
  std::string name;
  std::string version;
  std::string description;
  std::vector<PluginTool> tools;
  std::vector<std::string> prompts;
  std::vector<PluginSkill> skills;
  std::vector<std::string> memories;
  std::vector<PluginJob> jobs;
};

// toolhomes/plugins of the data directory.
fs::path plugins_dir(const fs::path& data_dir);

// Largest manifest, code file and job state file read; larger ones count as unreadable.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;
inline constexpr size_t kMaxCodeFileBytes = size_t{1} << 20;  // as much as a script may hold
inline constexpr size_t kMaxJobStateBytes = size_t{1} << 20;
// Code that one synchronisation registers in all: further tools are skipped with an error, so
// that a few large files named by many tools cannot swell the tool list that every process loads.
inline constexpr size_t kMaxToolCodeTotal = size_t{16} << 20;

// The bytes of `path` when it is a regular file (links followed) of at most `cap` bytes. It is
// opened without blocking, so a FIFO or a device put in its place cannot hold the caller; `why`
// (when given) is set to "larger than N MiB" for a file over the cap.
std::optional<std::string> read_small_file(const fs::path& path, size_t cap, std::string* why = nullptr);

// Reads a manifest's text; the error is the reader's text ("... at tools[0]" where it applies).
std::expected<Plugin, std::string> read_manifest(std::string_view text);

struct ScanResult {
  std::vector<Plugin> plugins;      // sorted by id, bytewise, stably
  std::vector<std::string> errors;  // "<folder>: ..." in the folder listing's order
};

// Reads every sub-folder (a link to a folder counts) of `dir` whose name is UTF-8. A folder whose
// manifest is missing or does not read is left out with an error; a missing `dir` gives nothing.
ScanResult scan(const fs::path& dir);

// The code of a tool or job: the text of `file` (UTF-8, empty allowed) when it is given and reads,
// else `code` as written when it is not blank, else none. The file must be a regular file of at
// most kMaxCodeFileBytes that lies, links followed, inside `folder`: any other path counts as
// unreadable, and `refused` (when given) is set to why.
std::optional<std::string> resolve_code(const fs::path& folder, const std::optional<std::string>& file,
                                        const std::optional<std::string>& code, std::string* refused = nullptr);

// ASCII letters and digits kept, every other character (of whatever length) one "_".
std::string sanitize(std::string_view text);
// "plugin::<id>::<sanitised name>" and "p_<sanitised id>_<sanitised name>".
std::string tool_id(std::string_view plugin_id, std::string_view tool_name);
std::string tool_name(std::string_view plugin_id, std::string_view tool_name);

bool is_disabled(const std::vector<std::string>& disabled, std::string_view id);

// "\n## Plugin instructions\n" and one "### Plugin `<name>`" section per non-blank prompt of a
// plug-in of `list` not in `disabled`; empty when there is none.
std::string prompt_fragment(const std::vector<Plugin>& list, const std::vector<std::string>& disabled);

// What the window lists of one plug-in and of one job.
Json listing(const Plugin& p, const std::vector<std::string>& disabled);
Json job_listing(const PluginJob& job);

}  // namespace plugins

template <>
struct util::json::Record<plugins::PluginTool> {
  using T = plugins::PluginTool;
  static constexpr std::string_view name = "PluginTool";
  static constexpr auto fields = std::tuple{
      field("name", &T::name),          field("description", &T::description, kDefault),
      field("parameters", &T::parameters, kDefault), field("kind", &T::kind, kDefault),
      field("runtime", &T::runtime, kDefault),       field("code", &T::code),
      field("file", &T::file)};
};

template <>
struct util::json::Record<plugins::PluginSkill> {
  using T = plugins::PluginSkill;
  static constexpr std::string_view name = "PluginSkill";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("summary", &T::summary, kDefault)};
};

template <>
struct util::json::Record<plugins::PluginJob> {
  using T = plugins::PluginJob;
  static constexpr std::string_view name = "PluginJob";
  static constexpr auto fields =
      std::tuple{field("name", &T::name),       field("schedule", &T::schedule),
                 field("runtime", &T::runtime, kDefault), field("code", &T::code),
                 field("file", &T::file),       field("session", &T::session)};
};

template <>
struct util::json::Record<plugins::Plugin> {
  using T = plugins::Plugin;
  static constexpr std::string_view name = "Plugin";
  static constexpr auto fields = std::tuple{
      field("id", &T::id, kDefault),           field("name", &T::name, kDefault),
      field("version", &T::version, kDefault), field("description", &T::description, kDefault),
      field("tools", &T::tools, kDefault),     field("prompts", &T::prompts, kDefault),
      field("skills", &T::skills, kDefault),   field("memories", &T::memories, kDefault),
      field("jobs", &T::jobs, kDefault)};
};
