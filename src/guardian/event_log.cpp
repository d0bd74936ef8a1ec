#include "guardian/event_log.hpp"

#include <nlohmann/json.hpp>

#include "util/fs.hpp"
#include "util/time.hpp"

namespace guardian {

std::string event_line(const GuardianEvent& e) {
  return nlohmann::ordered_json{{"time", e.time}, {"event", e.event}, {"detail", e.detail}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<GuardianEvent> parse_event(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  GuardianEvent e;
  for (auto [name, out] : {std::pair{"time", &e.time}, {"event", &e.event}, {"detail", &e.detail}}) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return e;
}

void append_event(const std::filesystem::path& log, std::string_view event, std::string_view detail) {
  GuardianEvent e{util::now_ts(), std::string(event), std::string(detail)};
  (void)util::append_file(log, event_line(e) + "\n", 0600);
}

std::optional<std::string> last_event(const std::filesystem::path& log) {
  auto text = util::read_file(log);
  if (!text) return std::nullopt;
  std::optional<std::string> last;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    if (auto e = parse_event(std::string_view(*text).substr(at, end - at))) last = e->event;
    at = end + 1;
  }
  return last;
}

}  // namespace guardian
