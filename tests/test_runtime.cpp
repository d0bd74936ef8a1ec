#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/setup.hpp"
#include "events/bus.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "runtime/runtime.hpp"
#include "runtime/store.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/record.hpp"
#include "state/store_io.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::Runtime;
using util::json::Json;

namespace {

using Clock = std::chrono::steady_clock;

std::string read_or_missing(const fs::path& p) { return util::read_file(p).value_or("<missing>"); }

// Machine-wide folders that the probe also searches; a test machine may hold anything there.
bool in_machine_folder(const Runtime& r) {
  for (std::string_view dir : {"/usr/local/bin/", "/opt/homebrew/bin/", "/usr/local/go/bin/", "/snap/bin/"})
    if (r.path.starts_with(dir)) return true;
  return false;
}

std::vector<std::string> ids(const std::vector<Runtime>& list) {
  std::vector<std::string> out;
  for (const auto& r : list)
    if (!in_machine_folder(r)) out.push_back(r.id);
  return out;
}

const Runtime* find(const std::vector<Runtime>& list, std::string_view id) {
  for (const auto& r : list)
    if (r.id == id) return &r;
  return nullptr;
}

// A PATH holding only `which` and the stub programs a test writes, a HOME and a TMPDIR of its own.
// Stubs leave their marks in the folder named by MARKS: what they write under HOME stays in the
// probe's own home.
struct Stubs : testing::Test {
  qav_test::TempDir bin, home, tmp, data, marks;
  const std::string which = qav_test::find_program("which");
  qav_test::ScopedEnv path{"PATH", bin.path().string()};
  qav_test::ScopedEnv home_env{"HOME", home.path().string()};
  qav_test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  qav_test::ScopedEnv marks_env{"MARKS", marks.path().string()};

