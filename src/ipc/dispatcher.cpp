#include "ipc/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util/json.hpp"
#include "util/record.hpp"
#include "util/task.hpp"

namespace ipc {

namespace {

std::string invalid_args(std::string_view key, std::string_view name, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
}

template <class T>
Result<Arg> read_as(const Json& v) {
  auto r = util::json::Codec<T>::read(util::json::Node(v, nullptr));
  if (!r) return fail(std::move(r.error().message));
  return Arg(std::move(*r));
}

// Reads one payload argument of `kind` from its member (nullptr: absent). The reason of a
// failure, without the invalid-args frame.
Result<Arg> read_arg(const Command& cmd, const Param& p, const Json* member) {
  using util::json::Json;
  switch (p.kind) {
    case Kind::OptString:
    case Kind::OptBool:
    case Kind::OptCount:
    case Kind::OptStrings:
    case Kind::OptNumber:
      if (!member || member->is_null()) {
        switch (p.kind) {
          case Kind::OptString: return Arg(std::optional<std::string>());
          case Kind::OptBool: return Arg(std::optional<bool>());
          case Kind::OptCount: return Arg(std::optional<uint32_t>());
          case Kind::OptStrings: return Arg(std::optional<std::vector<std::string>>());
          default: return Arg(std::optional<double>());
        }
      }
      break;
    default:
      if (!member) return fail("command {} missing required key {}", cmd.name, p.key);
  }
  switch (p.kind) {
    case Kind::String: return read_as<std::string>(*member);
    case Kind::Bool: return read_as<bool>(*member);
    case Kind::Port: return read_as<uint16_t>(*member);
    case Kind::Count: return read_as<uint32_t>(*member);
    case Kind::Strings: return read_as<std::vector<std::string>>(*member);
    case Kind::Value: return Arg(*member);
    case Kind::OptString: return read_as<std::optional<std::string>>(*member);
    case Kind::OptBool: return read_as<std::optional<bool>>(*member);
    case Kind::OptCount: return read_as<std::optional<uint32_t>>(*member);
    case Kind::OptStrings: return read_as<std::optional<std::vector<std::string>>>(*member);
    case Kind::OptNumber: return read_as<std::optional<double>>(*member);
    case Kind::Context:
    case Kind::App: break;
  }
  return Arg();
}

// The argument moved out of `member` when it has the shape of its kind, as read_arg would read
// it (a message's pictures are tens of MB); nullopt leaves it, and any refusal, to read_arg.
std::optional<Arg> take_arg(const Param& p, Json& member) {
  const auto all_strings = [](const Json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
  };
  const auto strings_of = [](Json& v) {
    std::vector<std::string> out;
    out.reserve(v.size());
    for (auto& e : v) out.push_back(std::move(e.get_ref<std::string&>()));
    return out;
  };
  switch (p.kind) {
    case Kind::String:
      if (member.is_string()) return Arg(std::move(member.get_ref<std::string&>()));
      break;
    case Kind::OptString:
      if (member.is_string()) return Arg(std::optional<std::string>(std::move(member.get_ref<std::string&>())));
      break;
    case Kind::Strings:
      if (all_strings(member)) return Arg(strings_of(member));
      break;
    case Kind::OptStrings:
      if (all_strings(member)) return Arg(std::optional<std::vector<std::string>>(strings_of(member)));
      break;
    case Kind::Value: return Arg(std::move(member));
    default: break;
  }
  return std::nullopt;
}

}  // namespace

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Result<std::vector<Arg>> extract(const Command& cmd, Payload payload, bool have_ctx) {
  std::vector<Arg> args(cmd.count);
  size_t i = 0;
  for (const auto& p : cmd.params()) {
    Arg& slot = args[i++];
    if (p.kind == Kind::Context) {
      if (!have_ctx) return fail("state not managed for field `state` on command `{}`", cmd.name);
      continue;
    }
    if (p.kind == Kind::App) continue;
    if (payload.is_bytes)
      return fail(invalid_args(
          p.key, cmd.name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", cmd.name, p.key)));
    Json* member = nullptr;
    if (payload.value.is_object()) {
      auto it = payload.value.find(p.key);
      if (it != payload.value.end()) member = &*it;
    }
    if (member && !member->is_null()) {
      if (auto taken = take_arg(p, *member)) {
        slot = std::move(*taken);
        continue;
      }
    }
    auto r = read_arg(cmd, p, member);
    if (!r) return fail(invalid_args(p.key, cmd.name, r.error()));
    slot = std::move(*r);
  }
  return args;
}

state::Ctx& Call::ctx() const {
  if (!ctx_) throw std::logic_error(fmt::format("command {} used the context without declaring it", cmd_->name));
  return *ctx_;
}

const Arg& Call::slot(std::string_view key, Kind kind) const {
  const auto params = cmd_->params();
  for (size_t i = 0; i < params.size(); ++i)
    if (params[i].key == key && !key.empty()) {
      if (params[i].kind != kind) break;
      return args_[i];
    }
  throw std::logic_error(fmt::format("command {} read argument {} that it does not declare as such", cmd_->name, key));
}

// Shared by the dispatcher, its IPC thread and its tasks, so that a task that outlives the
// dispatcher still finds what it uses.
struct Dispatcher::Core {
  std::shared_ptr<state::Ctx> ctx;
  std::shared_ptr<App> app;
  std::array<Body, kCommandCount> bodies;

  struct Job {
    const Command* cmd;
    Payload payload;
    Reply reply;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  bool closing = false;
  std::stop_source stop;  // fires at shutdown; bodies see it through Call::stop()
  std::list<util::Task> tasks;

  size_t index_of(const Command* cmd) const { return static_cast<size_t>(cmd - commands().data()); }

  // Extracts, runs the body and answers; never throws.
  void run(Job& job) {
    Answer a;
    try {
      auto args = extract(*job.cmd, std::move(job.payload), ctx != nullptr);
      if (!args) {
        a = Answer::failure(std::move(args.error()));
      } else if (const Body& body = bodies[index_of(job.cmd)]; !body) {
        a = Answer::failure(fmt::format("command {} is not available in this build", job.cmd->name));
      } else {
        Call call(*job.cmd, ctx, *app, std::move(*args), stop.get_token());
        a = body(call);
      }
    } catch (const std::exception& e) {
      a = Answer::failure(fmt::format("command {} failed: {}", job.cmd->name, e.what()));
    }
    job.reply(std::move(a));
  }

  void serve_sync(std::stop_token st) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closing || !queue.empty(); });
        if (closing) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      if (st.stop_requested()) return;
      run(job);
    }
  }
};

