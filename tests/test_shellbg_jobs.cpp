// Background shell jobs with real shells: the job table, log capture and its events, cancel and
// the time limit, the outcome's events and audit records, and the bounds on what a job keeps.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include "audit/audit.hpp"
#include "events/bus.hpp"
#include "shellbg/capture.hpp"
#include "shellbg/jobs.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using util::json::Json;

namespace {

using Clock = std::chrono::steady_clock;

// A context whose front end records the job events, with short job times.
struct Jobs : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
  std::function<bool(const std::string&, const Json&)> keep = [](const std::string&, const Json&) { return true; };
  events::Subscription front_end = ctx->events.subscribe_all([this](const std::string& n, const Json& p) {
    std::lock_guard lock(mu);
    if (keep(n, p)) events.emplace_back(n, p);
    cv.notify_all();
  });

  void SetUp() override {
    shellbg::JobTimings t;
    t.collect = 1s;
    t.kill_grace = 500ms;
    ctx->shell_jobs.timings.set(t);
  }

  // Starts `command` under bash as a background job and returns its id.
  std::string start(const std::string& command, std::optional<std::string> session = std::nullopt) {
    shellbg::CtxJobs sink(*ctx);
    auto r = shellbg::run({.command = command, .session_id = std::move(session), .background = true}, "bash", sink);
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["job_id"].get<std::string>() : std::string();
  }

  // The first recorded event that `pred` accepts, waiting for it up to `timeout`.
  std::optional<std::pair<std::string, Json>> wait_event(const std::function<bool(const std::string&, const Json&)>& pred,
                                                         std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu);
    std::optional<std::pair<std::string, Json>> found;
    cv.wait_for(lock, timeout, [&] {
      for (const auto& e : events) {
        if (pred(e.first, e.second)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  Json wait_phase(const std::string& id, const std::string& phase, std::chrono::milliseconds timeout = 30s) {
    auto e = wait_event(
        [&](const std::string& n, const Json& p) { return n == "shell-job" && p["job_id"] == id && p["phase"] == phase; },
        timeout);
    EXPECT_TRUE(e) << id << " never reached " << phase;
    return e ? e->second : Json();
  }

  // Every log line sent for the job, in the order of the events.
  std::vector<Json> log_lines(const std::string& id) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& [n, p] : events) {
      if (n != "shell-job-log" || p["job_id"] != id) continue;
      EXPECT_EQ(p["added"], p["lines"].size());
      for (const auto& l : p["lines"]) out.push_back(l);
    }
    return out;
  }

  std::vector<audit::AuditEntry> audit_of(const std::string& id) {
    std::vector<audit::AuditEntry> out;
    for (const auto& e : ctx->audit.get().entries) {
      if (e.target == id) out.push_back(e);
    }
    return out;
  }

  // Installs a channel where a reporter would be and returns it.
  std::shared_ptr<util::Channel<shellbg::JobDone>> reports() {
    auto ch = std::make_shared<util::Channel<shellbg::JobDone>>();
    ctx->shell_jobs.reporter.set(ch);
    return ch;
  }
};

pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    auto text = util::read_file(file);
    if (text && !text->empty() && text->back() == '\n') return std::stoi(*text);
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no pid in " << file;
  return -1;
}

}  // namespace