  void SetUp() override {
    ASSERT_FALSE(which.empty()) << "which is not installed";
    fs::create_symlink(which, bin.path() / "which");
  }
  // A shell script named `name` in `dir`; it finds the usual tools on its own PATH.
  void stub(const std::string& name, const std::string& body, std::optional<fs::path> dir = std::nullopt) {
    fs::path folder = dir.value_or(bin.path());
    fs::create_directories(folder);
    fs::path p = folder / name;
    ASSERT_TRUE(util::write_file(p, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n", 0755));
  }
  std::string at(const std::string& name) { return (bin.path() / name).string(); }
};

}  // namespace

TEST(RuntimeRecord, StoredFormReadsDefaultsAndWritesEveryKeyInOrder) {
  auto r = util::json::from_text<Runtime>(R"({"lang":"py","id":"p","name":"P","path":"/p","version":"1","extra":1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mode, "interpret");
  EXPECT_TRUE(r->run_args.empty());
  EXPECT_FALSE(r->manual);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(util::json::to_text(*r),
            R"({"id":"p","name":"P","path":"/p","version":"1","lang":"py","mode":"interpret","run_args":[],"manual":false,"enabled":true})");
  // Why a runtime cannot be used is written only when there is a reason, after the nine keys.
  r->version.clear();
  r->unusable = "error: no default toolchain";
  const std::string unusable =
      R"({"id":"p","name":"P","path":"/p","version":"","lang":"py","mode":"interpret","run_args":[],"manual":false,"enabled":true,"unusable":"error: no default toolchain"})";
  EXPECT_EQ(util::json::to_text(*r), unusable);
  EXPECT_EQ(util::json::from_text<Runtime>(unusable), Result<Runtime>(*r));

  struct Case {
    std::string text;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"id":"p","name":"P","path":"/p","version":"1"})", "missing field `lang`"},
      {R"({"id":"p","id":"q","name":"P","path":"/p","version":"1","lang":"py"})", "duplicate field `id`"},
      {R"("text")", "expected struct Runtime"},
      {R"({"id":"p","name":"P","path":"/p","version":"1","lang":"py","run_args":"-x"})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto bad = util::json::from_text<Runtime>(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_NE(bad.error().find(c.error_part), std::string::npos) << bad.error();
  }
  // One bad element fails the whole list.
  EXPECT_FALSE(util::json::from_text<std::vector<Runtime>>(R"([{"id":"a","name":"A","path":"/a","version":"1","lang":"js"},{"id":"b"}])"));
}

TEST_F(Stubs, DetectionWalksTheTableInOrderWithEachProbeBounded) {
  stub("node", "echo v20.1.0");
  stub("python", "echo 'Python 2.7.18' >&2");
  stub("python3", "touch \"$MARKS/python3-ran\"; echo 'Python 3.11.2'");
  stub("php", "exit 3");
  stub("ruby", "exit 0");
  stub("perl", "printf '\\n\\n   This is perl 5  \\r\\nmore\\n'");
  stub("lua", "echo \"Lua 5.4 $*\"");
  stub("Rscript", "exec sleep 60");
  stub("julia", "echo 'julia: broken install' >&2; exit 1");
  stub("tclsh",
       "echo \"$1\" > \"$MARKS/tcl-arg\"; cat \"$1\" > \"$MARKS/tcl-script\"; stat -c %a \"$1\" > \"$MARKS/tcl-mode\"; "
       "stat -c %a \"$(dirname \"$1\")\" > \"$MARKS/tcl-dir-mode\"; echo 8.6.13");
  stub("pwsh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$MARKS/pwsh-args\"; echo 7.4.0");
  stub("g++", "echo 'g++ (Debian 12.2.0-14) 12.2.0'");

  const auto t0 = Clock::now();
  // All rows run at once: on a busy machine a stub may need a few seconds.
  auto list = runtime::detect(runtime::kProbeLimit);
  // The hanging program costs one probe limit, not the test's life.
  EXPECT_LT(Clock::now() - t0, 30s);

  EXPECT_EQ(ids(list), (std::vector<std::string>{"node", "python", "ruby", "perl", "lua", "julia", "tclsh", "pwsh", "g++"}));
  struct Expect {
    std::string id, name, lang, mode, version, unusable;
  };
  const Expect expected[] = {
      {"node", "Node.js", "js", "interpret", "v20.1.0", ""},
      {"python", "Python", "py", "interpret", "Python 2.7.18", ""},  // printed on standard error only
      {"ruby", "Ruby", "rb", "interpret", "unknown", ""},            // success without output
      {"perl", "Perl", "pl", "interpret", "This is perl 5", ""},     // blank lines before it
      {"lua", "Lua", "lua", "interpret", "Lua 5.4 -v", ""},
      {"julia", "Julia", "jl", "interpret", "", "julia: broken install"},  // failed, but said why
      {"tclsh", "Tcl", "tcl", "interpret", "8.6.13", ""},
      {"pwsh", "PowerShell 7+", "ps1", "interpret", "7.4.0", ""},
      {"g++", "C++ (g++)", "cpp", "compile", "g++ (Debian 12.2.0-14) 12.2.0", ""},
  };
  for (const auto& e : expected) {
    const Runtime* r = find(list, e.id);
    ASSERT_NE(r, nullptr) << e.id;
    EXPECT_EQ(r->name, e.name);
    EXPECT_EQ(r->lang, e.lang);
    EXPECT_EQ(r->mode, e.mode);
    EXPECT_EQ(r->version, e.version) << e.id;
    EXPECT_EQ(r->unusable, e.unusable) << e.id;
    EXPECT_EQ(r->path, at(e.id));
    EXPECT_TRUE(r->run_args.empty());
    EXPECT_FALSE(r->manual);
    EXPECT_TRUE(r->enabled);
  }
  EXPECT_FALSE(fs::exists(marks.path() / "python3-ran"));

  // The Tcl probe: a 0600 file in a private folder, gone afterwards.
  EXPECT_EQ(read_or_missing(marks.path() / "tcl-script"), "puts [info patchlevel]; exit");
  EXPECT_EQ(read_or_missing(marks.path() / "tcl-mode"), "600\n");
  EXPECT_EQ(read_or_missing(marks.path() / "tcl-dir-mode"), "700\n");
  std::string script = read_or_missing(marks.path() / "tcl-arg");
  script.pop_back();
  EXPECT_TRUE(script.starts_with(tmp.path().string())) << script;
  EXPECT_TRUE(script.ends_with(fmt::format("qav-probe-{}.tcl", ::getpid()))) << script;
  EXPECT_FALSE(fs::exists(script));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_EQ(read_or_missing(marks.path() / "pwsh-args"), "-Command\n$PSVersionTable.PSVersion.ToString()\n");
}

TEST_F(Stubs, Python3AloneIsDetectedUnderThePythonId) {
  stub("python3", "echo 'Python 3.11.2'");
  auto list = runtime::detect(runtime::kProbeLimit);
  ASSERT_EQ(ids(list), std::vector<std::string>{"python"});
  const Runtime* r = find(list, "python");
  EXPECT_EQ(r->name, "Python 3");
  EXPECT_EQ(r->lang, "py");
  EXPECT_EQ(r->path, at("python3"));
  EXPECT_EQ(r->version, "Python 3.11.2");
}

TEST_F(Stubs, AVersionCommandThatFailsOrPrintsAnErrorGivesNoVersionButTheReason) {
  const std::string rustup =
      "error: rustup could not choose a version of rustc to run, because one wasn't specified explicitly, and no "
      "default is configured.";
  stub("rustc", fmt::format("echo \"{}\" >&2; echo \"help: run 'rustup default stable'\" >&2; exit 1", rustup));
  stub("go", "echo 'fatal: GOROOT is not set'");                                      // exit 0 with an error
  stub("ruby", "echo 'usage: ruby [switches]'; echo 'ruby: invalid option' >&2; exit 2");  // standard error says why
  stub("perl", "echo 'Error : perl5 shim has no version selected'");
  stub("php", "echo 'PHP 8.2.7 (cli)'; echo 'error: not on the first line'");
  stub("lua", "echo 'errorless 1.0'");
  // An unusable "python" gives way to a "python3" that answers.
  stub("python", "echo 'pyenv: python: command not found' >&2; exit 127");
  stub("python3", "echo 'Python 3.11.2'");
  stub("gcc", "exit 1");  // failed without a word: not a runtime

  auto list = runtime::detect(runtime::kProbeLimit);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"python", "php", "ruby", "perl", "lua", "rustc", "go"}));
  struct Expect {
    std::string id, version, unusable;
  };
  const Expect expected[] = {
      {"rustc", "", rustup},
      {"go", "", "fatal: GOROOT is not set"},
      {"ruby", "", "ruby: invalid option"},
      {"perl", "", "Error : perl5 shim has no version selected"},
      {"php", "PHP 8.2.7 (cli)", ""},
      {"lua", "errorless 1.0", ""},
      {"python", "Python 3.11.2", ""},
  };
  for (const auto& e : expected) {
    const Runtime* r = find(list, e.id);
    ASSERT_NE(r, nullptr) << e.id;
    EXPECT_EQ(r->version, e.version) << e.id;
    EXPECT_EQ(r->unusable, e.unusable) << e.id;
    EXPECT_TRUE(r->enabled) << e.id;
  }
  EXPECT_EQ(find(list, "python")->name, "Python 3");
  EXPECT_EQ(find(list, "python")->path, at("python3"));

  // One added by hand need not answer "--version": a failed check leaves it without a version.
  qav_test::TempDir data2;
  auto ctx = state::Ctx::load_from(data2.path());
  auto added = runtime::add_manual(ctx->runtimes, "r", "", at("rustc"), "rs");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->version, "manual");
  EXPECT_TRUE(added->unusable.empty());
}

