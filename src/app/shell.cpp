#include "app/shell.hpp"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "util/dynlib.hpp"

namespace app {

namespace shell_parts {

// GLib's main loop, for the desktop: the window's toolkit dispatches its events in it. GLib is
// opened here rather than linked, so that the windowless modes do not load it at start; the
// toolkit's own copy is the same library, hence the same default context.
struct GlibApi {
  decltype(&::g_main_context_default) context_default = nullptr;
  decltype(&::g_main_context_invoke_full) invoke_full = nullptr;
  decltype(&::g_main_context_acquire) acquire = nullptr;
  decltype(&::g_main_context_release) release = nullptr;
  decltype(&::g_main_context_iteration) iteration = nullptr;
  decltype(&::g_main_context_wakeup) wakeup = nullptr;
};

const GlibApi& glib() {
  static const GlibApi api = [] {
    GlibApi api;
    auto lib = util::open_library("libglib-2.0.so.0");
    if (lib && util::bind_symbol(*lib, api.context_default, "g_main_context_default") &&
        util::bind_symbol(*lib, api.invoke_full, "g_main_context_invoke_full") &&
        util::bind_symbol(*lib, api.acquire, "g_main_context_acquire") &&
        util::bind_symbol(*lib, api.release, "g_main_context_release") &&
        util::bind_symbol(*lib, api.iteration, "g_main_context_iteration") &&
        util::bind_symbol(*lib, api.wakeup, "g_main_context_wakeup"))
      return api;
    std::fprintf(stderr, "[QAV] %s\n", lib ? "libglib-2.0.so.0 lacks a function this program uses" : lib.error().c_str());
    std::fflush(stderr);
    std::abort();
  }();
  return api;
}

gboolean run_invoked(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void drop_invoked(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace shell_parts

// The loop of the windowless modes: a queue of functions, with GLib's rule for invoke(): a
// function runs at once on the thread that holds the loop (or on a caller that can take it
// while nobody runs it), else it waits in order for the loop's thread.
struct Shell::Loop {
  // GLib's, when the toolkit needs it.
  GMainContext* context = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::thread::id owner;
  int depth = 0;  // how many times the owner holds the loop
  bool quit = false;

  bool acquire() {  // under mu
    const auto me = std::this_thread::get_id();
    if (depth > 0 && owner != me) return false;
    owner = me;
    ++depth;
    return true;
  }
  void release() {  // under mu
    if (--depth == 0) {
      owner = std::thread::id();
      cv.notify_all();
    }
  }

  void invoke(std::function<void()> fn) {
    std::unique_lock lock(mu);
    if (!acquire()) {
      queue.push_back(std::move(fn));
      cv.notify_all();
      return;
    }
    lock.unlock();
    fn();
    lock.lock();
    release();
  }

  void run() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return acquire(); });
    // A stop() that came before the loop ran ends it at once; it is used up when the loop ends.
    while (!quit) {
      if (queue.empty()) {
        cv.wait(lock, [&] { return quit || !queue.empty(); });
        continue;
      }
      auto fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    quit = false;
    release();
  }

  void stop() {
    std::lock_guard lock(mu);
    quit = true;
    cv.notify_all();
  }
};

Shell::Shell(LoopKind kind) : loop_(std::make_unique<Loop>()) {
  if (kind != LoopKind::Toolkit) return;
  const auto& g = shell_parts::glib();
  loop_->context = g.context_default();
}

Shell::~Shell() = default;

void Shell::add_plugin(Plugin p) { plugins_.push_back(std::move(p)); }

std::vector<std::string> Shell::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.push_back(p.name);
  return names;
}

void Shell::manage(std::shared_ptr<state::Ctx> ctx) {
  std::lock_guard g(mu_);
  ctx_ = std::move(ctx);
}

std::shared_ptr<state::Ctx> Shell::managed() const {
  std::lock_guard g(mu_);
  return ctx_;
}

void Shell::invoke(std::function<void()> fn) {
  using namespace shell_parts;
  if (!loop_->context) {
    loop_->invoke(std::move(fn));
    return;
  }
  glib().invoke_full(loop_->context, G_PRIORITY_DEFAULT, run_invoked, new std::function<void()>(std::move(fn)),
                     drop_invoked);
}

Result<int> Shell::run(const std::function<Result<void>(Shell&)>& setup) {
  for (auto& p : plugins_)
    if (p.setup)
      if (auto r = p.setup(*this); !r) return fail(r.error());
  if (auto r = setup(*this); !r) return fail(r.error());
  if (!exiting_.load()) {
    if (loop_->context) {
      // The context is held for the whole run, so that calls from other threads wait for this
      // one; an exit asked for at any moment, before the first turn too, ends it.
      const auto& g = shell_parts::glib();
      // Another thread may hold it for a moment, running a call at once.
      while (!g.acquire(loop_->context)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      while (!exiting_.load()) g.iteration(loop_->context, TRUE);
      g.release(loop_->context);
    } else {
      loop_->run();
    }
  }
  if (exit_handler_) exit_handler_(code_.load());
  return code_.load();
}

void Shell::request_exit(int code) {
  if (exiting_.exchange(true)) return;
  code_.store(code);
  if (!loop_->context) {
    Loop* loop = loop_.get();
    invoke([loop] { loop->stop(); });
    return;
  }
  shell_parts::glib().wakeup(loop_->context);
}

}  // namespace app
