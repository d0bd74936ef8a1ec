// The event bus: routing by name, and subscriptions that come and go while events are emitted
// from several threads, with every subscriber owned by the test (no process-wide state).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/bus.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "worker/bridge.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// What one subscriber saw, by event name.
struct Seen {
  std::mutex mu;
  std::map<std::string, std::vector<json>> by_name;
  events::Handler handler() {
    return [this](const std::string& n, const json& p) {
      std::lock_guard lock(mu);
      by_name[n].push_back(p);
    };
  }
  size_t count(const std::string& n) {
    std::lock_guard lock(mu);
    return by_name[n].size();
  }
};

}  // namespace

TEST(EventBus, RoutesByNameAndToSubscribersOfAll) {
  events::Bus bus;
  Seen a, b, all;
  EXPECT_FALSE(bus.has_subscriber("a"));
  auto sa = bus.subscribe("a", a.handler());
  auto sb = bus.subscribe("b", b.handler());
  EXPECT_TRUE(bus.has_subscriber("a"));
  EXPECT_FALSE(bus.has_subscriber("c"));
  auto sall = bus.subscribe_all(all.handler());
  EXPECT_TRUE(bus.has_subscriber("c"));

  bus.emit("a", json{{"n", 1}});
  bus.emit("b", json{{"n", 2}});
  bus.emit("c", json{{"n", 3}});
  EXPECT_EQ(a.by_name["a"], (std::vector<json>{json{{"n", 1}}}));
  EXPECT_EQ(a.by_name.size(), 1u);
  EXPECT_EQ(b.by_name["b"], (std::vector<json>{json{{"n", 2}}}));
  EXPECT_EQ(all.by_name.size(), 3u);

  sall.unsubscribe();
  EXPECT_FALSE(sall.active());
  EXPECT_FALSE(bus.has_subscriber("c"));
  bus.emit("c", json::object());
  EXPECT_EQ(all.count("c"), 1u);

  // A moved handle keeps the subscription; the moved-from one ends nothing.
  events::Subscription kept = std::move(sa);
  sa.unsubscribe();
  bus.emit("a", json::object());
  EXPECT_EQ(a.count("a"), 2u);
}

TEST(EventBus, CallbacksMayChangeSubscriptionsWhileAnEventIsOnItsWay) {
  events::Bus bus;
  std::vector<std::string> order;
  events::Subscription first, second, late;
  first = bus.subscribe_all([&](const std::string& n, const json&) {
    order.push_back("first:" + n);
    first.unsubscribe();   // its own subscription, from inside its callback
    second.unsubscribe();  // a later one: this event no longer reaches it
    late = bus.subscribe_all([&](const std::string& n2, const json&) { order.push_back("late:" + n2); });
  });
  second = bus.subscribe_all([&](const std::string& n, const json&) { order.push_back("second:" + n); });
  bus.emit("x", json::object());
  bus.emit("y", json::object());
  // A subscription made during an emission sees the events after it.
  EXPECT_EQ(order, (std::vector<std::string>{"first:x", "late:y"}));

  // Emitting from a callback delivers the inner event at once.
  std::vector<std::string> nested;
  auto outer = bus.subscribe("outer", [&](const std::string&, const json&) {
    nested.push_back("outer");
    bus.emit("inner", json::object());
  });
  auto inner = bus.subscribe("inner", [&](const std::string&, const json&) { nested.push_back("inner"); });
  bus.emit("outer", json::object());
  EXPECT_EQ(nested, (std::vector<std::string>{"outer", "inner"}));
}

TEST(EventBus, AFailingSubscriberDoesNotKeepTheEventFromTheOthers) {
  events::Bus bus;
  Seen after;
  auto bad = bus.subscribe_all([](const std::string&, const json&) { throw std::runtime_error("broken front end"); });
  auto good = bus.subscribe_all(after.handler());
  testing::internal::CaptureStderr();
  bus.emit("e", json::object());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(after.count("e"), 1u);
  EXPECT_NE(err.find("broken front end"), std::string::npos);
}

TEST(EventBus, SubscribersTakeValuesOrText) {
  events::Bus bus;
  Seen values;
  std::vector<std::pair<std::string, std::string>> texts;
  auto v = bus.subscribe_all(values.handler());
  auto t = bus.subscribe_all_text([&](const std::string& n, std::string_view p) { texts.emplace_back(n, std::string(p)); });
  // A value goes to text subscribers written out compactly; text goes to them as it came and
  // to value subscribers read.
  bus.emit("a", json{{"b", {1, "x"}}, {"a", nullptr}});
  bus.emit_text("b", R"({"k": [1, 2.5, "\u00e9"]})");
  EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{{"a", R"({"a":null,"b":[1,"x"]})"},
                                                                     {"b", R"({"k": [1, 2.5, "\u00e9"]})"}}));
  EXPECT_EQ(values.by_name["a"], (std::vector<json>{json{{"b", {1, "x"}}, {"a", nullptr}}}));
  EXPECT_EQ(values.by_name["b"], (std::vector<json>{json{{"k", {1, 2.5, "é"}}}}));
  // Text that does not read after all still reaches text subscribers, and only them.
  testing::internal::CaptureStderr();
  bus.emit_text("c", "[1,");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(values.count("c"), 0u);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts.back().second, "[1,");
  t.unsubscribe();
  bus.emit("d", json(1));
  EXPECT_EQ(texts.size(), 3u);
  EXPECT_EQ(values.count("d"), 1u);
}