TEST_F(Stubs, VersionCommandsFindWhatIsInTheHomeAndLeaveNothingThere) {
  // The user's home: a tool's settings in it, its configuration one level deeper, and the caches
  // and data folders that a tool would add to.
  ASSERT_TRUE(util::write_file(home.path() / ".toolrc", "node v21.0.0\n"));
  fs::create_directories(home.path() / ".config" / "tool");
  ASSERT_TRUE(util::write_file(home.path() / ".config" / "tool" / "name", "Ruby 3.3\n"));
  fs::create_directories(home.path() / ".local" / "share" / "kept");
  fs::create_directories(home.path() / ".cache");
  qav_test::ScopedEnv cache{"XDG_CACHE_HOME", (home.path() / ".cache").string()};
  stub("node", "cat \"$HOME/.toolrc\"; mkdir -p \"$HOME/.rustup\" && echo 'version = \"12\"' > \"$HOME/.rustup/settings.toml\"; "
               "echo \"$HOME\" > \"$MARKS/home\"");
  stub("ruby", "cat \"$HOME/.config/tool/name\"; mkdir -p \"$HOME/.config/newtool\" \"$HOME/.local/share/newtool\" "
               "\"$XDG_CACHE_HOME/newtool\" && touch \"$HOME/.config/newtool/state\" \"$HOME/.local/share/newtool/db\" "
               "\"$XDG_CACHE_HOME/newtool/c\" \"$HOME/.history\"");

  auto entries = [&] {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(home.path()); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(fs::relative(it->path(), home.path()).string());
    std::ranges::sort(out);
    return out;
  };
  const auto before = entries();
  auto list = runtime::detect(runtime::kProbeLimit);
  ASSERT_NE(find(list, "node"), nullptr);
  EXPECT_EQ(find(list, "node")->version, "node v21.0.0");
  ASSERT_NE(find(list, "ruby"), nullptr);
  EXPECT_EQ(find(list, "ruby")->version, "Ruby 3.3");
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(read_or_missing(home.path() / ".toolrc"), "node v21.0.0\n");
  const std::string probe_home = read_or_missing(marks.path() / "home");
  EXPECT_NE(probe_home, home.path().string() + "\n");
  // The probes' home went with the detection.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(Stubs, ProbeLooksOnPathInProcessThenInTheUsualFolders) {
  // The lookup starts no process: a `which` on the PATH is never run.
  fs::remove(bin.path() / "which");
  stub("which", "touch \"$MARKS/which-ran\"; exit 1");
  const fs::path local = home.path() / ".local" / "bin";
  stub("qavstub-tool", "echo tool 1.0", local);
  EXPECT_EQ(runtime::probe("qavstub-tool", "--version", runtime::kProbeLimit), (runtime::Found{.path = (local / "qavstub-tool").string(), .version = "tool 1.0"}));

  // On PATH: the first executable regular file, as `which` finds it; folders and files without
  // the execute bit are passed over.
  qav_test::TempDir second;
  const std::string path = fmt::format("{}:{}", bin.path().string(), second.path().string());
  qav_test::ScopedEnv two_dirs{"PATH", path};
  fs::create_directories(bin.path() / "qavstub-dir");
  ASSERT_TRUE(util::write_file(bin.path() / "qavstub-plain", "#!/bin/sh\necho no\n", 0644));
  stub("qavstub-dir", "echo dir 2", second.path());
  stub("qavstub-plain", "echo plain 3", second.path());
  stub("qavstub-tool", "echo tool on path", second.path());
  EXPECT_EQ(runtime::probe("qavstub-dir", "--version", runtime::kProbeLimit)->path, (second.path() / "qavstub-dir").string());
  EXPECT_EQ(runtime::probe("qavstub-plain", "--version", runtime::kProbeLimit)->version, "plain 3");
  EXPECT_EQ(runtime::probe("qavstub-tool", "--version", runtime::kProbeLimit)->version, "tool on path");
  // A name with a slash is taken as it stands.
  EXPECT_EQ(runtime::probe((second.path() / "qavstub-dir").string(), "--version", runtime::kProbeLimit)->version, "dir 2");
  EXPECT_EQ(runtime::probe((bin.path() / "qavstub-plain").string(), "--version", 1s), std::nullopt);
  EXPECT_FALSE(fs::exists(marks.path() / "which-ran"));

  stub("qavstub-cargo", "echo cargo tool", home.path() / ".cargo" / "bin");
  EXPECT_EQ(runtime::probe("qavstub-cargo", "--version", runtime::kProbeLimit)->path, (home.path() / ".cargo/bin/qavstub-cargo").string());
  EXPECT_EQ(runtime::probe("qavstub-nowhere", "--version", 1s), std::nullopt);
  // Found, but its version command hangs: not a runtime a run could use.
  stub("qavstub-hang", "exec sleep 60", local);
  const auto t0 = Clock::now();
  EXPECT_EQ(runtime::probe("qavstub-hang", "--version", 1s), std::nullopt);
  EXPECT_LT(Clock::now() - t0, 15s);
}

