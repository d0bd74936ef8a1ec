#include "worker/host.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/turn_table.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "proc/marked.hpp"
#include "proc/process.hpp"
#include "shellbg/report.hpp"
#include "state/ctx.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "worker/events.hpp"
#include "worker/serve.hpp"
#include "worker/state.hpp"

namespace worker {

using Json = nlohmann::json;

bool active(const state::Ctx& ctx) {
  return ctx.worker_active.load() && ctx.worker_port.load() != 0 && ctx.role.load() != state::Role::Worker;
}

bool busy(state::Ctx& ctx) {
  if (ctx.role.load() == state::Role::Worker) return ctx.worker.turn_in_flight();
  return (ctx.worker_active.load() && ctx.worker.busy.load()) || ctx.turns.any_busy();
}

uint32_t worker_turns(state::Ctx& ctx) {
  if (ctx.role.load() == state::Role::Worker || !ctx.worker_active.load() || !ctx.worker.busy.load()) return 0;
  // An older worker reports only that it is busy: at least one turn.
  return std::max<uint32_t>(ctx.worker.turns_running.load(), 1);
}

bool enabled(state::Ctx& ctx) { return ctx.config.lock()->agent_worker_enabled; }

namespace host_parts {

net::Request request_for(state::Ctx& ctx, std::string_view path, std::string body) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  net::Request req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/{}", ctx.worker_port.load(), path);
  req.headers = {{std::string(kTokenHeader), ctx.worker.token()}, {"content-type", "application/json"}};
  req.body = std::move(body);
  return req;
}

constexpr std::string_view kDecodePrefix = "error decoding response body";

Result<Json> reply_json(const net::Response& r) {
  try {
    return Json::parse(r.body);
  } catch (const std::exception& e) {
    return fail("{}: {}", kDecodePrefix, e.what());
  }
}

std::string refusal_text(const net::Response& r) {
  constexpr size_t kMaxBytes = 400;
  const std::string text(util::trim(util::lossy_utf8(r.body)));
  if (text.empty()) return fmt::format("{} (HTTP {})", kWorkerError, r.status);
  return util::cut_bytes_ellipsis(text, kMaxBytes);
}

void report_kept(const Json& answer) {
  if (!answer.is_object()) return;
  auto kept = answer.find("kept");
  if (kept == answer.end() || !kept->is_array()) return;
  for (const auto& k : *kept) {
    if (!k.is_object()) continue;
    // The worker's own standard error goes nowhere: the user reads it here.
    util::log_config("the worker could not read {} again ({}); it keeps the settings it had, and the file is "
                     "left as it is",
                     k.value("file", std::string("?")), k.value("reason", std::string()));
  }
}

void kill_and_reap(proc::Child& child) {
  child.signal_group(SIGKILL);
  (void)child.wait_until(util::Deadline(std::chrono::seconds(5)));
}

void emit_state(state::Ctx& ctx, std::string_view state_name, Json detail) {
  ctx.events.emit(std::string(kStateEvent), Json{{"detail", std::move(detail)}, {"state", state_name}});
}

using ReadyItem = Result<std::string>;

// Reads the worker's first line (without its line feed) from its standard output and sends one
// item.
void read_ready(proc::Fd fd, std::shared_ptr<util::Channel<ReadyItem>> out) {
  std::string buf;
  char piece[256];
  for (;;) {
    if (buf.find('\n') != std::string::npos) break;
    ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      (void)out->send(fail("{}", std::strerror(errno)));
      out->close();
      return;
    }
    if (n == 0) {
      (void)out->send(fail("worker exited before ready"));
      out->close();
      return;
    }
    buf.append(piece, static_cast<size_t>(n));
  }
  fd.reset();  // only the first line is read
  buf.resize(buf.find('\n'));
  (void)out->send(std::move(buf));
  out->close();
}