TEST_F(Jobs, NumberedAnnouncedListedAndFinished) {
  auto done = reports();
  const std::string first = start("echo out; echo err >&2; exit 3", "s1");
  EXPECT_EQ(first, "sh1");
  const Json started = wait_phase(first, "started");
  EXPECT_EQ(started["command"], "echo out; echo err >&2; exit 3");
  EXPECT_EQ(started["cwd"], nullptr);
  EXPECT_EQ(started["session_id"], "s1");
  EXPECT_EQ(started["ts"].get<std::string>().size(), 19u);

  const Json finished = wait_phase(first, "done");
  EXPECT_EQ(finished["code"], 3);
  EXPECT_TRUE(finished["ms"].is_number_unsigned());
  auto msg = done->recv_for(10s);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->job_id, "sh1");
  EXPECT_EQ(msg->session_id, "s1");
  EXPECT_EQ(msg->status, "done");
  EXPECT_EQ(msg->code, 3);
  EXPECT_EQ(msg->out, "out\n");
  EXPECT_EQ(msg->err, "err\n");

  auto audit = audit_of(first);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].actor, "host");
  EXPECT_EQ(audit[0].action, "shell.background");
  EXPECT_EQ(audit[0].detail, (Json{{"command", "echo out; echo err >&2; exit 3"}, {"session", "s1"}}));
  EXPECT_EQ(audit[1].action, "shell.done");
  EXPECT_EQ(audit[1].detail, (Json{{"code", 3}, {"command", "echo out; echo err >&2; exit 3"}}));
  EXPECT_TRUE(audit[1].ok);

  // Gone from the table once published; ids are not reused.
  EXPECT_EQ(shellbg::list(*ctx), Json::array());
  EXPECT_FALSE(shellbg::detail(*ctx, first));
  EXPECT_FALSE(shellbg::cancel(*ctx, first));

  // A running job is listed and found; one outside a session sends no completion.
  const std::string second = start("sleep 30");
  EXPECT_EQ(second, "sh2");
  Json listed = shellbg::list(*ctx);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["job_id"], "sh2");
  EXPECT_EQ(listed[0]["log_lines"], 0);
  EXPECT_EQ(listed[0]["session_id"], nullptr);
  for (const char* key : {"command", "cwd", "elapsed_ms"}) EXPECT_TRUE(listed[0].contains(key)) << key;
  EXPECT_EQ(shellbg::find_running(*ctx, std::nullopt, "sleep 30"), "sh2");
  EXPECT_FALSE(shellbg::find_running(*ctx, std::string("s1"), "sleep 30"));
  EXPECT_TRUE(shellbg::cancel(*ctx, second));
  wait_phase(second, "killed");
  EXPECT_FALSE(done->recv_for(1500ms));
}

TEST_F(Jobs, ALineReachesTheFrontEndSoonAlthoughTheCommandGoesQuiet) {
  const auto t0 = Clock::now();
  const std::string id = start("echo first; sleep 60");
  auto e = wait_event([&](const std::string& n, const Json& p) { return n == "shell-job-log" && p["job_id"] == id; });
  ASSERT_TRUE(e);
  // Without a timed flush the line would wait for the command's next line, a minute away.
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_EQ(e->second["added"], 1);
  EXPECT_EQ(e->second["lines"][0]["stream"], "out");
  EXPECT_EQ(e->second["lines"][0]["text"], "first");
  auto d = shellbg::detail(*ctx, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at("logs").size(), 1u);
  EXPECT_TRUE(shellbg::cancel(*ctx, id));
  wait_phase(id, "killed");
}

TEST_F(Jobs, LinesAreTrimmedDecodedLossilyAndBatched) {
  // Batches here close by their size or the stream's end only, however slowly the shell starts.
  auto t = ctx->shell_jobs.timings.get();
  t.batch = 60s;
  ctx->shell_jobs.timings.set(t);
  auto done = reports();
  const std::string id = start(
      "for i in $(seq 1 25); do echo line$i; done; printf '  lead  \\r\\n   \\n\\377bad\\n' >&2; printf 'last'", "s");
  wait_phase(id, "done");
  auto lines = log_lines(id);
  ASSERT_EQ(lines.size(), 29u);
  std::vector<std::string> out, err;
  for (const auto& l : lines) (l["stream"] == "out" ? out : err).push_back(l["text"]);
  ASSERT_EQ(out.size(), 26u);
  EXPECT_EQ(out[0], "line1");
  EXPECT_EQ(out[24], "line25");
  EXPECT_EQ(out[25], "last");  // a last line without a line feed counts
  EXPECT_EQ(err, (std::vector<std::string>{"  lead", "", "\uFFFDbad"}));  // capture goes on past invalid bytes

  // The 25 lines that came together go out as 20, then the rest.
  std::lock_guard lock(mu);
  std::vector<int> out_batches;
  for (const auto& [n, p] : events) {
    if (n == "shell-job-log" && p["job_id"] == id && p["lines"][0]["stream"] == "out") out_batches.push_back(p["added"]);
  }
  ASSERT_FALSE(out_batches.empty());
  EXPECT_EQ(out_batches[0], 20);

  auto msg = done->recv_for(10s);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->out.ends_with("line25\nlast"));
  EXPECT_EQ(msg->err, "  lead  \r\n   \n\uFFFDbad\n");
}