TEST_F(Stubs, RowsAreProbedAtOnce) {
  // Each version command answers only once the other two have started: probed one after another,
  // none of them would.
  for (const std::string name : {"node", "ruby", "perl"}) {
    stub(name, fmt::format("touch \"$MARKS/{0}\"; i=0; while [ $i -lt 100 ]; do "
                           "[ -e \"$MARKS/node\" ] && [ -e \"$MARKS/ruby\" ] && [ -e \"$MARKS/perl\" ] && {{ echo {0} 1; exit 0; }}; "
                           "sleep 0.1; i=$((i+1)); done; exit 1",
                           name));
  }
  EXPECT_EQ(ids(runtime::detect(20s)), (std::vector<std::string>{"node", "ruby", "perl"}));
}

TEST(RuntimeDetect, RealRuntimesOfThisMachine) {
  // Version managers' shims (pyenv) are slow to answer on a busy machine.
  auto list = runtime::detect(30s);
  struct Row {
    std::string command, id, version_part;
  };
  // rustc through rustup's proxy in ~/.cargo/bin finds its toolchains under the home as before.
  const Row rows[] = {{"node", "node", "v"}, {"gcc", "gcc", "gcc"}, {"g++", "g++", "g++"}, {"rustc", "rustc", "rustc"}};
  for (const auto& row : rows) {
    const std::string program = qav_test::find_program(row.command);
    // Only what answers here, run from this process's home.
    if (program.empty() || testsupport::run_process({program, "--version"}, {}, 30s).exit_code != 0) continue;
    const Runtime* r = find(list, row.id);
    ASSERT_NE(r, nullptr) << row.command;
    EXPECT_TRUE(fs::exists(r->path)) << r->path;
    EXPECT_NE(r->version.find(row.version_part), std::string::npos) << r->version << " " << r->unusable;
    EXPECT_EQ(r->unusable, "") << row.command;
  }
  const bool python = !qav_test::find_program("python").empty();
  if (python || !qav_test::find_program("python3").empty()) {
    const Runtime* r = find(list, "python");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name, python ? "Python" : "Python 3");
    EXPECT_TRUE(r->version.starts_with("Python ")) << r->version;
    EXPECT_EQ(std::ranges::count_if(list, [](const Runtime& x) { return x.lang == "py"; }), 1);
  }
}