// A worker that could not read a settings file: on record and on our standard error (the
// worker's goes nowhere), once per cause until a worker starts, not on every retry.
void report_refusal(state::Ctx& ctx, const Refusal& why) {
  {
    auto last = ctx.worker.refusal_reported.lock();
    if (*last == why) return;
    *last = why;
  }
  audit::record(ctx, "host", "worker.settings_unreadable", why.file, Json{{"reason", why.reason}}, false);
  util::log_config("a new worker cannot read {} ({}); it is not started, the turns run in this process on the "
                   "settings it holds, and the file is left as it is",
                   why.file, why.reason);
}

}  // namespace host_parts

using namespace host_parts;

namespace {

// The worker's answer as post_worker gives it.
Result<Json> answer_of(const net::Response& r) {
  const bool success = r.status >= 200 && r.status <= 299;
  auto value = reply_json(r);
  // A refusal that is no JSON (the server's own 400, 401, 413, 415) is the worker's word: it
  // reaches the caller as it stands, not as a failure to parse it.
  if (!value && !success) return fail(refusal_text(r));
  if (!value) return fail(value.error());
  if (success) return std::move(*value);
  if (value->is_object()) {
    if (auto e = value->find("error"); e != value->end() && e->is_string()) return fail(e->get<std::string>());
  }
  return fail(std::string(kWorkerError));
}

// A transport failure's text: the client's, after "worker unreachable: " unless the answer's head
// had come.
std::string unreachable_text(const std::string& client_error) {
  if (std::string_view(client_error).starts_with(kDecodePrefix)) return client_error;
  return fmt::format("worker unreachable: {}", client_error);
}

}  // namespace

Result<Json> post_worker(state::Ctx& ctx, std::string_view path, const Json& body, const HostOptions& options,
                         std::stop_token stop) {
  if (!ctx.worker_active.load() || ctx.worker_port.load() == 0) return fail(std::string(kNotActive));
  auto r = ctx.worker.link.send(request_for(ctx, path, util::json::dump(body)), options.call_timeout, stop);
  if (!r) return fail(unreachable_text(r.error()));
  return answer_of(*r);
}

std::expected<Json, PostError> post_turn(state::Ctx& ctx, std::string_view path, std::string body,
                                         const HostOptions& options, std::stop_token stop) {
  if (!ctx.worker_active.load() || ctx.worker_port.load() == 0)
    return std::unexpected(PostError{std::string(kNotActive), true});
  auto r = ctx.worker.link.send_once(request_for(ctx, path, std::move(body)), options.call_timeout, stop);
  if (!r) return std::unexpected(PostError{unreachable_text(r.error().text), !r.error().body_sent});
  auto answer = answer_of(*r);
  if (!answer) return std::unexpected(PostError{std::move(answer.error()), false});
  return std::move(*answer);
}

namespace {

// Posts for the callers that wait on `path`, batch after batch, until none is left.
void run_shared_posts(const std::shared_ptr<state::Ctx>& ctx, const std::string& path, const HostOptions& options) {
  for (;;) {
    std::vector<std::function<void(const Result<Json>&)>> batch;
    {
      auto posts = ctx->worker.shared_posts.lock();
      auto& post = (*posts)[path];
      if (post.next.empty()) {
        post.running = false;
        return;
      }
      batch.swap(post.next);
    }
    const auto answer = post_worker(*ctx, path, Json::object(), options);
    for (auto& done : batch) {
      try {
        done(answer);
      } catch (const std::exception& e) {
        util::log("worker: a caller of {} failed on its answer: {}", path, e.what());
      }
    }
  }
}

}  // namespace

void post_shared(const std::shared_ptr<state::Ctx>& ctx, std::string_view path,
                 std::function<void(const Result<Json>&)> done, const HostOptions& options) {
  bool start = false;
  {
    auto posts = ctx->worker.shared_posts.lock();
    auto& post = posts->try_emplace(std::string(path)).first->second;
    post.next.push_back(std::move(done));
    start = !std::exchange(post.running, true);
  }
  if (!start) return;
  try {
    util::Pool::global().post([ctx, path = std::string(path), options] { run_shared_posts(ctx, path, options); });
  } catch (const std::system_error&) {
    run_shared_posts(ctx, std::string(path), options);  // no thread: on this one
  }
}