TEST(EventBus, ABatchGoesToEachSubscriberInOrder) {
  events::Bus bus;
  Seen values;
  std::vector<std::string> texts;
  auto v = bus.subscribe("x", values.handler());
  auto t = bus.subscribe_all_text([&](const std::string& n, std::string_view p) { texts.push_back(n + "=" + std::string(p)); });
  // The third subscriber ends its own subscription at its second event: it gets nothing more.
  std::vector<std::string> quitter_saw;
  events::Subscription q;
  q = bus.subscribe_all_text([&](const std::string& n, std::string_view) {
    quitter_saw.push_back(n);
    if (quitter_saw.size() == 2) q.unsubscribe();
  });
  const std::vector<events::TextEvent> batch = {
      {"x", "1"}, {"y", R"({"a": 2})"}, {"x", "[1,"}, {"x", R"("three")"}, {"z", "null"}};
  testing::internal::CaptureStderr();
  bus.emit_texts(batch);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(texts, (std::vector<std::string>{"x=1", R"(y={"a": 2})", "x=[1,", R"(x="three")", "z=null"}));
  // Values are read for the subscriber of "x" only; one that does not read is left out.
  EXPECT_EQ(values.by_name["x"], (std::vector<json>{json(1), json("three")}));
  EXPECT_EQ(values.by_name.count("y"), 0u);
  EXPECT_EQ(quitter_saw, (std::vector<std::string>{"x", "y"}));
  bus.emit_texts({});
  EXPECT_EQ(texts.size(), 5u);
}

TEST(EventBus, UnsubscribeWaitsForACallRunningOnAnotherThread) {
  events::Bus bus;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> returned{false};
  auto sub = bus.subscribe("slow", [&](const std::string&, const json&) {
    entered.set_value();
    released.wait();
    EXPECT_FALSE(returned.load());  // the subscriber's state is still alive
  });
  std::thread emitter([&] { bus.emit("slow", json::object()); });
  entered.get_future().wait();
  std::thread ender([&] {
    sub.unsubscribe();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  release.set_value();
  ender.join();
  emitter.join();
  EXPECT_TRUE(returned.load());
}

TEST(EventBus, ManySubscribersComeAndGoWhileSeveralThreadsEmit) {
  events::Bus bus;
  constexpr int kEmitters = 4, kEvents = 300, kChurners = 4, kRounds = 150;
  Seen steady;
  auto steady_sub = bus.subscribe("tick", steady.handler());
  std::atomic<bool> use_after_end{false};
  std::atomic<uint64_t> churn_calls{0};

  std::vector<std::thread> threads;
  for (int e = 0; e < kEmitters; ++e)
    threads.emplace_back([&, e] {
      for (int i = 0; i < kEvents; ++i) bus.emit("tick", json{{"from", e}, {"i", i}});
    });
  for (int c = 0; c < kChurners; ++c)
    threads.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        // Each short-lived subscriber owns its state; a call after its end would find it dead.
        auto alive = std::make_shared<std::atomic<bool>>(true);
        auto sub = (r + c) % 2 == 0
                       ? bus.subscribe("tick", [alive, &use_after_end, &churn_calls](const std::string&, const json&) {
                           if (!alive->load()) use_after_end = true;
                           ++churn_calls;
                         })
                       : bus.subscribe_all([alive, &use_after_end, &churn_calls](const std::string&, const json&) {
                           if (!alive->load()) use_after_end = true;
                           ++churn_calls;
                         });
        std::this_thread::yield();
        sub.unsubscribe();
        alive->store(false);
      }
    });
  for (auto& t : threads) t.join();

  EXPECT_FALSE(use_after_end.load());
  EXPECT_EQ(steady.count("tick"), static_cast<size_t>(kEmitters * kEvents));
  // Every emitter's events reach the steady subscriber in the order it sent them.
  std::map<int, int> next;
  for (const auto& p : steady.by_name["tick"]) {
    int from = p["from"], i = p["i"];
    EXPECT_EQ(i, next[from]);
    next[from] = i + 1;
  }
  EXPECT_TRUE(bus.has_subscriber("tick"));
  steady_sub.unsubscribe();
  EXPECT_FALSE(bus.has_subscriber("tick"));
}

TEST(EventBus, ASubscriptionMayOutliveItsBus) {
  Seen seen;
  events::Subscription sub;
  {
    events::Bus bus;
    sub = bus.subscribe_all(seen.handler());
    bus.emit("e", json::object());
  }
  EXPECT_TRUE(sub.active());
  sub.unsubscribe();
  EXPECT_EQ(seen.count("e"), 1u);
}

TEST(EventBus, EachContextHasItsOwnBus) {
  qav_test::TempDir d1, d2;
  auto one = state::Ctx::load_from(d1.path());
  auto two = state::Ctx::load_from(d2.path());
  Seen s1, s2;
  auto a = one->events.subscribe_all(s1.handler());
  EXPECT_TRUE(worker::has_approver(*one));
  EXPECT_FALSE(worker::has_approver(*two));
  worker::emit_ui(*one, "tools-updated", json::object());
  EXPECT_EQ(s1.count("tools-updated"), 1u);
  auto b = two->events.subscribe(worker::kApprovalEvent, s2.handler());
  EXPECT_TRUE(worker::has_approver(*two));
  worker::emit_ui(*two, "tools-updated", json::object());
  EXPECT_EQ(s2.by_name.size(), 0u);
  EXPECT_EQ(s1.count("tools-updated"), 1u);
}