namespace {

// A context in its own data directory, with stubs for node and python3 on the PATH.
struct Manage : Stubs {
  std::shared_ptr<state::Ctx> ctx;
  void SetUp() override {
    Stubs::SetUp();
    stub("node", "echo v20.1.0");
    stub("python3", "echo 'Python 3.11.2'");
    ctx = state::Ctx::load_from(data.path());
  }
  fs::path file() { return data.path() / "runtimes.json"; }
  std::vector<Runtime> stored() { return state::peek_json<std::vector<Runtime>>(file()).value_or(std::vector<Runtime>{}); }
  std::vector<Runtime> list() { return ctx->runtimes.get(); }
  Runtime manual(std::string id, std::string path, bool enabled) {
    Runtime r;
    r.id = std::move(id);
    r.name = r.id;
    r.path = std::move(path);
    r.version = "manual";
    r.lang = "js";
    r.manual = true;
    r.enabled = enabled;
    return r;
  }
};

}  // namespace

TEST_F(Manage, RefreshKeepsSwitchesAndHandAddedRuntimesInListOrder) {
  auto first = runtime::refresh(ctx->runtimes);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"node", "python"}));
  EXPECT_EQ(ids(stored()), ids(first));

  ASSERT_EQ(runtime::set_enabled(ctx->runtimes, "python", false), Result<bool>(false));
  // A hand-added "node" replaces the detected one and goes last.
  auto added = runtime::add_manual(ctx->runtimes, " node ", "", " /opt/my node ", "");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->id, "node");
  EXPECT_EQ(added->name, "node");
  EXPECT_EQ(added->path, "/opt/my node");
  EXPECT_EQ(added->version, "manual");
  EXPECT_EQ(added->lang, "js");
  EXPECT_EQ(added->mode, "interpret");
  EXPECT_TRUE(added->manual);
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"python", "node"}));
  ASSERT_TRUE(runtime::set_enabled(ctx->runtimes, "node", false));

  // Detected again: the detected "node" stands in table order with the hand-added one's switch.
  auto again = runtime::refresh(ctx->runtimes);
  EXPECT_EQ(ids(again), (std::vector<std::string>{"node", "python"}));
  EXPECT_EQ(find(again, "node")->path, at("node"));
  EXPECT_FALSE(find(again, "node")->manual);
  EXPECT_FALSE(find(again, "node")->enabled);
  EXPECT_FALSE(find(again, "python")->enabled);

  // Removed, it comes back enabled: its switch left with it. Remove does not trim.
  EXPECT_EQ(runtime::remove(ctx->runtimes, " node "), Result<void>(fail("解释器 ` node ` 不存在")));
  ASSERT_TRUE(runtime::remove(ctx->runtimes, "node"));
  EXPECT_EQ(ids(stored()), std::vector<std::string>{"python"});
  EXPECT_TRUE(find(runtime::refresh(ctx->runtimes), "node")->enabled);

  // Uninstalled programs drop out; hand-added runtimes stay.
  ASSERT_TRUE(runtime::add_manual(ctx->runtimes, "mine", "Mine", "/opt/mine", "exe"));
  fs::remove(bin.path() / "node");
  EXPECT_EQ(ids(runtime::refresh(ctx->runtimes)), (std::vector<std::string>{"python", "mine"}));
  EXPECT_EQ(ids(stored()), (std::vector<std::string>{"python", "mine"}));
}