Result<PingResult> ping(state::Ctx& ctx, const HostOptions& options, std::stop_token stop) {
  auto r = ctx.worker.link.send(request_for(ctx, "/w/ping", "{}"), options.ping_timeout, stop);
  if (!r) return fail(r.error());
  auto value = reply_json(*r);
  if (!value) return fail(value.error());
  PingResult out;
  if (value->is_object()) {
    auto t = value->find("turn_in_flight");
    out.turn_in_flight = t != value->end() && t->is_boolean() && t->get<bool>();
    auto n = value->find("turns_running");
    if (n != value->end() && n->is_number_unsigned())
      out.turns_running = static_cast<uint32_t>(std::min<uint64_t>(n->get<uint64_t>(), UINT32_MAX));
    auto i = value->find("idle_ms");
    if (i != value->end() && i->is_number_unsigned()) out.idle_ms = i->get<uint64_t>();
    if (i != value->end() && i->is_number_integer() && !i->is_number_unsigned() && i->get<int64_t>() >= 0)
      out.idle_ms = static_cast<uint64_t>(i->get<int64_t>());
  }
  return out;
}

void notify_reload(const std::shared_ptr<state::Ctx>& ctx, const HostOptions& options) {
  if (!active(*ctx)) return;
  try {
    util::spawn("worker-reload", [ctx, options] {
      auto answer = post_worker(*ctx, "/w/reload", Json::object(), options);
      if (answer) report_kept(*answer);
    });
  } catch (const std::system_error&) {
    // No thread: the worker keeps its copies until its next start.
  }
}

std::optional<Refusal> parse_refusal_line(std::string_view raw) {
  if (!raw.starts_with(kRefusalPrefix)) return std::nullopt;
  auto value = util::json::parse(util::lossy_utf8(raw.substr(kRefusalPrefix.size())));
  if (!value || !value->is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = value->find(key);
    return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Refusal out{text("file"), text("reason")};
  if (out.file.empty()) return std::nullopt;
  return out;
}

Result<uint16_t> parse_ready_line(std::string_view raw) {
  const std::string line = util::lossy_utf8(raw);
  if (line.size() < kReadyPrefix.size() || !std::string_view(line).starts_with(kReadyPrefix))
    return fail("unexpected first line: {}", line);
  std::string_view rest = util::trim(std::string_view(line).substr(kReadyPrefix.size()));
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return fail("cannot parse integer from empty string");
  if (rest.find_first_not_of("0123456789") != std::string_view::npos) return fail("invalid digit found in string");
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || end != rest.data() + rest.size()) return fail("invalid digit found in string");
  return port;
}

void kill_child(state::Ctx& ctx) {
  {
    auto slot = ctx.worker.child.lock();
    if (!*slot) return;
    kill_and_reap(**slot);
    slot->reset();
  }
  end_child_jobs(ctx);
}

void end_child_jobs(state::Ctx& ctx) {
  // Whatever the worker's commands started goes with it: its jobs would run on unwatched.
  std::string mark;
  ctx.worker.child_mark.lock()->swap(mark);
  if (!mark.empty()) proc::end_marked(mark);
  std::map<std::string, std::pair<std::optional<std::string>, std::string>> jobs;
  ctx.worker.child_jobs.lock()->swap(jobs);
  for (auto& [id, job] : jobs) {
    auto& [session, command] = job;
    ctx.events.emit("shell-job", Json{{"command", command},
                                      {"job_id", id},
                                      {"phase", "killed"},
                                      {"reason", "worker_ended"},
                                      {"session_id", session ? Json(*session) : Json()},
                                      {"ts", util::now_ts()}});
    audit::record(ctx, "host", "shell.worker_ended", id, Json{{"command", command}}, false);
    if (session) {
      shellbg::JobDone done;
      done.session_id = *session;
      done.job_id = id;
      done.command = command;
      done.status = "worker_ended";
      shellbg::push_system_user(ctx, *session, shellbg::report_text(done));
    }
  }
}

