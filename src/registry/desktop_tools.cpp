#include "registry/desktop_tools.hpp"

#include <memory>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "registry/dispatch.hpp"
#include "registry/params.hpp"
#include "util/channel.hpp"
#include "util/task.hpp"

namespace registry {

namespace {

using Json = nlohmann::json;

struct TaskFailed {
  std::string what;
};
struct Stopped {};

template <class T>
using Done = std::variant<T, TaskFailed>;

// Puts `job` on the blocking pool; its outcome arrives on the returned channel, which closes
// when the job ends or is dropped unrun. The job is never stopped.
template <class T, class F>
std::variant<std::shared_ptr<util::Channel<Done<T>>>, TaskFailed> post(F job) {
  auto ch = std::make_shared<util::Channel<Done<T>>>();
  auto closer = std::shared_ptr<void>(nullptr, [ch](void*) { ch->close(); });
  try {
    util::Pool::global().post([ch, closer, job = std::move(job)]() mutable {
      try {
        ch->send(job());
      } catch (const std::exception& e) {
        ch->send(TaskFailed{e.what()});
      } catch (...) {
        ch->send(TaskFailed{"unknown exception"});
      }
    });
  } catch (const std::exception& e) {
    return TaskFailed{e.what()};
  }
  return ch;
}

// Waits for a posted job unless `stop` comes first; then its result is dropped.
template <class T>
std::variant<T, TaskFailed, Stopped> await(std::variant<std::shared_ptr<util::Channel<Done<T>>>, TaskFailed> posted,
                                          std::stop_token stop) {
  if (auto* f = std::get_if<TaskFailed>(&posted)) return std::move(*f);
  if (stop.stop_requested()) return Stopped{};  // a call stopped already is cancelled, however fast the job
  auto& ch = std::get<0>(posted);
  auto got = ch->recv(stop);
  if (got) {
    if (auto* v = std::get_if<T>(&*got)) return std::move(*v);
    return std::get<TaskFailed>(std::move(*got));
  }
  if (stop.stop_requested()) return Stopped{};
  return TaskFailed{"the task ended without a result"};
}

// Mouse and keyboard: the job waits for its input turn, taken now, before it touches the desktop.
Result<Json> input_tool(const Json& params, std::stop_token stop, const char* task_failed,
                        Result<Json> (*task)(const std::string&, const Json&)) {
  const std::string* action = params::text(params, "action");
  if (action == nullptr) return fail("Missing parameter: action");
  // Turns enter the pool's queue in the order they were taken, so a job that waits for its
  // turn never holds a pool thread that an earlier turn's job still needs.
  static std::mutex order_mu;
  std::unique_lock order(order_mu);
  auto turn = std::make_shared<desktop_ctl::InputTurn>(desktop_ctl::InputTurn::take());
  auto posted = post<Result<Json>>([turn, action = *action, params, task]() mutable {
    turn->wait();
    auto out = task(action, params);
    turn.reset();
    return out;
  });
  order.unlock();
  auto end = await<Result<Json>>(std::move(posted), stop);
  if (auto* r = std::get_if<Result<Json>>(&end)) return std::move(*r);
  if (auto* f = std::get_if<TaskFailed>(&end)) return fail(fmt::format(fmt::runtime(task_failed), f->what));
  return fail(std::string(kCallCancelled));
}

}  // namespace

Result<std::string> screen_task(const std::filesystem::path& image_dir, size_t display,
                                std::optional<desktop_ctl::Rect> region) {
  return desktop_ctl::screenshot(image_dir, display, region);
}

Result<Json> mouse_task(const std::string& action, const Json& params) { return desktop_ctl::mouse(action, params); }

Result<Json> keyboard_task(const std::string& action, const Json& params) {
  return desktop_ctl::keyboard(action, params);
}

Result<Json> screen_tool(bool enabled, const Json& params, const std::filesystem::path& image_dir,
                         std::stop_token stop) {
  if (!enabled) return fail(std::string(kScreenOff));
  const size_t display = params::count(params, "display").value_or(0);
  std::optional<desktop_ctl::Rect> region;
  auto x = params::count(params, "x"), y = params::count(params, "y");
  auto w = params::count(params, "width"), h = params::count(params, "height");
  if (x && y && w && h)
    region = desktop_ctl::Rect{static_cast<uint32_t>(*x), static_cast<uint32_t>(*y), static_cast<uint32_t>(*w),
                               static_cast<uint32_t>(*h)};
  auto end = await<Result<std::string>>(
      post<Result<std::string>>([image_dir, display, region] { return screen_task(image_dir, display, region); }), stop);
  if (auto* r = std::get_if<Result<std::string>>(&end)) {
    if (!*r) return fail(std::move(r->error()));
    return Json{{"path", **r},
                {"image", **r},
                {"note", "Screenshot captured and shown to the user. Call view_image with this path to see it yourself."}};
  }
  if (auto* f = std::get_if<TaskFailed>(&end)) return fail("截屏任务失败: {}", f->what);
  return fail(std::string(kCallCancelled));
}

Result<Json> mouse_tool(bool enabled, const Json& params, std::stop_token stop) {
  if (!enabled) return fail(std::string(kMouseOff));
  return input_tool(params, stop, "鼠标任务失败: {}", mouse_task);
}

Result<Json> keyboard_tool(bool enabled, const Json& params, std::stop_token stop) {
  if (!enabled) return fail(std::string(kKeyboardOff));
  return input_tool(params, stop, "键盘任务失败: {}", keyboard_task);
}

}  // namespace registry