TEST_F(Jobs, CancelEndsTheWholeProcessGroup) {
  auto done = reports();
  const auto pidfile = dir.path() / "pid";
  const std::string id = start("echo $$ > '" + pidfile.string() + "'; bash -c 'sleep 100 & sleep 100'", "s");
  const pid_t group = read_pid(pidfile);
  ASSERT_GT(group, 0);
  // Both sleeps are up before the cancel (the shells may have become one of them).
  for (int i = 0; i < 1500 && testsupport::group_members(group).size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(testsupport::group_members(group).size(), 2u);

  EXPECT_TRUE(shellbg::cancel(*ctx, id));
  EXPECT_TRUE(shellbg::cancel(*ctx, id));  // twice counts once
  const Json killed = wait_phase(id, "killed");
  EXPECT_EQ(killed["reason"], "cancelled");
  EXPECT_FALSE(killed.contains("code"));
  EXPECT_TRUE(testsupport::group_gone(group)) << testsupport::group_members(group).size() << " left";

  auto msg = done->recv_for(10s);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->status, "cancelled");
  EXPECT_FALSE(msg->code);
  auto audit = audit_of(id);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].action, "shell.cancelled");
  EXPECT_EQ(audit[1].detail, (Json{{"command", "echo $$ > '" + pidfile.string() + "'; bash -c 'sleep 100 & sleep 100'"}}));
}

// Run by JobsPidNamespace.ACancelEndsAMemberThatIgnoresTermThoughProcShowsNoneOfTheGroup as
// the first process of a pid namespace of its own whose /proc is still the outer one's.
struct JobsChild : Jobs {};
TEST_F(JobsChild, CancelInAPidNamespaceWithoutItsOwnProc) {
  if (!std::getenv("QAV_JOBS_IN_PID_NAMESPACE")) GTEST_SKIP() << "run by JobsPidNamespace";
  ASSERT_EQ(::getpid(), 1);
  const auto member_file = dir.path() / "member";
  // The shell goes at the TERM; the member, ignoring it, is orphaned to this process.
  const std::string id =
      start("(trap '' TERM; echo $BASHPID > '" + member_file.string() + "'; exec sleep 600) & wait", "s");
  const pid_t member = read_pid(member_file);
  ASSERT_GT(member, 1);
  EXPECT_TRUE(shellbg::cancel(*ctx, id));
  EXPECT_EQ(wait_phase(id, "killed")["reason"], "cancelled");
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 500 && reaped != member; ++i) {
    reaped = ::waitpid(member, &status, WNOHANG);
    if (reaped != member) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(reaped, member) << "the member outlived the cancel";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(JobsPidNamespace, ACancelEndsAMemberThatIgnoresTermThoughProcShowsNoneOfTheGroup) {
  const std::vector<std::string> ns{"unshare", "--user", "--map-root-user", "--pid", "--fork"};
  auto probe_argv = ns;
  probe_argv.push_back("true");
  if (testsupport::run_process(probe_argv, {}, 20s).exit_code != 0) GTEST_SKIP() << "no unprivileged pid namespace";
  auto argv = ns;
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=JobsChild.CancelInAPidNamespaceWithoutItsOwnProc");
  auto r = testsupport::run_process(argv, {}, 60s, {}, {{"QAV_JOBS_IN_PID_NAMESPACE", "1"}});
  EXPECT_TRUE(testsupport::child_test_passed(r)) << r.out << r.err;
}

TEST_F(Jobs, TheTimeLimitEndsAJob) {
  auto t = ctx->shell_jobs.timings.get();
  t.limit = 1s;
  ctx->shell_jobs.timings.set(t);
  auto done = reports();
  const auto pidfile = dir.path() / "pid";
  const std::string id = start("echo $$ > '" + pidfile.string() + "'; sleep 60 & sleep 60", "s");
  const pid_t group = read_pid(pidfile);
  const Json killed = wait_phase(id, "killed");
  EXPECT_EQ(killed["reason"], "timeout");
  EXPECT_TRUE(testsupport::group_gone(group));
  auto msg = done->recv_for(10s);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->status, "timeout");
  EXPECT_EQ(audit_of(id).back().action, "shell.timeout");
}

