#include "events/bus.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/log.hpp"

namespace events {

struct Subscription::Entry {
  std::optional<std::string> name;  // none: every event
  Handler fn;                       // one of the two
  TextHandler text_fn;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> ended = false;  // set under mu; read alone between the events of a batch
  std::vector<std::thread::id> running;  // threads inside fn now
};

// The subscriptions as a list that is replaced, never changed: an emit takes the current list
// under the lock without copying it.
using EntryList = std::vector<std::shared_ptr<Subscription::Entry>>;

struct Subscription::Core {
  mutable std::mutex mu;
  std::shared_ptr<const EntryList> entries = std::make_shared<const EntryList>();

  std::shared_ptr<const EntryList> current() const {
    std::lock_guard lock(mu);
    return entries;
  }
};

namespace {

using Entry = Subscription::Entry;

bool matches(const Entry& e, std::string_view name) { return !e.name || *e.name == name; }

// Marks the calling thread as inside the entry's callback; false once the entry has ended.
bool enter(Entry& e) {
  std::lock_guard lock(e.mu);
  if (e.ended) return false;
  e.running.push_back(std::this_thread::get_id());
  return true;
}

void leave(Entry& e) {
  {
    std::lock_guard lock(e.mu);
    auto it = std::find(e.running.begin(), e.running.end(), std::this_thread::get_id());
    if (it != e.running.end()) e.running.erase(it);
  }
  e.cv.notify_all();
}

}  // namespace

Subscription::~Subscription() { unsubscribe(); }

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    unsubscribe();
    entry_ = std::move(other.entry_);
    core_ = std::move(other.core_);
  }
  return *this;
}

void Subscription::unsubscribe() {
  if (!entry_) return;
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->mu);
    auto next = std::make_shared<EntryList>(*core->entries);
    std::erase(*next, entry_);
    core->entries = std::move(next);
  }
  {
    // Calls on this thread are the caller's own frames (a callback ending its subscription):
    // waiting for them would never end.
    std::unique_lock lock(entry_->mu);
    entry_->ended = true;
    const auto self = std::this_thread::get_id();
    entry_->cv.wait(lock, [&] {
      return std::all_of(entry_->running.begin(), entry_->running.end(), [&](auto id) { return id == self; });
    });
  }
  entry_.reset();
  core_.reset();
}

Bus::Bus() : core_(std::make_shared<Subscription::Core>()) {}

Bus::~Bus() = default;

Subscription Bus::add(std::optional<std::string> name, Handler fn, TextHandler text_fn) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->fn = std::move(fn);
  entry->text_fn = std::move(text_fn);
  {
    std::lock_guard lock(core_->mu);
    auto next = std::make_shared<EntryList>(*core_->entries);
    next->push_back(entry);
    core_->entries = std::move(next);
  }
  return Subscription(std::move(entry), core_);
}

Subscription Bus::subscribe(std::string name, Handler fn) { return add(std::move(name), std::move(fn), nullptr); }

Subscription Bus::subscribe_all(Handler fn) { return add(std::nullopt, std::move(fn), nullptr); }

Subscription Bus::subscribe_all_text(TextHandler fn) { return add(std::nullopt, nullptr, std::move(fn)); }

namespace {

// Runs one subscriber's callback unless its subscription has ended.
template <class F>
void call(Entry& e, const std::string& name, F&& f) {
  if (!enter(e)) return;
  struct Leave {
    Entry& e;
    ~Leave() { leave(e); }
  } guard{e};
  try {
    f();
  } catch (const std::exception& ex) {
    // One failing subscriber must not keep the event from the others.
    util::log("event handler for \"{}\" failed: {}", name, ex.what());
  }
}

// A text payload as a value, for subscribers that take values; none (and logged) when it does
// not read.
std::optional<nlohmann::json> value_of(const std::string& name, std::string_view payload) {
  auto v = util::json::parse_limited(payload, util::json::kOutsideDepth);
  if (v) return std::move(*v);
  util::log("event \"{}\" dropped for value subscribers: {}", name, v.error());
  return std::nullopt;
}

}  // namespace

void Bus::emit(const std::string& name, const nlohmann::json& payload) const {
  const auto entries = core_->current();
  std::optional<std::string> text;  // written once, for the first subscriber that takes text
  for (const auto& e : *entries) {
    if (!matches(*e, name)) continue;
    call(*e, name, [&] {
      if (!e->text_fn) return e->fn(name, payload);
      if (!text) text = util::json::dump(payload);
      e->text_fn(name, *text);
    });
  }
}

void Bus::emit_text(const std::string& name, std::string_view payload) const {
  const auto entries = core_->current();
  std::optional<nlohmann::json> value;  // read once, for the first subscriber that takes values
  bool unreadable = false;
  for (const auto& e : *entries) {
    if (!matches(*e, name)) continue;
    if (!e->text_fn && !value) {
      if (unreadable) continue;
      if (!(value = value_of(name, payload))) {
        unreadable = true;
        continue;
      }
    }
    call(*e, name, [&] {
      if (e->text_fn) return e->text_fn(name, payload);
      e->fn(name, *value);
    });
  }
}

void Bus::emit_texts(std::span<const TextEvent> events) const {
  if (events.empty()) return;
  const auto entries = core_->current();
  // Payloads are read into values only for subscribers that take values, each at most once.
  std::vector<std::optional<nlohmann::json>> values;
  std::vector<bool> unreadable;
  std::string name;
  for (const auto& e : *entries) {
    if (!enter(*e)) continue;
    struct Leave {
      Entry& e;
      ~Leave() { leave(e); }
    } guard{*e};
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& ev = events[i];
      if (!matches(*e, ev.name)) continue;
      // A callback may have ended its own subscription: nothing more reaches it.
      if (e->ended.load(std::memory_order_acquire)) break;
      name.assign(ev.name);
      if (!e->text_fn) {
        if (values.empty()) {
          values.resize(events.size());
          unreadable.assign(events.size(), false);
        }
        if (unreadable[i]) continue;
        if (!values[i] && !(values[i] = value_of(name, ev.payload))) {
          unreadable[i] = true;
          continue;
        }
      }
      try {
        if (e->text_fn) e->text_fn(name, ev.payload);
        else e->fn(name, *values[i]);
      } catch (const std::exception& ex) {
        util::log("event handler for \"{}\" failed: {}", name, ex.what());
      }
    }
  }
}

bool Bus::has_subscriber(std::string_view name) const {
  const auto entries = core_->current();
  return std::any_of(entries->begin(), entries->end(), [&](const std::shared_ptr<Entry>& e) { return matches(*e, name); });
}

}  // namespace events