TEST_F(Manage, AddByHandDerivesModeNameAndVersion) {
  stub("mytool", "echo 'mytool 2.1'");
  struct Case {
    std::string id, name, path, lang;
    std::string want_name, want_lang, want_mode, want_version;
  };
  const Case cases[] = {
      {"a", "", "/opt/a", "", "a", "js", "interpret", "manual"},
      {"b", " B ", "/opt/b", "exe", "B", "exe", "exec", "manual"},
      {"c", "C", "/opt/c", " cpp ", "C", "cpp", "compile", "manual"},
      {"d", "D", "/opt/d", "Swift", "D", "Swift", "interpret", "manual"},
      {"e", "E", "/opt/e", "kt", "E", "kt", "compile", "manual"},
      {"t", "T", "mytool", "py", "T", "py", "interpret", "mytool 2.1"},
  };
  for (const auto& c : cases) {
    auto r = runtime::add_manual(ctx->runtimes, c.id, c.name, c.path, c.lang);
    ASSERT_TRUE(r) << c.id << ": " << r.error();
    EXPECT_EQ(r->name, c.want_name) << c.id;
    EXPECT_EQ(r->lang, c.want_lang) << c.id;
    EXPECT_EQ(r->mode, c.want_mode) << c.id;
    EXPECT_EQ(r->version, c.want_version) << c.id;
    EXPECT_EQ(r->path, c.path) << c.id;  // as given, not where the probe found it
    EXPECT_EQ(runtime::get(ctx->runtimes, c.id)->mode, c.want_mode);
  }
  EXPECT_EQ(ids(stored()), (std::vector<std::string>{"a", "b", "c", "d", "e", "t"}));

  // Refused changes and failed operations leave the file as it was.
  const auto before = read_or_missing(file());
  const auto stamp = state::file_stamp(file());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runtime::add_manual(ctx->runtimes, "  ", "x", "/x", "js"), Result<Runtime>(fail("解释器 id 与 path 不能为空")));
  EXPECT_EQ(runtime::add_manual(ctx->runtimes, "x", "x", " \t", "js"), Result<Runtime>(fail("解释器 id 与 path 不能为空")));
  EXPECT_EQ(runtime::remove(ctx->runtimes, "zz"), Result<void>(fail("解释器 `zz` 不存在")));
  EXPECT_EQ(runtime::set_enabled(ctx->runtimes, "zz", true), Result<bool>(fail("解释器 `zz` 不存在")));
  EXPECT_EQ(read_or_missing(file()), before);
  EXPECT_EQ(state::file_stamp(file()), stamp);
}

