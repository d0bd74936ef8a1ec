#include "registry/backends.hpp"

namespace registry {

void Backends::set_builtin(const std::string& handler, BuiltinHandler fn) {
  std::lock_guard lock(mu_);
  if (fn) builtins_[handler] = std::move(fn);
  else builtins_.erase(handler);
}

BuiltinHandler Backends::builtin(std::string_view handler) const {
  std::lock_guard lock(mu_);
  auto it = builtins_.find(handler);
  return it == builtins_.end() ? BuiltinHandler{} : it->second;
}

void Backends::set_interpreter(InterpreterRunner fn) {
  std::lock_guard lock(mu_);
  interpreter_ = std::move(fn);
}

InterpreterRunner Backends::interpreter() const {
  std::lock_guard lock(mu_);
  return interpreter_;
}

void Backends::set_script(ScriptRunner fn) {
  std::lock_guard lock(mu_);
  script_ = std::move(fn);
}

ScriptRunner Backends::script() const {
  std::lock_guard lock(mu_);
  return script_;
}

void Backends::set_blocking_pool(std::shared_ptr<util::Pool> pool) {
  std::lock_guard lock(mu_);
  pool_ = std::move(pool);
}

std::shared_ptr<util::Pool> Backends::blocking_pool() const {
  std::lock_guard lock(mu_);
  return pool_;
}

void Backends::set_sub_turn(SubTurnRunner fn) {
  std::lock_guard lock(mu_);
  sub_turn_ = std::move(fn);
}

SubTurnRunner Backends::sub_turn() const {
  std::lock_guard lock(mu_);
  return sub_turn_;
}

}  // namespace registry
