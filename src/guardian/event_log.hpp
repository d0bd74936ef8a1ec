#pragma once
// The guardian's event log, "guardian.log" beside its state file: one compact JSON object
// {"time","event","detail"} per line, only ever appended to by the guardian and removed whole
// by the application's drain at its next start. Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace guardian {

struct GuardianEvent {
  std::string time;  // local time of the guardian, "%Y-%m-%d %H:%M:%S"
  std::string event;
  std::string detail;
};

// The compact line of an event, without its line feed.
std::string event_line(const GuardianEvent& e);
// One line read back; none unless it is an object with the three text members.
std::optional<GuardianEvent> parse_event(std::string_view line);

// Appends one event stamped now. Silent on failure: the event is lost.
void append_event(const std::filesystem::path& log, std::string_view event, std::string_view detail);

// The name of the last event in the log that parses; none without one.
std::optional<std::string> last_event(const std::filesystem::path& log);

}  // namespace guardian
