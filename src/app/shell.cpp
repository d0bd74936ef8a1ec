#include "app/shell.hpp"

#include <glib.h>

namespace app {

struct Shell::Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

namespace shell_parts {

gboolean run_invoked(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void drop_invoked(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace shell_parts

Shell::Shell() : loop_(std::make_unique<Loop>()) {
  loop_->context = g_main_context_default();
  loop_->loop = g_main_loop_new(loop_->context, FALSE);
}

Shell::~Shell() { g_main_loop_unref(loop_->loop); }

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
  g_main_context_invoke_full(loop_->context, G_PRIORITY_DEFAULT, run_invoked, new std::function<void()>(std::move(fn)),
                             drop_invoked);
}

Result<int> Shell::run(const std::function<Result<void>(Shell&)>& setup) {
  for (auto& p : plugins_)
    if (p.setup)
      if (auto r = p.setup(*this); !r) return fail(r.error());
  if (auto r = setup(*this); !r) return fail(r.error());
  if (!exiting_.load()) g_main_loop_run(loop_->loop);
  if (exit_handler_) exit_handler_(code_.load());
  return code_.load();
}

void Shell::request_exit(int code) {
  if (exiting_.exchange(true)) return;
  code_.store(code);
  GMainLoop* loop = loop_->loop;
  invoke([loop] { g_main_loop_quit(loop); });
}

}  // namespace app
