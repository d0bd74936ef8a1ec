#include "app/shell.hpp"

#include <glib.h>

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
  decltype(&::g_main_loop_new) loop_new = nullptr;
  decltype(&::g_main_loop_run) loop_run = nullptr;
  decltype(&::g_main_loop_quit) loop_quit = nullptr;
  decltype(&::g_main_loop_unref) loop_unref = nullptr;
};

const GlibApi& glib() {
  static const GlibApi api = [] {
    GlibApi api;
    auto lib = util::open_library("libglib-2.0.so.0");
    if (lib && util::bind_symbol(*lib, api.context_default, "g_main_context_default") &&
        util::bind_symbol(*lib, api.invoke_full, "g_main_context_invoke_full") &&
        util::bind_symbol(*lib, api.loop_new, "g_main_loop_new") && util::bind_symbol(*lib, api.loop_run, "g_main_loop_run") &&
        util::bind_symbol(*lib, api.loop_quit, "g_main_loop_quit") &&
        util::bind_symbol(*lib, api.loop_unref, "g_main_loop_unref"))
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
  GMainLoop* loop = nullptr;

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
    quit = false;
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
  loop_->loop = g.loop_new(loop_->context, FALSE);
}

Shell::~Shell() {
  if (loop_->loop) shell_parts::glib().loop_unref(loop_->loop);
}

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
  if (!loop_->loop) {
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
    if (loop_->loop) {
      shell_parts::glib().loop_run(loop_->loop);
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
  if (!loop_->loop) {
    Loop* loop = loop_.get();
    invoke([loop] { loop->stop(); });
    return;
  }
  GMainLoop* loop = loop_->loop;
  invoke([loop] { shell_parts::glib().loop_quit(loop); });
}

}  // namespace app
