#include "worker/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "net/http_server.hpp"
#include "util/ids.hpp"

namespace worker {

std::string new_token() {
  std::string out;
  for (unsigned char b : util::random_bytes(32)) out += fmt::format("{:x}", b);
  return out;
}

namespace {

// The event's name as a JSON string; names are plain kebab-case words, others are escaped.
void append_name(std::string& out, std::string_view name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += util::json::dump(nlohmann::json(std::string(name)));
    return;
  }
  out += '"';
  out += name;
  out += '"';
}

constexpr std::string_view kNameKey = "{\"name\":";
constexpr std::string_view kPayloadKey = ",\"payload\":";

// The event of one message as written by send().
Event event_of(std::string_view m) {
  Event ev;
  m.remove_prefix(kNameKey.size());
  size_t end = 1;
  bool escaped = false;
  while (end < m.size() && m[end] != '"') {
    if (m[end] == '\\') {
      escaped = true;
      ++end;
    }
    ++end;
  }
  const std::string_view name = m.substr(0, end + 1);
  if (!escaped) {
    ev.name = std::string(name.substr(1, name.size() - 2));
  } else if (auto v = util::json::parse_limited(name, 1); v && v->is_string()) {
    ev.name = v->get<std::string>();
  }
  m.remove_prefix(name.size() + kPayloadKey.size());
  ev.payload = std::string(m.substr(0, m.size() - 1));
  return ev;
}

}  // namespace

EventQueue::EventQueue() = default;
EventQueue::~EventQueue() = default;

bool EventQueue::send(std::string_view name, std::string_view payload) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  const size_t size = kNameKey.size() + name.size() + 2 + kPayloadKey.size() + payload.size() + 1;
  if (chunks_.empty() || (!chunks_.back().ends.empty() && chunks_.back().text.size() + 1 + size + 1 > kBatchBytes)) {
    Chunk c;
    c.text = std::move(spare_);
    spare_ = std::string();
    c.text.clear();
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  c.text += c.ends.empty() ? '[' : ',';
  c.text += kNameKey;
  append_name(c.text, name);
  c.text += kPayloadKey;
  c.text += payload;
  c.text += '}';
  c.ends.push_back(static_cast<uint32_t>(c.text.size()));
  const bool wake = waiting_;
  lock.unlock();
  if (wake) cv_.notify_one();
  return true;
}

size_t EventQueue::take(std::string& body, std::stop_token stop) {
  std::unique_lock lock(mu_);
  waiting_ = true;
  cv_.wait(lock, stop, [&] { return closed_ || !chunks_.empty(); });
  waiting_ = false;
  if (chunks_.empty()) return 0;
  Chunk c = std::move(chunks_.front());
  chunks_.pop_front();
  // The last body's room serves the next chunk, unless it grew for one large event.
  if (body.capacity() <= 2 * kBatchBytes && body.capacity() > spare_.capacity()) spare_ = std::move(body);
  lock.unlock();
  body = std::move(c.text);
  const size_t count = c.ends.size();
  if (count == 1) body.erase(0, 1);
  else body += ']';
  return count;
}

std::optional<Event> EventQueue::try_recv() {
  std::lock_guard lock(mu_);
  if (chunks_.empty()) return std::nullopt;
  Chunk& c = chunks_.front();
  const size_t end = c.ends.front();
  Event ev = event_of(std::string_view(c.text).substr(1, end - 1));
  // Drops the message and the comma after it; the chunk keeps its "[".
  const size_t cut = std::min(end, c.text.size() - 1);
  c.text.erase(1, cut);
  c.ends.erase(c.ends.begin());
  for (auto& e : c.ends) e -= static_cast<uint32_t>(cut);
  if (c.ends.empty()) chunks_.pop_front();
  return ev;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : chunks_) n += c.ends.size();
  return n;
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

uint32_t State::turns_in_flight() { return turns.lock()->running; }

uint64_t State::idle_ms(SteadyTime now) {
  if (tools_running.load() > 0) return 0;
  std::optional<SteadyTime> from = last_emit.get();
  // A quiet turn counts from its start, not from an event before it.
  if (auto since = turns.lock()->since; since && (!from || *since > *from)) from = since;
  if (!from) return kIdleUnknown;
  if (now <= *from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *from).count());
}

}  // namespace worker
