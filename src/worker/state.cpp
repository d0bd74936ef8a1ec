#include "worker/state.hpp"

#include <fmt/format.h>

#include "net/http_server.hpp"
#include "util/ids.hpp"

namespace worker {

std::string new_token() {
  std::string out;
  for (unsigned char b : util::random_bytes(32)) out += fmt::format("{:x}", b);
  return out;
}

State::State() = default;
State::~State() = default;

const std::string& State::token() {
  if (const auto* t = token_.get()) return *t;
  token_.set(new_token());
  return *token_.get();
}

void State::turn_started(SteadyTime now) {
  auto t = turns.lock();
  t->running += 1;
  t->since = now;
}

void State::turn_ended() {
  auto t = turns.lock();
  if (t->running > 0) t->running -= 1;
  if (t->running == 0) t->since.reset();
}

bool State::turn_in_flight() { return turns.lock()->running > 0; }

uint64_t State::idle_ms(SteadyTime now) {
  std::optional<SteadyTime> from = last_emit.get();
  // A quiet turn counts from its start, not from an event before it.
  if (auto since = turns.lock()->since; since && (!from || *since > *from)) from = since;
  if (!from) return kIdleUnknown;
  if (now <= *from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *from).count());
}

}  // namespace worker
