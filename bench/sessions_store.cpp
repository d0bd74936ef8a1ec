// Sessions at scale: a data directory whose "sessions.json" holds 2000 sessions of 50 messages
// (about a year of daily use). In fresh processes, side by side with Python's json.load of the
// same file in the same run: the start (loading the whole context), its peak memory, and the
// time of a one-message save (the first after the start and a later one), plus a save that
// merges another process's write. Each figure is the median of the runs.
//
// Targets: start under 250 ms and 80 MB peak, a one-message save under 100 ms, the start faster
// than Python's json.load. Exits with 1 when one is missed.
//
//   bench_sessions [--sessions N] [--messages M] [--runs R] [--keep DIR]
//   bench_sessions --load DIR [--times N] [--threads T]   (loads DIR's store N times, for a profiler)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "util/fs.hpp"
#include "util/record.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return -1;
}

// Text of the kind a chat history holds: mixed Chinese and English, code, quotes, line breaks.
std::string text(std::mt19937& rng, int words) {
  static const char* kWords[] = {"hello", "world", "文件", "读取", "the", "quick", "brown", "fox", "函数", "代码",
                                 "error:", "\"quoted\"", "path/to/file.py", "line\nbreak", "tab\there", "数据",
                                 "会话", "std::vector<int>", "{\"k\": 1}", "请帮我看看这个问题", "OK.", "\\n"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

void generate(const std::filesystem::path& dir, int sessions, int messages) {
  std::mt19937 rng(42);
  session::SessionStore st;
  for (int i = 0; i < sessions; ++i) {
    session::Session s = session::Session::make(text(rng, 3));
    s.created = s.updated = "2024-05-01 09:03:07";
    for (int j = 0; j < messages; ++j) {
      ai::ChatMessage m = j % 2 ? ai::ChatMessage::assistant(text(rng, 5 + static_cast<int>(rng() % 36)))
                                : ai::ChatMessage::user(text(rng, 5 + static_cast<int>(rng() % 36)));
      m.ts = "2024-05-01 09:03:07";
      if (j % 2 && rng() % 5 == 0)
        m.tool_calls.push_back({"shell", util::json::Json{{"command", "ls -la"}, {"cwd", "/tmp"}}, true,
                                util::json::Json(text(rng, 10))});
      if (j % 2 && rng() % 10 < 3) m.thinking = text(rng, 10);
      s.messages.push_back(std::move(m));
    }
    st.sessions.push_back(std::move(s));
  }
  st.active = st.sessions.front().id;
  (void)util::ensure_dir(dir);
  if (auto r = util::write_atomic(dir / "sessions.json", util::json::to_text(st)); !r) std::fprintf(stderr, "%s\n", r.error().c_str());
}

// The measured process: loads the context, then saves after adding one message.
int child(const std::filesystem::path& dir) {
  auto t = Clock::now();
  auto ctx = state::Ctx::load_from(dir);
  const double load = ms_since(t);
  const double hwm_start = status_mb("VmHWM:");
  double saves[2];
  for (double& s : saves) {
    {
      auto st = ctx->sessions.lock();
      auto* a = st->active_mut();
      a->messages.push_back(ai::ChatMessage::user("one more message"));
      a->touch();
    }
    t = Clock::now();
    session::persist(*ctx);
    s = ms_since(t);
  }
  const double hwm_saves = status_mb("VmHWM:");
  // Another process writes in between: this save reads and merges the whole file.
  pid_t other = ::fork();
  if (other == 0) {
    auto o = state::Ctx::load_from(dir);
    o->sessions.lock()->sessions.push_back(session::Session::make("elsewhere"));
    session::persist(*o);
    ::_exit(0);
  }
  ::waitpid(other, nullptr, 0);
  {
    auto st = ctx->sessions.lock();
    st->active_mut()->messages.push_back(ai::ChatMessage::user("after the merge"));
  }
  t = Clock::now();
  session::persist(*ctx);
  const double merge = ms_since(t);
  const double hwm_merge = status_mb("VmHWM:");
  // Where a save's time goes: the text of the store, and writing it (with the flush to disk).
  std::string text;
  t = Clock::now();
  {
    auto st = ctx->sessions.lock();
    util::json::write_text(text, *st);
  }
  const double serialize = ms_since(t);
  t = Clock::now();
  (void)util::write_atomic(dir / "copy.json", text);
  const double write = ms_since(t);
  std::printf("load=%.1f first_save=%.1f save=%.1f merge_save=%.1f serialize=%.1f write=%.1f hwm_start=%.1f "
              "hwm_saves=%.1f hwm_merge=%.1f sessions=%zu\n",
              load, saves[0], saves[1], merge, serialize, write, hwm_start, hwm_saves, hwm_merge,
              ctx->sessions.get().sessions.size());
  return 0;
}

struct Run {
  std::map<std::string, double> values;
  double maxrss_mb = 0;
};

// Runs argv, returning its standard output and peak memory.
Run run(std::vector<std::string> args) {
  Run out;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return out;
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  out.maxrss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    auto eq = item.find('=');
    if (eq != std::string::npos) out.values[item.substr(0, eq)] = std::stod(item.substr(eq + 1));
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The store's load alone, repeated: what a profiler should look at. With `threads` >= 0, the
// text is read from the file first and then read as one document (0) or cut into its sessions
// and read on that many threads.
int load_only(const std::filesystem::path& dir, int times, int threads) {
  for (int i = 0; i < times; ++i) {
    auto t = Clock::now();
    size_t count = 0;
    if (threads < 0) {
      count = session::SessionStore::load(dir).sessions.size();
    } else {
      auto text = util::json::Text::read_file(dir / "sessions.json");
      if (!text) return 2;
      const double read = ms_since(t);
      auto st = session::read_text(*text, static_cast<size_t>(threads));
      if (!st) return 2;
      count = st->sessions.size();
      std::printf("read=%.1f ", read);
    }
    std::printf("load=%.1f sessions=%zu\n", ms_since(t), count);
  }
  std::printf("hwm=%.1f\n", status_mb("VmHWM:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--load") == 0) {
    int times = 1, threads = -1;
    for (int i = 3; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--times") == 0) times = std::stoi(argv[i + 1]);
      else if (std::strcmp(argv[i], "--threads") == 0) threads = std::stoi(argv[i + 1]);
    }
    return load_only(argv[2], times, threads);
  }
  int sessions = 2000, messages = 50, runs = 3;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sessions") sessions = std::stoi(argv[i + 1]);
    else if (a == "--messages") messages = std::stoi(argv[i + 1]);
    else if (a == "--runs") runs = std::stoi(argv[i + 1]);
    else if (a == "--keep") keep = argv[i + 1];
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "qav-bench-XXXXXX").string();
  if (keep.empty() && !::mkdtemp(tmpl.data())) return 2;
  const std::filesystem::path root = keep.empty() ? std::filesystem::path(tmpl) : std::filesystem::path(keep);
  const auto master = root / "master";
  auto t = Clock::now();
  generate(master, sessions, messages);
  const auto size = std::filesystem::file_size(master / "sessions.json");
  std::printf("store: %d sessions x %d messages, %.1f MB, generated in %.0f ms\n", sessions, messages,
              static_cast<double>(size) / 1e6, ms_since(t));

  const std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t n = ::readlink(self.c_str(), exe, sizeof exe - 1);
  if (n <= 0) return 2;
  exe[n] = 0;
  const std::string py = "import json,sys,time\nt=time.perf_counter()\njson.load(open(sys.argv[1]))\n"
                         "print('load=%.1f' % ((time.perf_counter()-t)*1000))";
  std::map<std::string, std::vector<double>> ours, theirs;
  for (int r = 0; r < runs; ++r) {
    // Every run starts from the same store in a fresh data directory.
    const auto dir = root / ("run" + std::to_string(r));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(master / "sessions.json", dir / "sessions.json");
    Run q = run({exe, "--child", dir.string()});
    for (auto& [k, v] : q.values) ours[k].push_back(v);
    ours["maxrss"].push_back(q.maxrss_mb);
    Run p = run({"python3", "-c", py, (master / "sessions.json").string()});
    for (auto& [k, v] : p.values) theirs[k].push_back(v);
    theirs["maxrss"].push_back(p.maxrss_mb);
  }
  const double load = median(ours["load"]), py_load = median(theirs["load"]);
  const double peak = median(ours["hwm_start"]), save = median(ours["save"]), first = median(ours["first_save"]);
  std::printf("%-34s %10s %10s\n", "", "qav", "python3");
  std::printf("%-34s %10.1f %10.1f\n", "load (ms)", load, py_load);
  std::printf("%-34s %10.1f %10.1f\n", "peak memory at start (MB)", peak, median(theirs["maxrss"]));
  std::printf("%-34s %10.1f %10s\n", "first one-message save (ms)", first, "-");
  std::printf("%-34s %10.1f %10s\n", "later one-message save (ms)", save, "-");
  std::printf("%-34s %10.1f %10s\n", "save merging another write (ms)", median(ours["merge_save"]), "-");
  std::printf("%-34s %10.1f %10s\n", "  of a save: the store's text (ms)", median(ours["serialize"]), "-");
  std::printf("%-34s %10.1f %10s\n", "  of a save: write and flush (ms)", median(ours["write"]), "-");
  std::printf("%-34s %10.1f %10s\n", "peak memory after saves (MB)", median(ours["hwm_saves"]), "-");
  std::printf("%-34s %10.1f %10s\n", "peak memory with a merge (MB)", median(ours["hwm_merge"]), "-");
  if (keep.empty()) std::filesystem::remove_all(root);

  bool ok = load < 250 && peak < 80 && first < 100 && save < 100 && load < py_load;
  std::printf("%s\n", ok ? "all targets met" : "a target was missed");
  return ok ? 0 : 1;
}