Result<void> ensure_spawned(const std::shared_ptr<state::Ctx>& ctx, const HostOptions& options, std::stop_token stop) {
  kill_child(*ctx);
  auto& w = ctx->worker;
  w.refusal.set(std::nullopt);
  const std::string* sink = w.event_sink_url.get();
  if (!sink) return fail("event sink not ready");
  if (options.before_start) options.before_start(stop);
  if (stop.stop_requested()) return fail(std::string(kStartAbandoned));
  proc::Command cmd;
  // This very program, not whatever its path names by now: an update installed meanwhile has
  // put another release there.
  cmd.program = options.executable.empty() ? std::string(kOwnImage) : options.executable.string();
  cmd.args = {"--agent-worker"};
  // The worker's standard input is a pipe this process holds open as long as it keeps the worker
  // (QAV_HOST_PIPE names it): it ends when this process ends, however it ends, and the worker
  // ends with it.
  cmd.credentials = {{"QAV_WORKER_TOKEN", w.token()}, {"QAV_HOST_EVENT_URL", *sink},
                     {"QAV_HOST_PID", std::to_string(::getpid())}, {"QAV_HOST_PIPE", "0"}};
  // The path's bytes as they are: a name that is not UTF-8 still names this folder.
  cmd.env = {{"QAV_DATA_DIR", ctx->data_dir.string()}};
  // Every command the worker runs carries this mark, so that they end with it.
  std::string mark = proc::new_run_mark();
  cmd.env.push_back({std::string(kJobMarkEnv), mark});
  *w.child_mark.lock() = mark;
  cmd.in = proc::Stdio::Pipe;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Null;
  auto started = proc::spawn(cmd);
  if (!started) return fail("spawn: {}", started.error());
  proc::Child child = std::move(*started);
  if (!child.out()) {
    kill_and_reap(child);
    return fail("no stdout");
  }

  auto ready = std::make_shared<util::Channel<ReadyItem>>();
  try {
    std::thread(read_ready, std::move(child.out()), ready).detach();
  } catch (const std::system_error& e) {
    kill_and_reap(child);
    return fail("{}", e.what());
  }
  auto got = ready->recv_for(options.ready_timeout, stop);
  std::optional<Refusal> refused;
  Result<uint16_t> port = fail("");
  if (got && *got) {
    refused = parse_refusal_line(**got);
    if (!refused) port = parse_ready_line(**got);
  }
  if (!port) {
    // Not recorded, so nothing else would ever stop it.
    kill_and_reap(child);
    if (stop.stop_requested()) return fail(std::string(kStartAbandoned));
    if (!got) return fail(ready->closed() ? "channel is empty and sending half is closed" : "timed out waiting on channel");
    if (!*got) return fail(got->error());
    if (refused) {
      w.refusal.set(*refused);
      return fail("worker cannot read {}: {}", refused->file, refused->reason);
    }
    return fail(port.error());
  }

  ctx->worker_port.store(*port);
  {
    auto slot = w.child.lock();
    if (*slot) (void)slot->reset();
    *slot = std::move(child);
  }
  if (auto p = ping(*ctx, options, stop); !p) return fail("first ping: {}", p.error());
  return {};
}

