#include "syntax/syntax.hpp"

#include <array>
#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "proc/supervise.hpp"
#include "state/ctx.hpp"
#include "toolenv/toolenv.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "worker/bridge.hpp"

namespace syntax {

namespace {

using Json = nlohmann::json;

// A relative path that begins with "-" would be read as an option by the checker.
std::string as_argument(const std::string& path) {
  if (!path.empty() && path.front() == '-') return "./" + path;
  return path;
}

// Whether Python's report ends in one of the errors of a file that does not parse. Anything
// else (an interpreter that rejects the options, a file it cannot open or decode) says nothing
// about the file's syntax.
bool names_syntax_error(std::string_view err) {
  static constexpr std::array<std::string_view, 3> kNames = {"SyntaxError", "IndentationError", "TabError"};
  size_t pos = 0;
  while (pos <= err.size()) {
    size_t nl = err.find('\n', pos);
    std::string_view line = err.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    for (auto name : kNames) {
      if (line.starts_with(name) && (line.size() == name.size() || line[name.size()] == ':')) return true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

// Collects the parser's first error and builds nothing.
struct ErrorOnly : nlohmann::json_sax<Json> {
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = ex.what();
    return false;
  }
};

// "[json.exception.parse_error.101] parse error at line 2, column 1: ..." without the tag.
std::string parser_message(std::string what) {
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

}  // namespace

std::string extension_of(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return {};
  return util::ascii_lower(ext);
}

std::optional<std::string> check(state::Ctx& ctx, const std::string& path, std::stop_token stop) {
  if (!ctx.config.with([](const config::Config& c) { return c.syntax_check; })) return std::nullopt;
  const std::string ext = extension_of(path);
  if (ext == "js" || ext == "mjs" || ext == "cjs") return check_node(path, std::move(stop));
  if (ext == "py") return check_python(ctx, path, std::move(stop));
  if (ext == "json") return check_json(path);
  return std::nullopt;
}

std::optional<std::string> check_node(const std::string& path, std::stop_token stop) {
  proc::Command cmd;
  cmd.program = "node";
  std::optional<std::string> source;
  const std::string ext = extension_of(path);
  if (path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) != 0) {
    // Node refuses an extension in capitals as unknown, whatever the file holds: it gets the
    // text on standard input, as the kind of module the extension names.
    source = util::read_file(path);
    if (!source) return std::nullopt;
    cmd.args = {"--check", ext == "mjs" ? "--input-type=module" : "--input-type=commonjs"};
  } else {
    cmd.args = {"--check", as_argument(path)};
  }
  auto out = run_cmd(cmd, std::move(stop), std::move(source));
  if (!out || out->status.success()) return std::nullopt;
  return first_lines(out->err, kReportLines);
}

std::optional<std::string> check_python(state::Ctx& ctx, const std::string& path, std::stop_token stop) {
  std::vector<std::string> interpreters;
  if (auto venv = toolenv::venv_python(ctx.data_dir)) interpreters.push_back(venv->string());
  interpreters.push_back("python");
  interpreters.push_back("python3");
  for (const auto& py : interpreters) {
    if (stop.stop_requested()) return std::nullopt;
    proc::Command cmd;
    cmd.program = py;
    cmd.args = {"-X", "utf8", "-c", std::string(kPythonProgram), path};
    auto out = run_cmd(cmd, stop);
    if (!out) continue;
    if (out->status.success()) return std::nullopt;
    if (names_syntax_error(out->err)) return first_lines(out->err, kReportLines);
  }
  return std::nullopt;
}

std::optional<std::string> check_json(const std::string& path) {
  auto bytes = util::read_file(path);
  if (!bytes) return std::nullopt;
  ErrorOnly sax;
  // The SAX parser keeps its own stack, so any nesting depth is fine and nothing is built.
  if (Json::sax_parse(*bytes, &sax, Json::input_format_t::json, true)) return std::nullopt;
  return "JSON parse error: " + parser_message(std::move(sax.message));
}

namespace {
std::atomic<int64_t> g_limit_ms{std::chrono::milliseconds(kCheckerLimit).count()};
}  // namespace

std::chrono::milliseconds checker_limit() { return std::chrono::milliseconds(g_limit_ms.load()); }

void set_checker_limit(std::chrono::milliseconds limit) { g_limit_ms.store(limit.count()); }

std::optional<RunOutput> run_cmd(const proc::Command& cmd, std::stop_token stop, std::optional<std::string> input) {
  proc::Command c = cmd;
  c.in = input ? proc::Stdio::Pipe : proc::Stdio::Null;
  c.out = proc::Stdio::Pipe;
  c.err = proc::Stdio::Pipe;
  proc::Supervision s;
  s.deadline = util::Deadline(checker_limit());
  s.keep_bytes = 1 << 20;
  s.drain_grace = std::chrono::milliseconds(500);
  s.kill_grace = std::chrono::milliseconds(500);
  s.stop = std::move(stop);
  s.input = std::move(input);
  auto run = proc::run(c, s);
  if (!run) return std::nullopt;
  if (run->end != proc::End::Exited || !run->status) return std::nullopt;
  return RunOutput{*run->status, std::move(run->out.bytes), std::move(run->err.bytes)};
}

std::string first_lines(std::string_view bytes, size_t n) {
  const std::string text = util::lossy_utf8(bytes);
  std::string joined;
  size_t kept = 0;
  size_t pos = 0;
  while (kept < n && pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!util::trim(line).empty()) {
      if (kept++ > 0) joined += '\n';
      joined += line;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (joined.size() <= kReportBytes) return joined;
  std::string cut(util::cut_bytes(joined, kReportBytes));
  cut += " …(truncated)";
  return cut;
}

Json annotate(state::Ctx& ctx, const std::optional<std::string>& session_id, const std::string& path,
              const std::optional<std::string>& finding, Json result) {
  if (!finding) return result;
  if (result.is_object()) {
    result["syntax_warning"] =
        "The file you just wrote has a syntax error — fix it now (read_file then edit):\n" + *finding;
  }
  Json payload = Json::object();
  payload["error"] = *finding;
  payload["path"] = path;
  payload["session"] = session_id ? Json(*session_id) : Json(nullptr);
  worker::emit_ui(ctx, "syntax-warning", payload);
  return result;
}

}  // namespace syntax
