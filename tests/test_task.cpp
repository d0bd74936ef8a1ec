#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash/crash.hpp"
#include "test_support.hpp"
#include "util/task.hpp"

using namespace std::chrono_literals;

namespace {

// Generous bound for "promptly": far above any scheduling delay, far below the sleeps stopped.
constexpr auto kGuard = 20s;

template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - t0;
}

}  // namespace

TEST(Sleep, RunsItsCourseOrEndsPromptlyOnStop) {
  std::stop_source never;
  EXPECT_TRUE(util::sleep_for(never.get_token(), 20ms));
  EXPECT_TRUE(util::sleep_for({}, 0ms));

  std::stop_source src;
  bool slept = true;
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    src.request_stop();
  });
  auto took = timed([&] { slept = util::sleep_for(src.get_token(), 1h); });
  stopper.join();
  EXPECT_FALSE(slept);
  EXPECT_LT(took, kGuard);

  // Already stopped: no wait at all; "forever" is accepted too.
  EXPECT_FALSE(util::sleep_for(src.get_token(), std::chrono::hours::max()));
  EXPECT_FALSE(util::sleep_until(src.get_token(), util::Deadline::never()));
}

TEST(Sleep, DeadlineCountsDownOnTheSteadyClock) {
  // Long enough not to run out between two lines on a loaded machine.
  util::Deadline d(1s);
  EXPECT_FALSE(d.expired());
  EXPECT_GT(d.remaining(), 0ms);
  EXPECT_LE(d.remaining(), 1s);
  EXPECT_TRUE(util::sleep_until({}, d));
  EXPECT_TRUE(d.expired());
  EXPECT_EQ(d.remaining(), std::chrono::steady_clock::duration::zero());

  EXPECT_TRUE(util::Deadline(-5s).expired());
  auto never = util::Deadline::never();
  EXPECT_TRUE(never.is_never());
  EXPECT_FALSE(never.expired());
  EXPECT_TRUE(util::Deadline(std::chrono::years(1000)).is_never());  // saturates, no overflow
}

TEST(ThreadName, KernelGetsFifteenBytesAndTheFullNameIsRemembered) {
  std::optional<std::string> remembered;
  char kernel[32] = {};
  std::thread t([&] {
    util::set_thread_name("a-rather-long-thread-name");
    remembered = util::thread_name();
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
  });
  t.join();
  EXPECT_EQ(remembered, "a-rather-long-thread-name");
  EXPECT_STREQ(kernel, "a-rather-long-t");

  // A cut never splits a character: 5 x 3-byte characters = 15 bytes, the sixth is dropped.
  std::thread t2([&] {
    util::set_thread_name("汉字汉字汉字");
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
  });
  t2.join();
  EXPECT_STREQ(kernel, "汉字汉字汉");

  std::optional<std::string> unnamed = "x";
  std::thread([&] { unnamed = util::thread_name(); }).join();
  EXPECT_EQ(unnamed, std::nullopt);
}