Dispatcher::Dispatcher(std::shared_ptr<state::Ctx> ctx, std::shared_ptr<App> app) : core_(std::make_shared<Core>()) {
  core_->ctx = std::move(ctx);
  core_->app = app ? std::move(app) : std::make_shared<HeadlessApp>();
  std::lock_guard lock(core_->mu);
  core_->tasks.push_back(util::spawn("ipc", [core = core_](std::stop_token st) { core->serve_sync(st); }));
}

Dispatcher::~Dispatcher() {
  std::list<util::Task> tasks;
  std::deque<Core::Job> dropped;
  {
    std::lock_guard lock(core_->mu);
    core_->closing = true;
    tasks.swap(core_->tasks);
    dropped.swap(core_->queue);
  }
  core_->cv.notify_all();
  core_->stop.request_stop();
  // Bodies watch the stop token; one that does not is left to finish on its own (it holds the
  // core, not the dispatcher).
  util::Deadline deadline(std::chrono::seconds(3));
  for (auto& t : tasks) {
    t.request_stop();
    t.wait_until(deadline);
  }
}

bool Dispatcher::set_body(std::string_view name, Body body) {
  const Command* cmd = find_command(name);
  if (!cmd) return false;
  core_->bodies[core_->index_of(cmd)] = std::move(body);
  return true;
}

bool Dispatcher::has_body(std::string_view name) const {
  const Command* cmd = find_command(name);
  return cmd && core_->bodies[core_->index_of(cmd)];
}

const std::shared_ptr<state::Ctx>& Dispatcher::ctx() const { return core_->ctx; }

bool Dispatcher::dispatch(std::string_view name, Payload payload, Reply reply) {
  const Command* cmd = find_command(name);
  if (!cmd) return false;
  Core::Job job{cmd, std::move(payload), std::move(reply)};
  std::unique_lock lock(core_->mu);
  if (core_->closing) return true;  // shutting down: dropped without an answer
  if (cmd->mode == Mode::Sync && !cmd->waits) {
    core_->queue.push_back(std::move(job));
    lock.unlock();
    core_->cv.notify_one();
    return true;
  }
  std::erase_if(core_->tasks, [](const util::Task& t) { return t.done(); });
  auto shared = std::make_shared<Core::Job>(std::move(job));
  try {
    core_->tasks.push_back(
        util::spawn(fmt::format("ipc:{}", cmd->name), [core = core_, shared]() { core->run(*shared); }));
  } catch (const std::system_error& e) {
    lock.unlock();
    shared->reply(Answer::failure(fmt::format("command {} failed: {}", cmd->name, e.what())));
  }
  return true;
}

void Dispatcher::invoke(std::string_view name, Payload payload, Reply reply) {
  // The reply moves into the dispatcher only for known names, so it is still ours otherwise.
  if (!find_command(name)) {
    reply(Answer::failure(not_found_text(name)));
    return;
  }
  dispatch(name, std::move(payload), std::move(reply));
}

Answer Dispatcher::call(std::string_view name, Payload payload) {
  std::promise<Answer> done;
  auto answer = done.get_future();
  // The reply owns the promise: an invocation dropped unanswered breaks it.
  invoke(name, std::move(payload), [done = std::move(done)](Answer a) mutable { done.set_value(std::move(a)); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Answer::failure(fmt::format("command {} was dropped: the dispatcher is shutting down", name));
  }
}

Answer Dispatcher::call(std::string_view name, std::string_view payload_json) {
  auto v = util::json::parse(payload_json);
  if (!v) return Answer::failure(std::move(v.error()));
  return call(name, Payload::json(std::move(*v)));
}

}  // namespace ipc
