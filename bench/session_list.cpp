// The window's session list on a large store: "sessions.json" with 2000 sessions of 50 messages.
// Times list_sessions with the file unchanged since the last look, and just after another
// process wrote it (the list then reads and merges the whole file), side by side with Python's
// json.load of the same file in the same run. Each figure is the median of the runs.
//
// Targets: under 20 ms unchanged; after a change no slower than Python's json.load. Exits with 1
// when one is missed.
//
//   bench_session_list [--sessions N] [--messages M] [--runs R]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/sessions.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "util/fs.hpp"
#include "util/record.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string words(std::mt19937& rng, int n) {
  static const char* kWords[] = {"hello", "world", "文件", "读取", "the", "quick", "函数", "代码", "error:",
                                 "\"quoted\"", "path/to/file.py", "line\nbreak", "数据", "会话", "{\"k\": 1}"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

void generate(const std::filesystem::path& dir, int sessions, int messages) {
  std::mt19937 rng(7);
  session::SessionStore st;
  for (int i = 0; i < sessions; ++i) {
    session::Session s = session::Session::make(words(rng, 3));
    s.created = s.updated = "2024-05-01 09:03:07";
    s.favorite = i % 50 == 0;
    for (int j = 0; j < messages; ++j) {
      std::string text = words(rng, 5 + static_cast<int>(rng() % 36));
      s.messages.push_back(j % 2 ? ai::ChatMessage::assistant(std::move(text)) : ai::ChatMessage::user(std::move(text)));
    }
    st.sessions.push_back(std::move(s));
  }
  st.active = st.sessions.front().id;
  (void)util::ensure_dir(dir);
  (void)util::write_atomic(dir / "sessions.json", util::json::to_text(st));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Python's json.load of the file, timed inside Python (its start-up not counted).
double python_load_ms(const std::filesystem::path& file) {
  const std::string cmd = "python3 -c 'import json,sys,time\nt=time.perf_counter()\njson.load(open(sys.argv[1]))\n"
                          "print((time.perf_counter()-t)*1000)' '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double ms = -1;
  if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
  ::pclose(p);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 2000, messages = 50, runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sessions") sessions = std::stoi(argv[i + 1]);
    else if (a == "--messages") messages = std::stoi(argv[i + 1]);
    else if (a == "--runs") runs = std::stoi(argv[i + 1]);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "qav-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const std::filesystem::path dir(tmpl);
  generate(dir, sessions, messages);
  auto ctx = state::Ctx::load_from(dir);
  (void)commands::list_sessions(*ctx);

  std::vector<double> unchanged, changed, python;
  size_t listed = 0;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    listed = commands::list_sessions(*ctx)["sessions"].size();
    unchanged.push_back(ms_since(t));
    // Another process adds a session and saves.
    pid_t other = ::fork();
    if (other == 0) {
      auto o = state::Ctx::load_from(dir);
      o->sessions.lock()->sessions.push_back(session::Session::make("elsewhere"));
      session::persist(*o);
      ::_exit(0);
    }
    ::waitpid(other, nullptr, 0);
    t = Clock::now();
    listed = commands::list_sessions(*ctx)["sessions"].size();
    changed.push_back(ms_since(t));
    python.push_back(python_load_ms(dir / "sessions.json"));
  }
  const double u = median(unchanged), c = median(changed), py = median(python);
  std::printf("sessions=%zu file_mb=%.1f list_unchanged_ms=%.2f list_after_change_ms=%.1f python_json_load_ms=%.1f "
              "ratio=%.2f\n",
              listed, static_cast<double>(std::filesystem::file_size(dir / "sessions.json")) / 1e6, u, c, py, c / py);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const bool ok = u < 20 && c <= py;
  if (!ok) std::printf("target missed: unchanged < 20 ms and after a change no slower than json.load\n");
  return ok ? 0 : 1;
}