TEST(ThreadNumber, StableWithinAThreadAndDistinctAcrossThreads) {
  uint64_t mine = util::thread_number();
  EXPECT_EQ(util::thread_number(), mine);
  uint64_t other = 0;
  std::thread([&] { other = util::thread_number(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

TEST(Spawn, RunsNamedAndStopsOnRequest) {
  std::string name;
  auto task = util::spawn("ticker", [&](std::stop_token st) {
    name = util::thread_name().value_or("");
    while (util::sleep_for(st, 10ms)) {
    }
  });
  EXPECT_FALSE(task.wait_for(30ms));
  EXPECT_FALSE(task.done());
  task.request_stop();
  EXPECT_TRUE(task.wait_for(kGuard));
  EXPECT_EQ(name, "ticker");

  bool ran = false;
  util::spawn("plain", [&] { ran = true; }).wait();
  EXPECT_TRUE(ran);
}

TEST(Spawn, ThrowingTaskLeavesOneRecordAndTheProcessLives) {
  qav_test::TempDir dir;
  crash::install(dir.path());
  testing::internal::CaptureStderr();
  auto task = util::spawn("doomed", [] { throw std::runtime_error("task blew up"); });
  ASSERT_TRUE(task.wait_for(kGuard));
  std::string err = testing::internal::GetCapturedStderr();

  auto records = crash::tail(dir.path(), 5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "task blew up");
  EXPECT_EQ(records[0]["thread"], "doomed");
  EXPECT_EQ(records[0]["loc"], "<unknown>:0:0");
  EXPECT_NE(err.find("[QAV] PANIC \"task blew up\" @ \"<unknown>:0:0\"\n"), std::string::npos) << err;

  // A checked failure is recorded where it happened, once, and also ends only its task.
  auto checked = util::spawn("checker", [] { QAV_CHECK(1 + 1 == 3, "arithmetic is broken"); });
  ASSERT_TRUE(checked.wait_for(kGuard));
  records = crash::tail(dir.path(), 5);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "arithmetic is broken");
  EXPECT_EQ(records[0]["thread"], "checker");
  EXPECT_TRUE(records[0]["loc"].get<std::string>().starts_with("tests/test_task.cpp:"))
      << records[0]["loc"];
  EXPECT_NE(records[0]["backtrace"].get<std::string>().find("crash::panic"), std::string::npos)
      << records[0]["backtrace"];
}

TEST(Pool, FuturesDeliverResultsAndExceptions) {
  util::Pool pool(2, "test-pool");
  EXPECT_EQ(pool.size(), 2u);
  auto a = pool.submit([] { return 6 * 7; });
  auto b = pool.submit([] { return std::string("text"); });
  auto c = pool.submit([]() -> int { throw std::invalid_argument("bad input"); });
  auto d = pool.submit([] {});
  EXPECT_EQ(a.get(), 42);
  EXPECT_EQ(b.get(), "text");
  EXPECT_THROW(c.get(), std::invalid_argument);
  d.get();
}

TEST(Pool, RunsAtMostItsThreadsAtOnce) {
  util::Pool pool(3, "test-pool");
  std::atomic<int> running{0}, peak{0};
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back(pool.submit([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
    }));
  }
  for (auto& j : jobs) j.get();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);
}

TEST(Pool, PostedJobThatThrowsIsRecordedAndTheWorkerCarriesOn) {
  qav_test::TempDir dir;
  crash::install(dir.path());
  util::Pool pool(1, "solo");
  testing::internal::CaptureStderr();
  pool.post([] { throw 17; });
  auto after = pool.submit([] { return util::thread_name().value_or(""); });
  EXPECT_EQ(after.get(), "solo-0");
  testing::internal::GetCapturedStderr();
  auto records = crash::tail(dir.path(), 5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "non-string panic payload");
  EXPECT_EQ(records[0]["thread"], "solo-0");
}

TEST(Pool, DestructionRunsQueuedJobs) {
  std::atomic<int> done{0};
  {
    util::Pool pool(1, "drain");
    for (int i = 0; i < 5; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 5);
  EXPECT_GE(util::Pool::global().size(), 8u);
  EXPECT_EQ(util::Pool::global().submit([] { return 1; }).get(), 1);
}

TEST(Pool, GrowsWhileEveryWorkerIsBusyAndShrinksBackWhenIdle) {
  util::Pool pool(1, "elastic", 4, 100ms);
  EXPECT_EQ(pool.size(), 1u);
  std::latch release(1);
  std::atomic<int> running{0};
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(pool.submit([&] {
      ++running;
      release.wait();
    }));
  }
  // Four run at once, the pool's most; the other two wait for a free worker.
  auto until = std::chrono::steady_clock::now() + kGuard;
  while (running.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 4);
  EXPECT_EQ(pool.size(), 4u);
  release.count_down();
  for (auto& j : jobs) j.get();
  EXPECT_EQ(running.load(), 6);
  until = std::chrono::steady_clock::now() + kGuard;
  while (pool.size() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.submit([] { return 5; }).get(), 5);
}

TEST(Pool, StartedJobGivenUpInTheQueueNeverRuns) {
  util::Pool pool(1, "queue");
  std::latch release(1);
  auto blocker = pool.start([&] {
    release.wait();
    return 1;
  });
  ASSERT_TRUE(blocker.wait_started({}, util::Deadline(kGuard)));
  EXPECT_TRUE(blocker.started_at().has_value());

  std::atomic<bool> ran{false};
  auto queued = pool.start([&] {
    ran = true;
    return 2;
  });
  EXPECT_FALSE(queued.wait_started({}, util::Deadline(50ms)));
  EXPECT_FALSE(queued.started_at().has_value());
  std::stop_source caller;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    caller.request_stop();
  });
  EXPECT_LT(timed([&] { EXPECT_FALSE(queued.wait_started(caller.get_token())); }), kGuard);
  EXPECT_TRUE(queued.give_up());
  EXPECT_TRUE(queued.wait_ended(util::Deadline(0ms)));
  EXPECT_THROW(queued.take(), std::future_error);

  release.count_down();
  EXPECT_EQ(blocker.take(), 1);
  EXPECT_EQ(pool.submit([] { return 3; }).get(), 3);  // the queue has been worked through
  EXPECT_FALSE(ran.load());
}

