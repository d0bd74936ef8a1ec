#pragma once
// The command dispatcher of the main window: takes an invocation (a command name, a payload and
// a reply), finds the command in the table (table.hpp), reads its arguments from the payload by
// their keys and kinds, runs its body and sends one answer through the reply. It needs no GUI:
// the window's bridge, the headless driver (call()) and the tests all go through here.
//
// Threads: synchronous commands run one at a time, in delivery order, on the dispatcher's own
// IPC thread (never on the window's thread, so a slow body never freezes the window); each
// asynchronous command, and each synchronous one that waits on the user or on other programs
// (Command::waits), runs on a thread of its own, concurrently with everything else. Bodies
// that touch windows or dialogs hand that work to App::on_ui. dispatch(), invoke() and call()
// may be used from any thread; bodies are registered before the first invocation.
//
// Failures reach the reply as a JSON string: "Command {} not found" for an unknown name (from
// invoke()), "invalid args `{key}` for command `{name}`: {reason}" when an argument cannot be
// read, the not-managed text when the command needs the context and there is none, and the
// body's own error text. A command whose body is not registered fails with "command {} is not
// available in this build".
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/table.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace ipc {

using Json = nlohmann::json;

// One answer: success with a JSON body, or failure with a JSON value (here always a string).
struct Answer {
  bool ok = true;
  Json value;
  // When not empty: the answer's JSON text as sent, which keeps a record's member order (`value`
  // holds the same value with its keys sorted).
  std::string text;

  static Answer success(Json v) { return {true, std::move(v)}; }
  static Answer failure(std::string message) { return {false, Json(std::move(message))}; }
  // The failure's text; empty on success.
  std::string error() const { return !ok && value.is_string() ? value.get<std::string>() : std::string(); }
};

// Answers from what bodies return.
inline Answer answer(Json v) { return Answer::success(std::move(v)); }
inline Answer answer(Result<Json> r) {
  return r ? Answer::success(std::move(*r)) : Answer::failure(std::move(r.error()));
}
// A record whose members go out in their declared order.
inline Answer answer_ordered(const nlohmann::ordered_json& v) {
  std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Json value = Json::parse(text, nullptr, false);
  return {true, std::move(value), std::move(text)};
}
inline Answer answer(Result<void> r) { return r ? Answer::success(nullptr) : Answer::failure(std::move(r.error())); }
inline Answer answer(Result<std::string> r) {
  return r ? Answer::success(std::move(*r)) : Answer::failure(std::move(r.error()));
}
inline Answer answer(Result<std::optional<std::string>> r) {
  if (!r) return Answer::failure(std::move(r.error()));
  return Answer::success(*r ? Json(std::move(**r)) : Json(nullptr));
}

// What the page sent along with the name: a JSON value (an object of arguments; anything else
// holds no member) or raw bytes, which no command reads.
struct Payload {
  bool is_bytes = false;
  Json value = Json::object();
  std::string bytes;

  static Payload json(Json v) { return {false, std::move(v), {}}; }
  static Payload raw(std::string b) { return {true, Json::object(), std::move(b)}; }
};

// The application handle of the commands that take one: what a body may ask of the running
// application. Any thread.
class App {
 public:
  virtual ~App() = default;
  // Runs `fn` on the window's thread and returns at once (window and dialog work).
  virtual void on_ui(std::function<void()> fn) = 0;
  // Ends the application's main loop with `code`.
  virtual void exit(int code) = 0;
};

// An application without a window: window work runs at once on the calling thread and exit
// only records its code. The default of dispatchers built without one.
class HeadlessApp : public App {
 public:
  void on_ui(std::function<void()> fn) override { fn(); }
  void exit(int code) override { exit_code = code; }
  std::atomic<int> exit_code{-1};
};

// One argument as read from the payload, in the slot of its parameter.
using Arg = std::variant<std::monostate, std::string, bool, uint16_t, uint32_t, std::vector<std::string>, Json,
                         std::optional<std::string>, std::optional<bool>, std::optional<uint32_t>,
                         std::optional<std::vector<std::string>>, std::optional<double>>;

// Reads the parameters of `cmd` in order from `payload`; the first one that fails ends the
// reading with the whole failure text. `have_ctx` says whether the context is managed. The
// arguments are moved out of the payload, not copied (a message's pictures are tens of MB).
Result<std::vector<Arg>> extract(const Command& cmd, Payload payload, bool have_ctx);

// What a body gets: the command, the context and application handle, its arguments by key, and
// a stop token that fires when the dispatcher shuts down. Reading a key the command does not
// declare, or as another kind, is a programming error: it throws std::logic_error, which the
// dispatcher turns into a failure.
class Call {
 public:
  Call(const Command& cmd, std::shared_ptr<state::Ctx> ctx, App& app, std::vector<Arg> args, std::stop_token stop)
      : cmd_(&cmd), ctx_(std::move(ctx)), app_(&app), args_(std::move(args)), stop_(std::move(stop)) {}

  const Command& command() const { return *cmd_; }
  std::string_view name() const { return cmd_->name; }
  // The shared context; present whenever the command declares it.
  state::Ctx& ctx() const;
  // The shared context as the dispatcher holds it (null when not managed), for bodies that keep
  // it beyond the call or use it without declaring it.
  const std::shared_ptr<state::Ctx>& ctx_ptr() const { return ctx_; }
  App& app() const { return *app_; }
  std::stop_token stop() const { return stop_; }

  const std::string& str(std::string_view key) const { return get<std::string>(key, Kind::String); }
  bool boolean(std::string_view key) const { return get<bool>(key, Kind::Bool); }
  uint16_t port(std::string_view key) const { return get<uint16_t>(key, Kind::Port); }
  uint32_t count(std::string_view key) const { return get<uint32_t>(key, Kind::Count); }
  const std::vector<std::string>& strings(std::string_view key) const {
    return get<std::vector<std::string>>(key, Kind::Strings);
  }
  const Json& value(std::string_view key) const { return get<Json>(key, Kind::Value); }
  const std::optional<std::string>& opt_str(std::string_view key) const {
    return get<std::optional<std::string>>(key, Kind::OptString);
  }
  std::optional<bool> opt_bool(std::string_view key) const { return get<std::optional<bool>>(key, Kind::OptBool); }
  std::optional<uint32_t> opt_count(std::string_view key) const {
    return get<std::optional<uint32_t>>(key, Kind::OptCount);
  }
  const std::optional<std::vector<std::string>>& opt_strings(std::string_view key) const {
    return get<std::optional<std::vector<std::string>>>(key, Kind::OptStrings);
  }
  std::optional<double> opt_number(std::string_view key) const {
    return get<std::optional<double>>(key, Kind::OptNumber);
  }

 private:
  const Arg& slot(std::string_view key, Kind kind) const;
  template <class T>
  const T& get(std::string_view key, Kind kind) const {
    return std::get<T>(slot(key, kind));
  }

  const Command* cmd_;
  std::shared_ptr<state::Ctx> ctx_;
  App* app_;
  std::vector<Arg> args_;
  std::stop_token stop_;
};

using Body = std::function<Answer(Call&)>;
using Reply = std::move_only_function<void(Answer)>;

class Dispatcher {
 public:
  // `ctx` null: the context is not managed (commands that need it fail). `app` null: a
  // HeadlessApp.
  explicit Dispatcher(std::shared_ptr<state::Ctx> ctx, std::shared_ptr<App> app = nullptr);
  // Stops taking invocations, asks running bodies to stop and waits a short while for them;
  // invocations still queued are dropped without an answer.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the body of the command `name`; false when the table has no such command.
  bool set_body(std::string_view name, Body body);
  bool has_body(std::string_view name) const;

  // Takes one invocation. An unknown name: the invocation is dropped (the reply is never called)
  // and the result is false. A known one: the command is queued on the IPC thread or started as
  // a task, and the reply is called once, later, on that thread; the result is true.
  bool dispatch(std::string_view name, Payload payload, Reply reply);

  // dispatch(), and for an unknown name the failure "Command {} not found" at once.
  void invoke(std::string_view name, Payload payload, Reply reply);

  // The headless driver: invoke() and wait for the answer. The text form parses `payload` as
  // JSON first (text that is not JSON fails with the parser's message).
  Answer call(std::string_view name, Payload payload);
  Answer call(std::string_view name, std::string_view payload_json);

  const std::shared_ptr<state::Ctx>& ctx() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The text of the failure for an unknown command name.
std::string not_found_text(std::string_view name);

}  // namespace ipc
