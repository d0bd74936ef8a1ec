#include "script_runtime/script_runtime.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "proc/marked.hpp"
#include "proc/supervise.hpp"
#include "registry/backends.hpp"
#include "registry/text.hpp"
#include "runtime/store.hpp"
#include "state/ctx.hpp"
#include "toolenv/toolenv.hpp"
#include "util/fs.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace script_runtime {

namespace {

using namespace std::chrono_literals;

// Script runs end their group at once at the limit: TERM, then KILL after this grace.
constexpr auto kKillGrace = 500ms;
// How long output may still arrive after the program exited (from something it left running).
constexpr auto kDrainGrace = 2s;

// Removes a temporary folder with everything in it when the run is over.
struct RemoveAll {
  fs::path dir;
  ~RemoveAll() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

std::string extension_for(std::string_view lang) {
  if (lang == "r") return "r";
  for (std::string_view same : {"py", "ts", "rb", "pl", "jl", "php", "ps1", "lua", "tcl", "exs", "groovy"})
    if (lang == same) return std::string(lang);
  return "js";
}

struct Compiled {
  std::string source;
  enum Build { None, CLike, Rust, Swift } build = None;
  enum Run { Binary, GoRun, Java } run = Binary;
};

std::optional<Compiled> compiled_lang(std::string_view lang) {
  if (lang == "c" || lang == "cpp") return Compiled{fmt::format("main.{}", lang), Compiled::CLike, Compiled::Binary};
  if (lang == "rs") return Compiled{"main.rs", Compiled::Rust, Compiled::Binary};
  if (lang == "swift") return Compiled{"main.swift", Compiled::Swift, Compiled::Binary};
  if (lang == "go") return Compiled{"main.go", Compiled::None, Compiled::GoRun};
  if (lang == "java") return Compiled{"Main.java", Compiled::None, Compiled::Java};
  return std::nullopt;
}

Result<Json> run_exec(const runtime::Runtime& rt, std::string_view code, const std::optional<Json>& params,
                      std::chrono::seconds limit, std::stop_token stop) {
  proc::Command cmd{.program = rt.path, .args = rt.run_args};
  // Words split at white space, with no quoting of any kind.
  std::string word;
  for (size_t i = 0; i < code.size();) {
    size_t start = i;
    char32_t c = util::next_char(code, i);
    if (util::is_white_space(c)) {
      if (!word.empty()) cmd.args.push_back(std::exchange(word, {}));
    } else {
      word.append(code.substr(start, i - start));
    }
  }
  if (!word.empty()) cmd.args.push_back(std::move(word));
  return finalize(run_with_limit(std::move(cmd), params, limit, stop));
}

Result<Json> run_interpreted(const fs::path& data_dir, const runtime::Runtime& rt, std::string_view code,
                             const std::optional<Json>& params, std::chrono::seconds limit, std::stop_token stop) {
  auto dir = make_private_dir("qav_");
  if (!dir) return fail("Failed to write temp script: {}", dir.error());
  RemoveAll cleanup{*dir};
  const fs::path script = *dir / fmt::format("qav_{}.{}", util::uuid_simple(), extension_for(rt.lang));
  if (auto w = write_private(script, code); !w) return fail("Failed to write temp script: {}", w.error());

  proc::Command cmd{.program = rt.path};
  std::optional<fs::path> venv_python = rt.lang == "py" ? toolenv::venv_python(data_dir) : std::nullopt;
  if (venv_python) {
    cmd.program = venv_python->string();
    const fs::path venv = toolenv::pyvenv_dir(data_dir);
    cmd.env.push_back({"VIRTUAL_ENV", venv.string()});
    const std::string bin = (venv / "bin").string();
    // A folder holding the separator cannot be put on the list; PATH then stays as it is.
    if (const char* path = std::getenv("PATH"); path && bin.find(':') == std::string::npos)
      cmd.env.push_back({"PATH", bin + ":" + path});
  }
  if (rt.id == "deno") cmd.args = {"run", "--allow-all"};
  cmd.args.insert(cmd.args.end(), rt.run_args.begin(), rt.run_args.end());
  cmd.args.push_back(script.string());
  cmd.cwd = toolenv::toolhomes_dir(data_dir);
  if (rt.lang == "js" || rt.lang == "ts") cmd.env.push_back({"NODE_PATH", toolenv::node_modules_dir(data_dir).string()});
  return finalize(run_with_limit(std::move(cmd), params, limit, stop));
}

Json parse_or_text(std::string text) {
  if (auto v = util::json::parse(text)) return std::move(*v);
  return Json{{"stdout", std::move(text)}};
}

}  // namespace

Result<void> write_private(const fs::path& path, std::string_view bytes) { return util::write_private(path, bytes); }

Result<fs::path> make_private_dir(std::string_view prefix) { return util::make_private_dir(prefix); }

Result<RunOutput> run_with_limit(proc::Command cmd, const std::optional<Json>& params, std::chrono::seconds limit,
                                 std::stop_token stop) {
  return run_until(std::move(cmd), params, util::Deadline(limit), limit, stop);
}

Result<RunOutput> run_until(proc::Command cmd, const std::optional<Json>& params, const util::Deadline& deadline,
                            std::chrono::seconds limit, std::stop_token stop) {
  proc::Supervision s;
  if (params) s.input = util::json::dump(*params);
  cmd.in = params ? proc::Stdio::Pipe : proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  // Whatever the run starts ends with it, also what left its process group.
  const std::string mark = proc::new_run_mark();
  cmd.env.push_back(proc::run_mark_env(mark));
  auto child = proc::spawn(cmd);
  if (!child) return fail("Failed to start runtime: {}", child.error());
  s.keep_bytes = kOutputCap;
  s.abort_over_cap = true;
  s.deadline = deadline;
  s.stop = stop;
  s.kill_grace = kKillGrace;
  s.drain_grace = kDrainGrace;
  proc::Outcome o = proc::supervise(*child, s);
  proc::end_marked(mark);
  if (o.over_cap) return fail("Execution aborted: output exceeded {}MB cap, process killed", kOutputCap >> 20);
  if (o.end == proc::End::Exited) {
    if (!o.status) return fail("Failed to wait for process: {}", o.wait_error.value_or("unknown error"));
    return RunOutput{std::move(o.out.bytes), std::move(o.err.bytes), *o.status};
  }
  if (o.end == proc::End::Stopped) return fail("Execution cancelled, process killed");
  return fail("Execution timed out ({}s), process killed", limit.count());
}

Result<Json> finalize(Result<RunOutput> out) {
  if (!out) return fail(std::move(out.error()));
  const std::string stdout_text = util::lossy_utf8(out->out);
  const std::string stderr_text = util::lossy_utf8(out->err);
  const std::string_view o = util::trim(stdout_text);
  const std::string_view e = util::trim(stderr_text);
  if (!out->status.success()) {
    const auto code = out->status.code();
    return fail("Execution failed (exit code {}): {}", code ? fmt::format("Some({})", *code) : std::string("None"),
                util::cut_bytes_ellipsis(e.empty() ? o : e, kErrorCap));
  }
  return parse_or_text(util::cut_bytes_ellipsis(o, kResultCap));
}

Result<Json> run_compiled(const runtime::Runtime& rt, std::string_view code, const std::optional<Json>& params,
                          std::chrono::seconds limit, std::stop_token stop) {
  // Whoever waits for the run waits for the limit once, so the build and the program share it.
  const util::Deadline deadline(limit);
  auto dir = make_private_dir("qav_build_");
  if (!dir) return fail("Failed to create temp dir: {}", dir.error());
  RemoveAll cleanup{*dir};
  auto lang = compiled_lang(rt.lang);
  if (!lang) return fail("Compiled language not supported yet: {}", rt.lang);
  const fs::path source = *dir / lang->source;
  if (auto w = write_private(source, code); !w) return fail("Failed to write source: {}", w.error());
  const std::string program = (*dir / "main").string();

  if (lang->build != Compiled::None) {
    proc::Command build{.program = rt.path, .args = {source.string()}};
    if (lang->build == Compiled::CLike) build.args.push_back("-O2");
    if (lang->build == Compiled::Rust) build.args.push_back("-O");
    build.args.insert(build.args.end(), {"-o", program});
    auto built = run_until(std::move(build), std::nullopt, deadline, limit, stop);
    const char* prefix = lang->build == Compiled::Rust ? "rustc" : lang->build == Compiled::Swift ? "swiftc" : "compiler";
    if (!built) return fail("{}: {}", prefix, built.error());
    if (!built->status.success()) {
      const std::string err = util::lossy_utf8(built->err);
      switch (lang->build) {
        case Compiled::Rust:
          return fail("Rust compilation failed:\n{}", util::cut_bytes(err, kErrorCap));
        case Compiled::Swift:
          return fail("Swift compilation failed:\n{}", registry::safe_trunc(err, kErrorCap));
        default:
          return fail("Compilation failed:\n{}", registry::safe_trunc(err, kErrorCap));
      }
    }
  }
  proc::Command run_cmd{.program = program};
  if (lang->run == Compiled::GoRun) run_cmd = {.program = rt.path, .args = {"run", source.string()}};
  if (lang->run == Compiled::Java) run_cmd = {.program = rt.path, .args = {source.string()}};
  return finalize(run_until(std::move(run_cmd), params, deadline, limit, stop));
}

Result<Json> run(const fs::path& data_dir, const runtime::Runtime& rt, std::string_view code,
                 const std::optional<Json>& params, std::chrono::seconds limit, std::stop_token stop) {
  if (!rt.enabled) return fail("Interpreter `{}` is paused; enable it on the Tools page first", rt.name);
  (void)util::ensure_dir(toolenv::toolhomes_dir(data_dir), 0700);
  if (rt.mode == "exec") return run_exec(rt, code, params, limit, stop);
  if (rt.mode == "compile") return run_compiled(rt, code, params, limit, stop);
  return run_interpreted(data_dir, rt, code, params, limit, stop);
}

Result<Json> run(state::Ctx& ctx, std::string_view runtime_id, std::string_view code,
                 const std::optional<Json>& params, std::chrono::seconds limit, std::stop_token stop) {
  auto rt = ctx.runtimes.with([&](const std::vector<runtime::Runtime>& list) { return runtime::get(list, runtime_id); });
  if (!rt)
    return fail("Runtime `{}` is not registered; refresh the runtime detection on the Tools page first", runtime_id);
  return run(ctx.data_dir, *rt, code, params, limit, stop);
}

void install_interpreter_runner(state::Ctx& ctx) {
  ctx.backends.set_interpreter([](state::Ctx& ctx, const std::string& runtime, const std::string& code,
                                      const Json& params, uint32_t limit_secs, std::stop_token stop) {
    return run(ctx, runtime, code, params, std::chrono::seconds(limit_secs), stop);
  });
}

}  // namespace script_runtime