TEST(Pool, RunningJobGivenUpIsAskedToStopAndExceptionsArriveByTake) {
  util::Pool pool(1, "stop");
  auto job = pool.start([](std::stop_token st) {
    util::sleep_for(st, 60s);
    return st.stop_requested();
  });
  ASSERT_TRUE(job.wait_started({}, util::Deadline(kGuard)));
  EXPECT_FALSE(job.wait_ended(util::Deadline(20ms)));
  EXPECT_FALSE(job.give_up());
  ASSERT_TRUE(job.wait_ended(util::Deadline(kGuard)));
  EXPECT_TRUE(job.take());

  auto thrower = pool.start([]() -> int { throw std::invalid_argument("bad"); });
  EXPECT_THROW(thrower.take(), std::invalid_argument);
}

TEST(Pool, AJobsCapturesAreGoneWhenItsEndIsSeenAndItMayDestroyItsOwnPool) {
  // What a job captured is released before its waiter learns of the end.
  util::Pool pool(1, "captures");
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  auto job = pool.start([held = std::move(held)] { return *held; });
  EXPECT_EQ(job.take(), 7);
  EXPECT_TRUE(watch.expired());

  // A job given up by its waiter may hold the last reference to its pool's owner: the owner and
  // the pool are then destroyed on the pool's own worker, which must not join itself.
  for (int round = 0; round < 20; ++round) {
    struct Owner {
      std::shared_ptr<util::Pool> pool = std::make_shared<util::Pool>(1, "owned");
    };
    auto owner = std::make_shared<Owner>();
    std::latch release(1);
    auto job2 = owner->pool->start([keep = owner, &release] {
      release.wait();
      return 1;
    });
    ASSERT_TRUE(job2.wait_started({}, util::Deadline(kGuard)));
    job2.give_up();
    owner.reset();
    release.count_down();
    ASSERT_TRUE(job2.wait_ended(util::Deadline(kGuard)));
  }
  std::this_thread::sleep_for(50ms);  // the let-go workers end their loops
}

TEST(FirstOf, WinnerDecidesAndLoserIsStoppedWithoutBlockingTheCaller) {
  // Shared with the loser, which outlives this test's scope.
  struct Loser {
    std::atomic<bool> stopped{false};
    std::atomic<bool> done{false};
    std::latch release{1};
  };
  auto loser = std::make_shared<Loser>();
  std::variant<int, std::string> got;
  auto took = timed([&] {
    got = util::first_of(
        {},
        [loser](std::stop_token st) {
          util::sleep_for(st, 1h);
          loser->stopped = true;
          loser->release.wait();  // still busy after the stop: the caller must not wait for this
          loser->done = true;
          return -1;
        },
        [](std::stop_token) {
          std::this_thread::sleep_for(20ms);
          return std::string("fast");
        });
  });
  EXPECT_LT(took, kGuard);
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), "fast");
  EXPECT_FALSE(loser->done);
  for (util::Deadline d(kGuard); !loser->stopped && !d.expired();) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(loser->stopped);
  loser->release.count_down();
}

TEST(FirstOf, SameTypesAreToldApartByIndexAndVoidIsMonostate) {
  auto got = util::first_of(
      {},
      [](std::stop_token st) {
        util::sleep_for(st, 1h);
        return 1;
      },
      [](std::stop_token) { return 2; });
  EXPECT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), 2);

  auto v = util::first_of({}, [](std::stop_token) {}, [](std::stop_token st) { util::sleep_for(st, 1h); });
  static_assert(std::is_same_v<decltype(v), std::variant<std::monostate, std::monostate>>);
  EXPECT_EQ(v.index(), 0u);
}

TEST(FirstOf, WinningExceptionIsRethrown) {
  EXPECT_THROW(util::first_of(
                   {},
                   [](std::stop_token) -> int { throw std::out_of_range("first"); },
                   [](std::stop_token st) {
                     util::sleep_for(st, 1h);
                     return 0;
                   }),
               std::out_of_range);
}

TEST(FirstOf, OuterStopReachesEveryOperation) {
  std::stop_source outer;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    outer.request_stop();
  });
  auto took = timed([&] {
    auto got = util::first_of(
        outer.get_token(),
        [](std::stop_token st) { return util::sleep_for(st, 1h) ? 1 : 0; },
        [](std::stop_token st) { return util::sleep_for(st, 1h) ? 1 : 0; });
    EXPECT_EQ(std::visit([](int x) { return x; }, got), 0);
  });
  stopper.join();
  EXPECT_LT(took, kGuard);
}