TEST_F(Jobs, OutputOfALeftOverProcessDoesNotHoldTheReportNorEmptyIt) {
  auto done = reports();
  const std::string id = start("(sleep 3; echo late) & echo early", "s");
  const Json finished = wait_phase(id, "done");
  EXPECT_EQ(finished["code"], 0);
  auto msg = done->recv_for(10s);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->out, "early\n");  // what was read by then, not nothing
  // The left-over process's line still reaches the log events after the job has ended.
  auto late = wait_event([&](const std::string& n, const Json& p) {
    return n == "shell-job-log" && p["job_id"] == id && p["lines"][0]["text"] == "late";
  });
  EXPECT_TRUE(late);
}

TEST_F(Jobs, FiftyMegabytesKeepWhatTheJobHoldsBounded) {
  // Count the lines instead of keeping half a million of them.
  struct Counts {
    size_t lines = 0, longest = 0;
  };
  auto counts = std::make_shared<Counts>();
  keep = [counts](const std::string& n, const Json& p) {
    if (n != "shell-job-log") return true;
    counts->lines += p["added"].get<size_t>();
    for (const auto& l : p["lines"]) counts->longest = std::max(counts->longest, l["text"].get_ref<const std::string&>().size());
    return false;
  };
  auto done = reports();
  const std::string id = start(
      "head -c 30000000 /dev/zero | tr '\\0' a; echo; yes 0123456789012345678901234567890123456789 | head -c 20000000; "
      "echo; echo end; sleep 60",
      "s");
  // The log keeps the newest 2000 lines.
  std::optional<Json> d;
  for (int i = 0; i < 3000; ++i) {
    d = shellbg::detail(*ctx, id);
    if (d && !d->at("logs").empty() && d->at("logs").back()["text"] == "end") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(d);
  ASSERT_EQ(d->at("logs").size(), shellbg::kLogLines);
  EXPECT_EQ(d->at("logs").back()["text"], "end");
  EXPECT_TRUE(shellbg::cancel(*ctx, id));
  auto msg = done->recv_for(30s);
  ASSERT_TRUE(msg);
  // The report's text is the head and the tail, not 50 MB.
  EXPECT_LE(msg->out.size(), shellbg::kHeadBytes + shellbg::kTailBytes + shellbg::kOmitted.size());
  EXPECT_TRUE(msg->out.starts_with(std::string(1000, 'a')));
  EXPECT_TRUE(msg->out.ends_with("012345\nend\n"));
  EXPECT_NE(msg->out.find(shellbg::kOmitted), std::string::npos);
  std::lock_guard lock(mu);
  EXPECT_EQ(counts->lines, 1u + 20000000u / 41u + 2u);  // the long line, the whole ones, the cut one and "end"
  EXPECT_EQ(counts->longest, shellbg::kLogLineBytes + std::string_view("…").size());
}

TEST_F(Jobs, AJobStartsFromWhatTheRunnerReadDuringItsShortWait) {
  auto done = reports();
  shellbg::CtxJobs sink(*ctx);
  // More than a pipe holds, then quiet: the runner reads it all while it waits.
  // 1000 numbered lines of 100 bytes.
  auto r = shellbg::run(
      {.command = "for i in $(seq 1 1000); do printf '%04d%095d\\n' $i 0; done; sleep 30", .session_id = "s"}, "bash",
      sink);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["status"], "background");
  const std::string id = (*r)["job_id"];
  auto d = shellbg::detail(*ctx, id);
  ASSERT_TRUE(d);
  const Json& logs = d->at("logs");
  ASSERT_GT(logs.size(), 500u);  // what the runner kept, up to its cap
  EXPECT_EQ(logs[0]["text"], "0001" + std::string(95, '0'));
  EXPECT_EQ(logs[1]["text"], "0002" + std::string(95, '0'));
  EXPECT_TRUE(shellbg::cancel(*ctx, id));
  auto msg = done->recv_for(30s);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->out.starts_with("0001" + std::string(95, '0') + "\n0002"));
}

