#include "events/bus.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/log.hpp"

namespace events {

struct Subscription::Entry {
  std::optional<std::string> name;  // none: every event
  Handler fn;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::vector<std::thread::id> running;  // threads inside fn now
};

struct Subscription::Core {
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Entry>> entries;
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
    std::erase(core->entries, entry_);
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

Subscription Bus::add(std::optional<std::string> name, Handler fn) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->fn = std::move(fn);
  {
    std::lock_guard lock(core_->mu);
    core_->entries.push_back(entry);
  }
  return Subscription(std::move(entry), core_);
}

Subscription Bus::subscribe(std::string name, Handler fn) { return add(std::move(name), std::move(fn)); }

Subscription Bus::subscribe_all(Handler fn) { return add(std::nullopt, std::move(fn)); }

void Bus::emit(const std::string& name, const nlohmann::json& payload) const {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard lock(core_->mu);
    for (const auto& e : core_->entries)
      if (matches(*e, name)) targets.push_back(e);
  }
  for (const auto& e : targets) {
    if (!enter(*e)) continue;
    struct Leave {
      Entry& e;
      ~Leave() { leave(e); }
    } guard{*e};
    try {
      e->fn(name, payload);
    } catch (const std::exception& ex) {
      // One failing subscriber must not keep the event from the others.
      util::log("event handler for \"{}\" failed: {}", name, ex.what());
    }
  }
}

bool Bus::has_subscriber(std::string_view name) const {
  std::lock_guard lock(core_->mu);
  return std::any_of(core_->entries.begin(), core_->entries.end(),
                     [&](const std::shared_ptr<Entry>& e) { return matches(*e, name); });
}

}  // namespace events