TEST_F(Manage, LookupAndRepeatedIds) {
  ctx->runtimes.set({manual("node", "/first", true), manual("node", "/second", false), manual("x", "/x", true)});
  Runtime py = manual("python", "/py", false);
  py.lang = "py";
  ctx->runtimes.lock()->push_back(py);

  EXPECT_EQ(runtime::get(ctx->runtimes, "node")->path, "/first");
  EXPECT_EQ(runtime::get(ctx->runtimes, "py")->path, "/py");  // the fallback for "py", paused or not
  EXPECT_FALSE(runtime::get(ctx->runtimes, "py")->enabled);
  EXPECT_EQ(runtime::get(ctx->runtimes, "python3"), std::nullopt);

  ASSERT_TRUE(runtime::set_enabled(ctx->runtimes, "node", false));
  EXPECT_FALSE(list()[0].enabled);
  EXPECT_FALSE(list()[1].enabled);
  ASSERT_TRUE(runtime::set_enabled(ctx->runtimes, "node", true));
  EXPECT_TRUE(list()[0].enabled);
  EXPECT_FALSE(list()[1].enabled);
  // Detection takes the switch of the later of the two.
  auto merged = runtime::refresh(ctx->runtimes);
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"node", "python", "x"}));
  EXPECT_FALSE(find(merged, "node")->enabled);
  EXPECT_EQ(find(merged, "node")->path, at("node"));

  ctx->runtimes.set({manual("x", "/1", true), manual("x", "/2", true), manual("y", "/y", true)});
  ASSERT_TRUE(runtime::remove(ctx->runtimes, "x"));
  EXPECT_EQ(ids(list()), std::vector<std::string>{"y"});
}

TEST_F(Manage, StartUpRefreshReadsTheFileAndAnnouncesOnlyAChange) {
  // Written by hand: two records of one id (the later switch wins) and one added by hand.
  Runtime stale = manual("node", "/old", true);
  stale.manual = false;
  Runtime later = stale;
  later.enabled = false;
  ASSERT_TRUE(util::write_file(file(), util::json::to_text(std::vector<Runtime>{stale, later, manual("mine", "/m", true)}, 2)));
  ctx = state::Ctx::load_from(data.path());
  std::vector<std::string> events;
  auto sub = ctx->events.subscribe("runtimes-updated", [&](const std::string& name, const nlohmann::json& payload) {
    events.push_back(name + " " + payload.dump());
  });

  EXPECT_TRUE(runtime::refresh_at_start(ctx->runtimes, ctx->events));
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"node", "python", "mine"}));
  EXPECT_FALSE(find(list(), "node")->enabled);
  EXPECT_EQ(ids(stored()), ids(list()));
  EXPECT_EQ(events, std::vector<std::string>{"runtimes-updated null"});

  EXPECT_FALSE(runtime::refresh_at_start(ctx->runtimes, ctx->events));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Manage, ChangeMadeWhileARefreshDetectsIsKept) {
  // node's version command signals that it runs, then takes a moment.
  stub("node", "touch \"$MARKS/node-started\"; sleep 1; echo v20.1.0");
  auto refreshing = std::async(std::launch::async, [&] { return runtime::refresh(ctx->runtimes); });
  const auto until = Clock::now() + 20s;
  while (!fs::exists(marks.path() / "node-started") && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(runtime::add_manual(ctx->runtimes, "mine", "Mine", "/opt/mine", "js"));
  auto merged = refreshing.get();
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"node", "python", "mine"}));
  EXPECT_EQ(ids(stored()), ids(merged));
}

TEST_F(Manage, StartUpRefreshRunsInTheBackgroundAndAnnouncesItsResult) {
  // node answers only when the test says so: the start must not wait for it.
  stub("node", "i=0; while [ ! -e \"$MARKS/go\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; echo v20.1.0");
  std::promise<void> announced;
  auto sub = ctx->events.subscribe("runtimes-updated", [&](const std::string&, const nlohmann::json&) { announced.set_value(); });
  app::refresh_runtimes_in_background(ctx);
  EXPECT_TRUE(list().empty());
  ASSERT_TRUE(util::write_file(marks.path() / "go", ""));
  ASSERT_EQ(announced.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"node", "python"}));
  EXPECT_EQ(ids(stored()), ids(list()));
}

TEST_F(Stubs, TerminalReachesItsPromptWhileAVersionCommandHangs) {
  // The terminal starts, answers and quits while node's version command still waits.
  stub("node", "i=0; while [ ! -e \"$MARKS/go\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; echo v20.1.0");
  const auto r = testsupport::run_process(
      {"/usr/bin/env", "-u", "QAV_WORKER_TOKEN", "-u", "QAV_TUI", "PATH=" + bin.path().string() + ":/usr/bin:/bin",
       "QAV_DATA_DIR=" + data.path().string(), QAV_BINARY, "tui", "--plain"},
      "/quit\n", 20s);
  ASSERT_TRUE(util::write_file(marks.path() / "go", ""));  // lets the orphaned stub end at once
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("qav> "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Bye."), std::string::npos) << r.out;
}
