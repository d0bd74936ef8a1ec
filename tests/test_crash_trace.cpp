#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/setup.hpp"
#include "crash/crash.hpp"
#include "support/regex.hpp"
#include "test_support.hpp"
#include "trace/trace.hpp"
#include "util/task.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A data folder that a death-test child shares with its parent. The child re-runs the test from
// its start, so it must not make a folder of its own: it finds the parent's in the environment.
class SharedDir {
 public:
  SharedDir() {
    if (const char* inherited = std::getenv(kVar)) {
      path_ = inherited;
      return;
    }
    own_.emplace();
    path_ = own_->path();
    ::setenv(kVar, path_.c_str(), 0);
  }
  ~SharedDir() {
    if (own_) ::unsetenv(kVar);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr const char* kVar = "QAV_TEST_SHARED_DIR";
  std::optional<qav_test::TempDir> own_;
  std::filesystem::path path_;
};

class CrashChild : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

// ---- Crash records ---------------------------------------------------------------------------

TEST(Crash, PayloadTextOrNonString) {
  auto msg = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return crash::payload_message(std::current_exception());
    }
  };
  EXPECT_EQ(msg(std::runtime_error("index out of range")), "index out of range");
  EXPECT_EQ(msg(std::string("owned text")), "owned text");
  EXPECT_EQ(msg("borrowed text"), "borrowed text");
  EXPECT_EQ(msg(crash::Panic("checked")), "checked");
  EXPECT_EQ(msg(42), "non-string panic payload");
  EXPECT_EQ(msg(std::vector<int>{1}), "non-string panic payload");
  EXPECT_EQ(crash::payload_message(nullptr), "non-string panic payload");
}

TEST(Crash, RecordKeysAreSortedAndLongValuesCut) {
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "汉";
  std::string long_trace(9000, 'x');
  json rec = crash::make_record("2024-05-01 10:00:00", "worker", chinese, "src/a.cpp:1:2", long_trace);
  EXPECT_EQ(util::char_count(rec["msg"].get<std::string>()), 500u);
  EXPECT_EQ(rec["msg"].get<std::string>().size(), 1500u);
  EXPECT_EQ(rec["backtrace"].get<std::string>().size(), 8000u);

  json small = crash::make_record("2024-05-01 10:00:00", "worker", "m", "f.cpp:3:4", "bt");
  EXPECT_EQ(small.dump(),
            R"({"backtrace":"bt","loc":"f.cpp:3:4","msg":"m","thread":"worker","time":"2024-05-01 10:00:00"})");
}

TEST(Crash, StderrLineHoldsJsonStrings) {
  json rec = crash::make_record("t", "th", "line one\nsaid \"no\"", "src/x.cpp:10:5", "");
  EXPECT_EQ(crash::stderr_line(rec), R"([QAV] PANIC "line one\nsaid \"no\"" @ "src/x.cpp:10:5")");
}

// The log lies in the private data folder and is private itself, whatever the umask.
TEST(Crash, AppendCreatesTheLogPrivate) {
  qav_test::TempDir dir;
  mode_t old = ::umask(022);
  crash::append_record(dir.path(), crash::make_record("t", "a", "first", "l", "b"));
  crash::append_record(dir.path(), crash::make_record("t", "a", "second", "l", "b"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "crash.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = lines_of(read_file(dir.path() / "crash.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[1])["msg"], "second");

  // An unwritable folder is ignored.
  crash::append_record(dir.path() / "missing" / "deeper", crash::make_record("t", "a", "m", "l", "b"));
}

