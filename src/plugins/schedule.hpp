#pragma once
// When plug-in jobs run: the schedule texts of the manifests, the due rule on local wall-clock
// time, and the job state "_jobs.json" (each job's last start, by "<plug-in id>/<job name>"),
// beside the plug-in folders. Pure functions and whole-file reads and writes; any thread, though
// only the scheduler touches the state file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plugins {

// Every so many seconds (more than zero).
struct Interval {
  uint64_t seconds = 0;
  bool operator==(const Interval&) const = default;
};
// Once a day at this local hour and minute.
struct Daily {
  unsigned hour = 0;
  unsigned minute = 0;
  bool operator==(const Daily&) const = default;
};
using Schedule = std::variant<Interval, Daily>;

// "every N" with the unit s, m or h ("every 30s", "Every 5 M", "every +2h") or "daily H:M"
// ("daily 9:05"); letter case and outer blanks do not matter. Anything else gives none.
std::optional<Schedule> parse_schedule(std::string_view text);

// Whether a job is due at `now`, given its last start ("%Y-%m-%d %H:%M:%S", local time) if any.
// Interval: no start, an unreadable one, one in the future, or the interval passed since. Daily:
// not once it started today; else from its time of day on.
bool is_due(const Schedule& s, const std::optional<std::string>& last_start,
            std::chrono::system_clock::time_point now);

// toolhomes/plugins/_jobs.json of the data directory.
std::filesystem::path jobs_state_path(const std::filesystem::path& data_dir);
// The last starts by job key; empty when the file is missing or is not an object of texts.
std::map<std::string, std::string> load_job_state(const std::filesystem::path& data_dir);
// Writes the state (pretty-printed, through a temporary file and a rename), creating the folder;
// errors are ignored: the same jobs are then due again.
void save_job_state(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& state);

}  // namespace plugins