void supervise_pass(const std::shared_ptr<state::Ctx>& ctx, const HostOptions& options, uint32_t& delay,
                    std::stop_token stop) {
  auto& w = ctx->worker;
  if (!enabled(*ctx)) {
    if (ctx->worker_active.exchange(false)) {
      w.busy = false;
      kill_child(*ctx);
      emit_state(*ctx, "disabled", Json::object());
    }
    delay = 1;
    return;
  }
  if (ctx->worker_active.load() && ctx->worker_port.load() != 0) {
    auto p = ping(*ctx, options, stop);
    // Supervision ends: the worker is left as it is, to whoever ends it.
    if (stop.stop_requested()) return;
    if (!p) {
      kill_child(*ctx);
      ctx->worker_active = false;
      w.busy = false;
      return;
    }
    w.fails = 0;
    delay = 1;
    w.busy = p->turn_in_flight;
    w.turns_running = p->turns_running;
    const uint32_t hang_secs = ctx->config.lock()->worker_hang_secs;
    if (hang_secs != 0 && p->turn_in_flight && p->idle_ms > uint64_t{hang_secs} * 1000) {
      audit::record(*ctx, "host", "worker.hang_kill", "agent-worker",
                    Json{{"hang_secs", hang_secs}, {"idle_ms", p->idle_ms}}, false);
      kill_child(*ctx);
      ctx->worker_active = false;
      w.busy = false;
      emit_state(*ctx, "restarting", Json{{"reason", "hang"}});
    }
    return;
  }
  // The worker read the stores as it started; what was saved meanwhile it has not heard of.
  const uint64_t asks = ctx->worker_reload_asks.load();
  auto r = ensure_spawned(ctx, options, stop);
  // A start abandoned as supervision ends is no failed start.
  if (!r && stop.stop_requested()) return;
  if (r) {
    w.fails = 0;
    delay = 1;
    ctx->worker_active = true;
    w.refusal_reported.set(std::nullopt);
    if (ctx->worker_reload_asks.load() != asks) notify_reload(ctx, options);
    Json pid = nullptr;
    if (auto slot = w.child.lock(); *slot) pid = (*slot)->pid();
    emit_state(*ctx, "running", Json{{"pid", pid}});
    audit::record(*ctx, "host", "worker.started", "agent-worker", Json::object(), true);
  } else {
    const uint32_t before = w.fails.fetch_add(1);
    delay = std::min<uint32_t>(delay * 2, 60);
    if (auto refused = w.refusal.get()) {
      report_refusal(*ctx, *refused);
      // Saved while that worker read the file: the next one may read it as saved.
      if (ctx->worker_reload_asks.load() != asks) delay = 1;
    }
    if (before == 2) {
      emit_state(*ctx, "fallback", Json{{"error", r.error()}});
      audit::record(*ctx, "host", "worker.fallback", "agent-worker", Json{{"error", r.error()}}, false);
    }
  }
}

void boot_host(const std::shared_ptr<state::Ctx>& ctx, const HostOptions& options, std::stop_token stop) {
  auto url = start_event_sink(ctx);
  if (!url) {
    audit::record(*ctx, "host", "worker.boot", "event-sink", Json{{"error", url.error()}}, false);
    return;
  }
  std::weak_ptr<state::Ctx> weak = ctx;
  ctx->set_worker_reload([weak, options] {
    if (auto c = weak.lock()) notify_reload(c, options);
  });
  // A worker that outlived an earlier supervision missed the saves made meanwhile.
  if (active(*ctx)) notify_reload(ctx, options);
  auto sleep = [&](std::chrono::milliseconds d) {
    return options.sleep ? options.sleep(stop, d) : util::sleep_for(stop, d);
  };
  // After a worker refused to start for a settings file, a save of the settings (which writes
  // the file anew) ends the wait: the next worker reads the file as saved.
  auto wait_to_retry = [&](uint32_t units) {
    if (!ctx->worker.refusal.get()) return sleep(options.delay_unit * units);
    const uint64_t asks = ctx->worker_reload_asks.load();
    for (uint32_t i = 0; i < units && ctx->worker_reload_asks.load() == asks; ++i)
      if (!sleep(options.delay_unit)) return false;
    return true;
  };
  uint32_t delay = 1;
  for (;;) {
    const bool up = ctx->worker_active.load() && ctx->worker_port.load() != 0;
    if (!(up ? sleep(options.ping_interval) : wait_to_retry(std::min<uint32_t>(delay, 60)))) break;
    supervise_pass(ctx, options, delay, stop);
    if (stop.stop_requested()) break;
  }
  ctx->set_worker_reload({});
}

void end_supervision(state::Ctx& ctx, const util::Task& supervision, bool keep_worker) {
  supervision.request_stop();
  supervision.wait();
  if (keep_worker) return;
  ctx.worker_active = false;
  ctx.worker.busy = false;
  kill_child(ctx);
}

util::Task start_supervision(const std::shared_ptr<state::Ctx>& ctx, HostOptions options) {
  return util::spawn("worker-supervise", [ctx, options = std::move(options)](std::stop_token st) {
    boot_host(ctx, options, st);
  });
}

}  // namespace worker