TEST(Crash, TailSkipsBrokenLinesNewestFirst) {
  qav_test::TempDir dir;
  EXPECT_TRUE(crash::tail(dir.path(), 5).empty());
  write_file(dir.path() / "crash.log",
             "{\"msg\":\"one\"}\n"
             "{\"msg\":\"two\"}\r\n"
             "{\"msg\":\"broken\n"
             "\n"
             "{\"msg\":\"three\"}\n");
  auto all = crash::tail(dir.path(), 5);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["msg"], "three");
  EXPECT_EQ(all[1]["msg"], "two");
  EXPECT_EQ(all[2]["msg"], "one");
  auto two = crash::tail(dir.path(), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["msg"], "two");
  EXPECT_TRUE(crash::tail(dir.path(), 0).empty());
}

TEST(Crash, PanicOnAnUnnamedThreadRecordsItsLocation) {
  qav_test::TempDir dir;
  crash::install(dir.path());
  int line = 0;
  testing::internal::CaptureStderr();
  std::thread([&] {
    try {
      line = __LINE__ + 1;
      crash::panic("value taken for granted\nwas missing");
    } catch (const crash::Panic& p) {
      EXPECT_EQ(p.message(), "value taken for granted\nwas missing");
    }
  }).join();
  std::string err = testing::internal::GetCapturedStderr();

  auto records = crash::tail(dir.path(), 5);
  ASSERT_EQ(records.size(), 1u);
  const json& r = records[0];
  EXPECT_EQ(r["thread"], "<unnamed>");
  EXPECT_EQ(r["msg"], "value taken for granted\nwas missing");
  std::string loc = r["loc"];
  EXPECT_TRUE(loc.starts_with("tests/test_crash_trace.cpp:" + std::to_string(line) + ":")) << loc;
  EXPECT_TRUE(testsupport::full_match(r["time"].get<std::string>(), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
  EXPECT_FALSE(r["backtrace"].get<std::string>().empty());
  EXPECT_EQ(err, "[QAV] PANIC \"value taken for granted\\nwas missing\" @ \"" + loc + "\"\n");

  EXPECT_EQ(util::thread_name(), "main");  // the test runner's own thread
}

TEST_F(CrashChild, BeforeInstallOnlyTheShortReportIsPrinted) {
  SharedDir dir;
  EXPECT_EXIT(
      {
        crash::report("nothing installed", "src/z.cpp:1:1");
        std::exit(std::filesystem::exists(dir.path() / "crash.log") ? 1 : 0);
      },
      testing::ExitedWithCode(0), "thread 'main' panicked at src/z.cpp:1:1:\nnothing installed");
}

TEST_F(CrashChild, TerminateLeavesOneRecordThenAborts) {
  SharedDir dir;
  EXPECT_EXIT(
      {
        crash::install(dir.path());
        std::thread([] { throw std::logic_error("escaped a bare thread"); }).join();
      },
      testing::KilledBySignal(SIGABRT), R"(\[QAV\] PANIC "escaped a bare thread" @ "<unknown>:0:0")");
  auto records = crash::tail(dir.path(), 5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "escaped a bare thread");
  EXPECT_EQ(records[0]["thread"], "<unnamed>");
}

TEST_F(CrashChild, PanicOutsideAnyTaskIsRecordedOnce) {
  SharedDir dir;
  EXPECT_EXIT(
      {
        crash::install(dir.path());
        [&]() noexcept { QAV_CHECK(dir.path().empty(), "on the main thread"); }();
      },
      testing::KilledBySignal(SIGABRT), "PANIC \"on the main thread\"");
  auto records = crash::tail(dir.path(), 5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["thread"], "main");
  EXPECT_TRUE(records[0]["loc"].get<std::string>().starts_with("tests/test_crash_trace.cpp:"));
}

// A start that fails after the crash log is installed leaves its message there too, besides
// the line on standard error and the exit code 101.
TEST_F(CrashChild, AFatalStartErrorIsRecordedOnceTheLogIsInstalled) {
  SharedDir dir;
  EXPECT_EXIT(
      {
        ::setenv("QAV_WORKER_TOKEN", "token", 1);
        app::Branches b;
        b.worker = [&](app::Shell&) -> Result<void> {
          crash::install(dir.path());
          return fail("the window cannot be made");
        };
        std::exit(app::start({"qav"}, b));
      },
      testing::ExitedWithCode(101), "error while building QAV: the window cannot be made");
  auto records = crash::tail(dir.path(), 5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "error while building QAV: the window cannot be made");
  EXPECT_TRUE(records[0]["loc"].get<std::string>().starts_with("src/app/setup.cpp:")) << records[0]["loc"];
}

// A fatal signal is recorded by the handler, then kills the process as it would have anyway.
static void expect_signal_record(const SharedDir& dir, int sig, const std::string& msg) {
  EXPECT_EXIT(
      {
        crash::install(dir.path());
        util::set_thread_name("sig \"quoted\"");
        if (sig == SIGABRT) std::abort();
        ::raise(sig);
      },
      testing::KilledBySignal(sig), "\\[QAV\\] PANIC \"" + msg + "\" @ \"<unknown>:0:0\"");
  auto records = crash::tail(dir.path(), 5);
  ASSERT_EQ(records.size(), 1u);
  const json& r = records[0];
  EXPECT_EQ(r["msg"], msg);
  EXPECT_EQ(r["loc"], "<unknown>:0:0");
  EXPECT_EQ(r["thread"], "sig \"quoted\"");
  EXPECT_FALSE(r["backtrace"].get<std::string>().empty());
  auto when = util::parse_ts(r["time"].get<std::string>());
  ASSERT_TRUE(when.has_value()) << r["time"];
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *when), 10min);
  std::string line = lines_of(read_file(dir.path() / "crash.log")).at(0);
  EXPECT_TRUE(line.starts_with(R"({"backtrace":")")) << line;
}

TEST_F(CrashChild, SegfaultIsRecorded) {
  SharedDir dir;
  expect_signal_record(dir, SIGSEGV, "fatal signal SIGSEGV");
}

TEST_F(CrashChild, AbortIsRecorded) {
  SharedDir dir;
  expect_signal_record(dir, SIGABRT, "fatal signal SIGABRT");
}

// ---- Trace log -------------------------------------------------------------------------------

TEST(Trace, LineFormat) {
  using std::chrono::milliseconds, std::chrono::microseconds;
  struct Case {
    std::chrono::nanoseconds elapsed;
    uint64_t thread;
    std::string name, kind, detail, want;
  };
  const Case cases[] = {
      {milliseconds(1500), 7, "trace", "init", "tracing enabled",
       "[1.500] ThreadId(7) |      init | trace | tracing enabled\n"},
      {microseconds(1900), 1, "n", "EVENT", "d", "[0.001] ThreadId(1) |     EVENT | n | d\n"},
      {milliseconds(12034), 12, "guardian", "ENTER", "drain_log+arm+watchdog",
       "[12.034] ThreadId(12) |     ENTER | guardian | drain_log+arm+watchdog\n"},
      {std::chrono::nanoseconds(0), 3, "", "A-LONGER-KIND", "",
       "[0.000] ThreadId(3) | A-LONGER-KIND |  | \n"},
      {std::chrono::seconds(3725), 2, "名字", "EXIT", "细节 | x", "[3725.000] ThreadId(2) |      EXIT | 名字 | 细节 | x\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trace::format_line(c.elapsed, c.thread, c.name, c.kind, c.detail), c.want);
  }
  EXPECT_EQ(trace::kind_text(trace::Kind::Init), "init");
  EXPECT_EQ(trace::kind_text(trace::Kind::Enter), "ENTER");
  EXPECT_EQ(trace::kind_text(trace::Kind::Exit), "EXIT");
  EXPECT_EQ(trace::kind_text(trace::Kind::Event), "EVENT");
}

TEST(Trace, LogBeforeInitWritesNothing) {
  qav_test::TempDir dir;
  trace::Tracer t;
  t.log("early", trace::Kind::Event, "dropped");
  EXPECT_FALSE(t.enabled());
  EXPECT_EQ(t.path(), nullptr);
  EXPECT_EQ(t.start(), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Trace, InitRotatesOnceAndWritesOneInitLine) {
  qav_test::TempDir dir;
  write_file(dir.path() / "trace.log", "old run\n");
  write_file(dir.path() / "trace.log.prev", "older run\n");
  trace::Tracer t;
  t.init(dir.path());
  EXPECT_TRUE(t.enabled());
  ASSERT_NE(t.path(), nullptr);
  EXPECT_EQ(*t.path(), dir.path() / "trace.log");
  EXPECT_NE(t.start(), nullptr);
  EXPECT_EQ(read_file(dir.path() / "trace.log.prev"), "old run\n");

  t.log("x", trace::Kind::Event, "after");
  t.init(dir.path());  // already on: no rotation, no second "init" line
  auto lines = lines_of(read_file(dir.path() / "trace.log"));
  ASSERT_EQ(lines.size(), 2u);
  const std::string init_line(R"(\[0\.\d{3}\] ThreadId\(\d+\) \|      init \| trace \| tracing enabled)");
  EXPECT_TRUE(testsupport::full_match(lines[0], init_line)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("|     EVENT | x | after")) << lines[1];
  EXPECT_EQ(read_file(dir.path() / "trace.log.prev"), "old run\n");
}

TEST(Trace, InitWithoutALogLeavesThePreviousOneAlone) {
  qav_test::TempDir dir;
  write_file(dir.path() / "trace.log.prev", "kept\n");
  trace::Tracer t;
  t.init(dir.path());
  EXPECT_EQ(read_file(dir.path() / "trace.log.prev"), "kept\n");
  EXPECT_EQ(lines_of(read_file(dir.path() / "trace.log")).size(), 1u);
}

TEST(Trace, ConcurrentWritersKeepWholeLines) {
  qav_test::TempDir dir;
  trace::Tracer t;
  t.init(dir.path());
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&t, w] {
      for (int i = 0; i < 50; ++i) t.log("w" + std::to_string(w), trace::Kind::Event, std::string(200, 'a' + w));
    });
  }
  for (auto& w : writers) w.join();
  auto lines = lines_of(read_file(dir.path() / "trace.log"));
  ASSERT_EQ(lines.size(), 201u);
  const std::string whole(R"(\[\d+\.\d{3}\] ThreadId\(\d+\) \|     EVENT \| w(\d) \| ([a-d]{200}))");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto m = testsupport::full_match_groups(lines[i], whole);
    ASSERT_TRUE(m) << lines[i];
    EXPECT_EQ((*m)[2], std::string(200, static_cast<char>('a' + std::stoi((*m)[1]))));
  }
}

// The process-wide tracer is set once, so it is exercised in a child process of its own.
TEST_F(CrashChild, ProcessWideTracingWithSpans) {
  SharedDir dir;
  EXPECT_EXIT(
      {
        trace::log("early", trace::Kind::Event, "before init");  // nothing, no file
        if (trace::enabled() || trace::path() != nullptr) std::exit(2);
        trace::init(dir.path());
        trace::init(dir.path());
        if (!trace::enabled() || trace::path() == nullptr || trace::start() == nullptr) std::exit(3);
        {
          trace::Span span("guardian", "drain_log+arm+watchdog");
          trace::event("plugins", "scan errors: a; b");
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "trace.log.prev"));
  auto lines = lines_of(read_file(dir.path() / "trace.log"));
  ASSERT_EQ(lines.size(), 4u);
  const char* tails[] = {"|      init | trace | tracing enabled", "|     ENTER | guardian | drain_log+arm+watchdog",
                         "|     EVENT | plugins | scan errors: a; b", "|      EXIT | guardian | drain_log+arm+watchdog"};
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].ends_with(tails[i])) << lines[i];
}