TEST(JobsLifetime, DroppingTheContextEndsItsRunningJobs) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  const auto pidfile = dir.path() / "pid";
  shellbg::CtxJobs sink(*ctx);
  auto r = shellbg::run({.command = "echo $$ > '" + pidfile.string() + "'; sleep 100 & sleep 100", .background = true},
                        "bash", sink);
  ASSERT_TRUE(r);
  const pid_t group = read_pid(pidfile);
  ctx.reset();
  EXPECT_TRUE(testsupport::group_gone(group));
}

TEST(JobCapture, TextKeepsHeadAndTail) {
  shellbg::TextCapture whole;
  whole.append("abc");
  whole.append("\xff\n");
  EXPECT_EQ(whole.text(), "abc\uFFFD\n");

  // Exactly head plus tail is still whole; one byte more leaves bytes out.
  shellbg::TextCapture full;
  full.append(std::string(shellbg::kHeadBytes, 'h'));
  full.append(std::string(shellbg::kTailBytes, 't'));
  EXPECT_EQ(full.text(), std::string(shellbg::kHeadBytes, 'h') + std::string(shellbg::kTailBytes, 't'));
  full.append("!");
  EXPECT_EQ(full.text(), std::string(shellbg::kHeadBytes, 'h') + std::string(shellbg::kOmitted) +
                             std::string(shellbg::kTailBytes - 1, 't') + "!");

  // Characters cut at either edge are dropped, not garbled; a gap empties the tail before it.
  shellbg::TextCapture cjk;
  std::string han;
  while (han.size() < 3 * shellbg::kHeadBytes) han += "中";
  cjk.append(han);
  const std::string text = cjk.text();
  const size_t omit = text.find(shellbg::kOmitted);
  ASSERT_NE(omit, std::string::npos);
  EXPECT_EQ(text.find("\uFFFD"), std::string::npos);
  EXPECT_EQ(omit % 3, 0u);
  cjk.skip(100);
  cjk.append("after");
  EXPECT_TRUE(cjk.text().ends_with(std::string(shellbg::kOmitted) + "after"));
  EXPECT_EQ(cjk.total(), han.size() + 105);
}

TEST(JobCapture, LinesSplitAndCut) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::pair<std::string, bool>> lines;
  };
  const std::string big(shellbg::kLogLineBytes + 10, 'x');
  const Case cases[] = {
      {{"a\nb", "c\n", "d"}, {{"a", false}, {"bc", false}, {"d", false}}},
      {{"\n\n"}, {{"", false}, {"", false}}},
      {{"x\n"}, {{"x", false}}},
      {{big.substr(0, 3000), big.substr(3000) + "\nz"}, {{big.substr(0, shellbg::kLogLineBytes), true}, {"z", false}}},
  };
  for (const auto& c : cases) {
    shellbg::LineSplitter s;
    std::vector<std::pair<std::string, bool>> got;
    auto on = [&](std::string_view l, bool cut) { got.emplace_back(std::string(l), cut); };
    for (const auto& ch : c.chunks) s.feed(ch, on);
    s.finish(on);
    EXPECT_EQ(got, c.lines) << c.chunks[0].substr(0, 10);
  }
  EXPECT_EQ(shellbg::log_text("  a b \t\r", false), "  a b");
  EXPECT_EQ(shellbg::log_text("x\u3000", false), "x");
  EXPECT_EQ(shellbg::log_text("ab\xe4\xb8", true), "ab…");  // a character cut in two
}
