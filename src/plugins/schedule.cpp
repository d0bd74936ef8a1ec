#include "plugins/schedule.hpp"

#include <ctime>

#include "plugins/plugin.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace plugins {

namespace {

// An optional "+" and then digits only, at most `max_bytes` bytes in all.
std::optional<uint64_t> read_count(std::string_view s, size_t max_bytes) {
  if (s.empty() || s.size() > max_bytes) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::tm local_tm(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::optional<Schedule> parse_schedule(std::string_view text) {
  const std::string s = util::ascii_lower(util::trim(text));
  if (s.size() < 6 || s[5] != ' ') return std::nullopt;
  const std::string_view word = std::string_view(s).substr(0, 5);
  const std::string_view rest = util::trim(std::string_view(s).substr(6));
  if (word == "every") {
    if (rest.size() < 2) return std::nullopt;
    const unsigned char unit = static_cast<unsigned char>(rest.back());
    if (unit >= 0x80) return std::nullopt;  // the last byte of a longer character
    auto count = read_count(util::trim(rest.substr(0, rest.size() - 1)), 8);
    if (!count) return std::nullopt;
    uint64_t mult = 0;
    if (unit == 's') mult = 1;
    else if (unit == 'm') mult = 60;
    else if (unit == 'h') mult = 3600;
    else return std::nullopt;
    if (*count == 0) return std::nullopt;
    return Interval{*count * mult};
  }
  if (word == "daily") {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    auto hour = read_count(util::trim(rest.substr(0, colon)), 4);
    auto minute = read_count(util::trim(rest.substr(colon + 1)), 4);
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    return Daily{static_cast<unsigned>(*hour), static_cast<unsigned>(*minute)};
  }
  return std::nullopt;
}

bool is_due(const Schedule& s, const std::optional<std::string>& last_start, std::chrono::system_clock::time_point now) {
  const auto last = last_start ? util::parse_ts(*last_start) : std::nullopt;
  if (const auto* iv = std::get_if<Interval>(&s)) {
    if (!last || *last > now) return true;
    return now - *last >= std::chrono::seconds(iv->seconds);
  }
  const auto& daily = std::get<Daily>(s);
  const std::tm n = local_tm(now);
  if (last) {
    const std::tm l = local_tm(*last);
    if (l.tm_year == n.tm_year && l.tm_mon == n.tm_mon && l.tm_mday == n.tm_mday) return false;
  }
  const unsigned hour = static_cast<unsigned>(n.tm_hour), minute = static_cast<unsigned>(n.tm_min);
  return hour > daily.hour || (hour == daily.hour && minute >= daily.minute);
}

std::filesystem::path jobs_state_path(const std::filesystem::path& data_dir) {
  return data_dir / "toolhomes" / "plugins" / "_jobs.json";
}

std::map<std::string, std::string> load_job_state(const std::filesystem::path& data_dir) {
  std::map<std::string, std::string> out;
  // Never a FIFO or an endless device in its place: the scheduler would stop for good.
  auto text = read_small_file(jobs_state_path(data_dir), kMaxJobStateBytes);
  if (!text) return out;
  auto v = util::json::parse(*text);
  if (!v || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return {};
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

void save_job_state(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& state) {
  const auto path = jobs_state_path(data_dir);
  if (!util::ensure_dir(path.parent_path())) return;
  util::json::Json v = util::json::Json::object();
  for (const auto& [k, t] : state) v[k] = t;
  (void)util::write_atomic(path, util::json::dump(v, 2), util::default_file_mode(), nullptr, false);
}

}  // namespace plugins
