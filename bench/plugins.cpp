// Plug-ins side by side with what a user would otherwise write:
//  sync  - refresh_plugins over 200 plug-ins of ten tools each (4 KiB code files) against a
//          python3 script that reads the same files and writes the same three stores with
//          json.dump (target: no slower);
//  jobs  - one scheduler tick starting 200 due jobs of a trivial python3 script against 200 runs
//          of the same script by xargs -P 200 (target: within 1.2x).
// Usage: bench_plugins [sync|jobs|all] [rounds]
#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audit/log.hpp"
#include "commands/plugins.hpp"
#include "config/config.hpp"
#include "plugins/schedule.hpp"
#include "plugins/scheduler.hpp"
#include "plugins/sync.hpp"
#include "runtime/store.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

fs::path temp_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return fs::path(::mkdtemp(tmpl.data()));
}

const char* kPythonSync = R"PY(
import json, os, sys, time
data = sys.argv[1]
pdir = os.path.join(data, "toolhomes", "plugins")
now = time.strftime("%Y-%m-%d %H:%M:%S")
tools, skills, memories = [], [], []
for name in sorted(os.listdir(pdir)):
    folder = os.path.join(pdir, name)
    try:
        with open(os.path.join(folder, "plugin.json"), encoding="utf-8") as f:
            m = json.load(f)
    except Exception:
        continue
    for t in m.get("tools", []):
        with open(os.path.join(folder, t["file"]), encoding="utf-8") as f:
            code = f.read()
        tools.append({"id": "plugin::%s::%s" % (name, t["name"]), "name": "p_%s_%s" % (name, t["name"]),
                      "description": t.get("description", ""), "parameters": {"properties": {}, "type": "object"},
                      "kind": {"kind": "interpreter", "runtime": t["runtime"], "code": code},
                      "created_by": "plugin:" + name, "created_at": now, "enabled": True})
    for s in m.get("skills", []):
        skills.append({"id": "", "ts": now, "name": s["name"], "summary": s.get("summary", ""), "source": "plugin:" + name})
    for c in m.get("memories", []):
        memories.append({"id": "", "ts": now, "kind": "raw", "content": c, "source": "plugin:" + name})
with open(os.path.join(data, "tools.json"), "w") as f:
    json.dump(tools, f, indent=2, ensure_ascii=False)
with open(os.path.join(data, "skills.json"), "w") as f:
    json.dump(skills, f, ensure_ascii=False)
with open(os.path.join(data, "memories.json"), "w") as f:
    json.dump(memories, f, ensure_ascii=False)
)PY";

void bench_sync(int rounds) {
  const fs::path data = temp_dir("qav-bench-plugins");
  const fs::path pdir = data / "toolhomes" / "plugins";
  const std::string code = "# " + std::string(4094, 'x') + "\n";
  for (int p = 0; p < 200; ++p) {
    const std::string id = fmt::format("plugin{:03}", p);
    std::string tools;
    for (int t = 0; t < 10; ++t) {
      put(pdir / id / fmt::format("tool{}.py", t), code);
      tools += fmt::format(R"({}{{"name":"tool{}","runtime":"python3","file":"tool{}.py","description":"Tool {}."}})",
                           t ? "," : "", t, t, t);
    }
    put(pdir / id / "plugin.json",
        fmt::format(R"({{"name":"P{}","tools":[{}],"skills":[{{"name":"s{}","summary":"x"}}],"memories":["m{}"]}})", p,
                    tools, p, p));
  }
  put(data / "sync.py", kPythonSync);
  auto ctx = state::Ctx::load_from(data);
  (void)commands::refresh_plugins(*ctx);  // warm the page cache for both

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    (void)commands::refresh_plugins(*ctx);
    ours.push_back(seconds_since(t0));
    t0 = Clock::now();
    if (sh(fmt::format("/usr/bin/python3 {} {}", (data / "sync.py").string(), data.string())) != 0) std::abort();
    theirs.push_back(seconds_since(t0));
  }
  std::ranges::sort(ours);
  std::ranges::sort(theirs);
  const double a = ours[ours.size() / 2], b = theirs[theirs.size() / 2];
  fmt::print("sync  200 plug-ins x 10 tools: refresh_plugins {:.1f} ms, python3 json.dump {:.1f} ms, ratio {:.2f}\n",
             a * 1e3, b * 1e3, a / b);
  ctx.reset();
  fs::remove_all(data);
}

void bench_jobs(int rounds) {
  const fs::path data = temp_dir("qav-bench-jobs");
  const fs::path pdir = data / "toolhomes" / "plugins";
  std::string jobs;
  for (int j = 0; j < 200; ++j)
    jobs += fmt::format(R"({}{{"name":"j{}","schedule":"every 1s","runtime":"python3","file":"job.py"}})", j ? "," : "", j);
  put(pdir / "p" / "plugin.json", "{\"jobs\":[" + jobs + "]}");
  put(pdir / "p" / "job.py", "print('{\"ok\": 1}')\n");
  auto ctx = state::Ctx::load_from(data);
  ctx->runtimes.lock()->push_back(
      runtime::Runtime{"python3", "Python", "/usr/bin/python3", "3", "py", "interpret", {}, false, true});
  plugins::sync(*ctx);
  auto count = [&] {
    size_t n = 0;
    for (const auto& e : ctx->audit.get().entries) n += e.action == "plugin.job";
    return n;
  };

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    fs::remove(plugins::jobs_state_path(data));
    const size_t before = count();
    auto t0 = Clock::now();
    if (plugins::run_due_jobs(ctx, {}) != 200) std::abort();
    while (count() < before + 200) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ours.push_back(seconds_since(t0));
    t0 = Clock::now();
    const std::string cmd =
        fmt::format("seq 200 | xargs -P 200 -n 1 /usr/bin/python3 {} >/dev/null", (pdir / "p" / "job.py").string());
    if (sh(cmd) != 0) std::abort();
    theirs.push_back(seconds_since(t0));
  }
  std::ranges::sort(ours);
  std::ranges::sort(theirs);
  const double a = ours[ours.size() / 2], b = theirs[theirs.size() / 2];
  fmt::print("jobs  200 due python3 jobs: one tick {:.1f} ms, xargs -P 200 {:.1f} ms, ratio {:.2f}\n", a * 1e3, b * 1e3,
             a / b);
  ctx.reset();
  fs::remove_all(data);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (what == "sync" || what == "all") bench_sync(rounds);
  if (what == "jobs" || what == "all") bench_jobs(rounds);
  return 0;
}
