#pragma once
// An event bus (each context has one): named events with a JSON payload, sent from any thread to
// every subscriber of that name and every subscriber of all names. The front ends, the worker's
// forwarder and the tests subscribe; code that may run in the worker emits through
// worker::emit_ui, which puts its events here.
//
// A subscriber takes the payload as a JSON value or as its compact JSON text: the window, which
// hands events to its page as text, subscribes for text. An event emitted as a value is written
// out once for all text subscribers; one emitted as text (as the host's sink receives it from
// the worker) goes on unchanged and is read into a value once, only when a subscriber takes
// values.
//
// A callback runs on the emitting thread, outside the bus's lock, once per event it matches.
// A subscription lasts as long as its handle. Once unsubscribe() (or the handle's destructor)
// returns, its callback runs on no other thread and is never called again, so a callback may use
// whatever its subscriber owns. A callback may emit, subscribe and unsubscribe, its own
// subscription included; two callbacks running at once must not end each other's subscription
// (each would wait for the other). A std::exception thrown by a callback is logged and the event
// goes on to the other subscribers.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace events {

using Handler = std::function<void(const std::string& name, const nlohmann::json& payload)>;
// `payload` is one JSON value as text; valid only during the call.
using TextHandler = std::function<void(const std::string& name, std::string_view payload)>;

class Bus;

// One event of a batch handed on as text (see Bus::emit_texts).
struct TextEvent {
  std::string_view name;
  std::string_view payload;
};

// The handle of one subscription; ends it when it goes away. Movable, not copyable, and not for
// use by two threads at once.
class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Ends the subscription and waits for its callback's calls on other threads to return.
  void unsubscribe();
  bool active() const { return entry_ != nullptr; }

  struct Entry;
  struct Core;

 private:
  friend class Bus;
  Subscription(std::shared_ptr<Entry> entry, std::weak_ptr<Core> core)
      : entry_(std::move(entry)), core_(std::move(core)) {}
  std::shared_ptr<Entry> entry_;
  std::weak_ptr<Core> core_;
};

class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Calls `fn` for every event named exactly `name`.
  [[nodiscard]] Subscription subscribe(std::string name, Handler fn);
  // Calls `fn` for every event.
  [[nodiscard]] Subscription subscribe_all(Handler fn);
  // As subscribe_all, with the payload as JSON text.
  [[nodiscard]] Subscription subscribe_all_text(TextHandler fn);

  // Sends {name, payload} to the matching subscribers; returns once every callback has returned.
  void emit(const std::string& name, const nlohmann::json& payload) const;
  // The same with the payload as JSON text, which the caller has checked is one JSON value.
  // Should it not read after all, subscribers that take values do not get the event.
  void emit_text(const std::string& name, std::string_view payload) const;
  // Sends the events in their order, each as emit_text would, taking the list of subscribers
  // once for them all: each subscriber gets the whole batch, in order, before the next one gets
  // any of it. For many events that arrive together (the worker's batches).
  void emit_texts(std::span<const TextEvent> events) const;

  // Whether some subscription would receive an event of this name.
  bool has_subscriber(std::string_view name) const;

 private:
  Subscription add(std::optional<std::string> name, Handler fn, TextHandler text_fn);
  std::shared_ptr<Subscription::Core> core_;
};

}  // namespace events
