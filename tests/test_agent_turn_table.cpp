// The turn lock of a session and the stop flags of running turns.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/turn_table.hpp"
#include "support/process.hpp"
#include "test_support.hpp"

namespace {

auto new_table() { return std::make_shared<agent::TurnTable>(); }

template <class F>
bool turn_lock_eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

TEST(TurnLock, OneTurnPerSessionAtOnce) {
  auto table = new_table();
  constexpr int kThreads = 8;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::barrier start(kThreads);
    std::barrier claimed(kThreads);
    std::atomic<int> won{0}, refused{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto guard = agent::acquire_turn(table, "s1");
        if (guard) ++won;
        else if (guard.error() == agent::kSessionBusy) ++refused;
        claimed.arrive_and_wait();  // the winner holds its guard until everyone has tried
      });
    }
    threads.clear();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
    EXPECT_FALSE(table->busy("s1"));
  }
}

TEST(TurnLock, ReleasedOnEveryExit) {
  auto table = new_table();
  {
    auto first = agent::acquire_turn(table, "s1");
    ASSERT_TRUE(first);
    EXPECT_TRUE(table->busy("s1"));
    EXPECT_EQ(agent::acquire_turn(table, "s1").error(), agent::kSessionBusy);
    // Another session is not held up.
    EXPECT_TRUE(agent::acquire_turn(table, "s2"));
    // Moving the guard keeps the claim.
    agent::TurnGuard moved = std::move(*first);
    EXPECT_TRUE(table->busy("s1"));
    EXPECT_EQ(moved.session_id(), "s1");
  }
  EXPECT_FALSE(table->busy("s1"));
  EXPECT_TRUE(agent::acquire_turn(table, "s1"));

  // A turn that fails with an exception, or whose thread is stopped early, frees its session.
  try {
    auto guard = agent::acquire_turn(table, "s3");
    ASSERT_TRUE(guard);
    throw std::runtime_error("turn failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(table->busy("s3"));
  {
    std::jthread turn([table](std::stop_token stop) {
      auto guard = agent::acquire_turn(table, "s4");
      while (!stop.stop_requested()) std::this_thread::yield();
    });
    while (!table->busy("s4")) std::this_thread::yield();
  }
  EXPECT_FALSE(table->busy("s4"));
}

TEST(TurnLock, GuardKeepsItsOwnerAlive) {
  struct Owner {
    agent::TurnTable turns;
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  std::optional<agent::TurnGuard> guard;
  guard.emplace(*agent::acquire_turn(std::shared_ptr<agent::TurnTable>(owner, &owner->turns), "s"));
  owner.reset();
  EXPECT_FALSE(watch.expired());
  guard.reset();
  EXPECT_TRUE(watch.expired());
}

// Tables of one data directory (as in the desktop, its worker and the terminal interface, each a
// process of its own) keep the one-turn rule among themselves; a holder that dies lets go at once.
TEST(TurnLock, OneTurnPerSessionAcrossTheTablesOfADataDirectory) {
  qav_test::TempDir dir;
  const auto locks = dir.path() / "toolhomes" / "turns";
  auto desktop = std::make_shared<agent::TurnTable>(locks);
  auto worker = std::make_shared<agent::TurnTable>(locks);
  {
    auto running = agent::acquire_turn(desktop, "s1");
    ASSERT_TRUE(running);
    auto second = agent::acquire_turn(worker, "s1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), agent::kSessionBusy);
    EXPECT_FALSE(worker->busy("s1"));  // a refusal leaves no claim behind
    EXPECT_TRUE(agent::acquire_turn(worker, "s2"));
    // A moved guard keeps the claim.
    agent::TurnGuard moved = std::move(*running);
    EXPECT_FALSE(agent::acquire_turn(worker, "s1"));
  }
  {
    auto now = agent::acquire_turn(worker, "s1");
    ASSERT_TRUE(now);
    EXPECT_FALSE(agent::acquire_turn(desktop, "s1"));
  }
  // Nothing is left of the claims once they are given back.
  EXPECT_TRUE(std::filesystem::is_empty(locks));
  // Any text is a session id.
  for (const std::string& id : std::vector<std::string>{"../x", "a/b", std::string(300, 'z'), "会话"}) {
    auto g = agent::acquire_turn(desktop, id);
    ASSERT_TRUE(g) << id;
    EXPECT_FALSE(agent::acquire_turn(worker, id)) << id;
  }

  // A turn of another process (TurnLockChild.HoldsATurn) holds the session until that process
  // is killed; then the session is free at once.
  testsupport::BackgroundProcess other(testsupport::child_test_argv("TurnLockChild.HoldsATurn"),
                                       {{"QAV_TURN_LOCK_DIR", locks.string()}});
  ASSERT_TRUE(turn_lock_eventually([&] { return other.output_so_far().find("[ holding  ]") != std::string::npos; }))
      << other.output_so_far();
  auto refused = agent::acquire_turn(desktop, "s9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), agent::kSessionBusy);
  ::kill(other.pid(), SIGKILL);
  (void)other.wait();
  EXPECT_TRUE(agent::acquire_turn(desktop, "s9"));
}

// The child of TurnLock.OneTurnPerSessionAcrossTheTablesOfADataDirectory: holds a turn of "s9"
// until it is killed.
TEST(TurnLockChild, HoldsATurn) {
  const char* dir = std::getenv("QAV_TURN_LOCK_DIR");
  if (!dir) GTEST_SKIP() << "run as a child of TurnLock.OneTurnPerSessionAcrossTheTablesOfADataDirectory";
  auto table = std::make_shared<agent::TurnTable>(dir);
  auto held = agent::acquire_turn(table, "s9");
  ASSERT_TRUE(held);
  std::cout << "[ holding  ]" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(StopFlags, RegisterRequestClear) {
  agent::TurnTable table;
  // No running turn: nothing to stop, and a later turn starts clear.
  EXPECT_FALSE(agent::request_stop(table, "s"));
  EXPECT_FALSE(agent::interrupted(table, "s"));
  auto flag = agent::register_interrupt(table, "s");
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(agent::interrupted(table, "s"));

  EXPECT_TRUE(agent::request_stop(table, "s"));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(agent::interrupted(table, "s"));
  EXPECT_FALSE(agent::interrupted(table, "other"));

  // A flag that is not the registered one removes nothing.
  auto stranger = std::make_shared<agent::StopSignal>();
  stranger->store(true);
  agent::clear_interrupt(table, "s", stranger);
  EXPECT_TRUE(agent::interrupted(table, "s"));
  agent::clear_interrupt(table, "s", flag);
  EXPECT_FALSE(agent::interrupted(table, "s"));
  EXPECT_FALSE(agent::request_stop(table, "s"));
}

TEST(StopFlags, ARegistrationNeverDisplacesAnother) {
  agent::TurnTable table;
  auto first = agent::register_interrupt(table, "s");
  // A second piece of work of the session (a job's follow-up beside an auto-drive loop, say)
  // registers and ends; the first keeps its entry.
  auto second = agent::register_interrupt(table, "s");
  agent::clear_interrupt(table, "s", second);
  EXPECT_TRUE(agent::request_stop(table, "s"));
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());

  // A stop reaches every registered flag, and the token of each.
  auto a = agent::register_interrupt(table, "t");
  auto b = agent::register_interrupt(table, "t");
  auto token = b->token();
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(agent::request_stop(table, "t"));
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(token.stop_requested());
  agent::clear_interrupt(table, "t", a);
  EXPECT_TRUE(agent::interrupted(table, "t"));
  agent::clear_interrupt(table, "t", b);
  EXPECT_FALSE(agent::interrupted(table, "t"));
}

TEST(StopFlags, GuardClearsItsOwnFlagOnEveryExit) {
  auto table = new_table();
  {
    agent::InterruptGuard turn(table, "s");
    EXPECT_TRUE(agent::request_stop(*table, "s"));
    EXPECT_TRUE(turn.flag()->load());
  }
  EXPECT_FALSE(agent::interrupted(*table, "s"));
  EXPECT_FALSE(agent::request_stop(*table, "s"));

  try {
    agent::InterruptGuard turn(table, "s");
    throw std::runtime_error("session vanished");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(agent::request_stop(*table, "s"));

  // Work ending after other work of the session registered leaves the other flag.
  auto older = std::make_unique<agent::InterruptGuard>(table, "s");
  agent::InterruptGuard newer(table, "s");
  older.reset();
  EXPECT_TRUE(agent::request_stop(*table, "s"));
  EXPECT_TRUE(newer.flag()->load());
}
