// The terminal interface as a user meets it: the real program in line mode, driven through a pipe
// and through a pseudo-terminal, against the fake provider, in a data directory of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Wire { Pipe, Pty };

// A child whose standard input and output are a pipe pair or one pseudo-terminal. The test
// writes lines and waits for texts in what the child printed.
class Interactive {
 public:
  Interactive(Wire wire, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const fs::path& cwd) {
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    int master = -1;
    std::string slave_name;
    if (wire == Wire::Pipe) {
      if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    } else {
      master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
      slave_name = ::ptsname(master);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (wire == Wire::Pipe) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(out_pipe[1], 2);
      } else {
        ::setsid();
        int slave = ::open(slave_name.c_str(), O_RDWR);
        termios t{};
        ::tcgetattr(slave, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // the test's own lines stay out of the output
        ::tcsetattr(slave, TCSANOW, &t);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
      }
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::unsetenv("QAV_WORKER_TOKEN");
      ::unsetenv("QAV_HEADLESS");
      ::unsetenv("QAV_TUI");
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (wire == Wire::Pipe) {
      ::close(in_pipe[0]);
      ::close(out_pipe[1]);
      in_ = in_pipe[1];
      out_ = out_pipe[0];
    } else {
      in_ = out_ = master;
    }
  }
  ~Interactive() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0 && out_ != in_) ::close(out_);
  }
  Interactive(const Interactive&) = delete;
  Interactive& operator=(const Interactive&) = delete;

  bool started() const { return pid_ > 0 && in_ >= 0; }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (in_ != out_) {
      ::close(in_);
      in_ = -1;
    }
  }
  // Waits until the output after the mark holds `needle`, then moves the mark behind it.
  bool expect(std::string_view needle, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto at = out_text_.find(needle, mark_); at != std::string::npos) {
        mark_ = at + needle.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) {
        ADD_FAILURE() << "no \"" << needle << "\" in output after:\n" << out_text_.substr(mark_);
        return false;
      }
    }
  }
  // Waits for the child's end; its exit code, or -1 on time-out or a signal.
  int wait_exit(std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (pump(50)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      pump(50);
    }
    return -1;
  }
  const std::string& output() const { return out_text_; }

 private:
  // Reads what is there within `ms`; false at end of output (or an error).
  bool pump(int ms) {
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r <= 0) return r == 0;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    out_text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool exited_ = false;
  std::string out_text_;
  size_t mark_ = 0;
};

// A data directory whose provider is the fake one, and a folder to start in.
struct Fixture {
  qav_test::TempDir data, work;
  fakes::FakeProvider fake;

  explicit Fixture(bool with_provider = true) {
    fake.start();
    if (with_provider) {
      Json cfg{{"providers", Json::array({Json{{"id", "p1"}, {"name", "Fake"}, {"protocol", "openai"},
                                               {"base_url", fake.base_url() + "/v1"}, {"api_key", "sk-test"},
                                               {"model", "fake-model"}, {"active", true}}})}};
      EXPECT_TRUE(util::write_atomic(data.path() / "ai_config.json", cfg.dump()));
    }
    Json tool{{"id", "t_weather"}, {"name", "weather"}, {"description", "Today's weather"},
              {"parameters", Json{{"type", "object"}, {"properties", Json{{"city", Json{{"type", "string"}}}}}}},
              {"kind", Json{{"kind", "remote"}, {"url", "http://127.0.0.1:9/"}}}, {"created_by", "user"},
              {"created_at", "2026-01-01 00:00:00"}, {"enabled", true}};
    EXPECT_TRUE(util::write_atomic(data.path() / "tools.json", Json::array({tool}).dump()));
  }
  std::map<std::string, std::string> env() const {
    return {{"QAV_DATA_DIR", data.path().string()}, {"HOME", data.path().string()}, {"TERM", "xterm"}};
  }
  Json sessions() const { return Json::parse(util::read_file(data.path() / "sessions.json").value_or("{}")); }
};

class TerminalProcess : public ::testing::TestWithParam<Wire> {};

TEST_P(TerminalProcess, ChatSessionsListingsInterruptAndQuit) {
  Fixture s;
  Interactive term(GetParam(), {QAV_BINARY, "tui", "--plain"}, s.env(), s.work.path());
  ASSERT_TRUE(term.started());
  const bool tty = GetParam() == Wire::Pty;

  ASSERT_TRUE(term.expect(tty ? "\x1b[1;35m╭─ QAV TUI v" : "QAV TUI v"));
  ASSERT_TRUE(term.expect("/help"));
  ASSERT_TRUE(term.expect("Tool calls run without asking here"));
  ASSERT_TRUE(term.expect(tty ? "\x1b[1;32mqav>\x1b[0m " : "qav> "));

  term.send("hello there");
  ASSERT_TRUE(term.expect("you: hello there"));
  ASSERT_TRUE(term.expect("⏳ Thinking…"));
  ASSERT_TRUE(term.expect("Hello from the fake provider."));
  ASSERT_TRUE(term.expect("└─ "));
  if (tty) {
    ASSERT_TRUE(term.expect("tok"));  // the session's prompt tokens
  }

  term.send("/sessions");
  ASSERT_TRUE(term.expect("[ 2]"));
  const std::string first = s.sessions()["active"].get<std::string>();
  ASSERT_EQ(first.size(), 32u);

  term.send("/new Plan B");
  ASSERT_TRUE(term.expect("created and switched"));
  term.send("/use " + first.substr(0, 6));
  ASSERT_TRUE(term.expect("Switched to " + first.substr(0, 8)));
  term.send("/rename Renamed one");
  ASSERT_TRUE(term.expect("renamed → Renamed one"));
  term.send("/new Scratch");
  ASSERT_TRUE(term.expect("created and switched"));
  term.send("/delete");
  ASSERT_TRUE(term.expect("deleted (Scratch)"));
  term.send("/use " + first.substr(0, 6));
  ASSERT_TRUE(term.expect("Switched to"));

  term.send("/goals");
  ASSERT_TRUE(term.expect("(no goals)"));
  term.send("/todo");
  ASSERT_TRUE(term.expect("(no todos)"));
  term.send("/tools");
  ASSERT_TRUE(term.expect("weather          remote   Today's weather"));
  term.send("/mem likes green tea");
  ASSERT_TRUE(term.expect("Memory saved: "));
  term.send("/pwd");
  ASSERT_TRUE(term.expect(s.work.path().string()));  // the folder it started in
  qav_test::TempDir elsewhere;
  term.send("/cd " + elsewhere.path().string());
  ASSERT_TRUE(term.expect("Workspace → " + elsewhere.path().string()));
  term.send("/pwd");
  ASSERT_TRUE(term.expect(elsewhere.path().string()));
  term.send("/cd relative");
  ASSERT_TRUE(term.expect("Error: Use absolute path"));

  // A long answer, stopped while it streams.
  fakes::FakeReply slow;
  for (int i = 0; i < 200; ++i) slow.text_chunks.push_back(fmt::format("piece{} ", i));
  slow.chunk_delay = 100ms;
  s.fake.push(slow);
  term.send("tell me a long story");
  ASSERT_TRUE(term.expect("piece1 "));
  term.send("/INTERRUPT ");
  ASSERT_TRUE(term.expect("[interrupt] stop requested…"));
  ASSERT_TRUE(term.expect("Error: 对话已中断"));
  term.send("/interrupt");
  ASSERT_TRUE(term.expect("[interrupt] no turn in progress"));

  term.send("/quit");
  ASSERT_TRUE(term.expect("Bye."));
  EXPECT_EQ(term.wait_exit(), 0);
  if (!tty) {
    EXPECT_EQ(term.output().find('\x1b'), std::string::npos);
  }
  EXPECT_EQ(term.output().find("piece199"), std::string::npos);

  // What stayed on disk.
  Json sessions = s.sessions();
  std::map<std::string, std::string> titles;
  std::string first_messages;
  for (const auto& ses : sessions["sessions"]) {
    titles[ses["id"].get<std::string>()] = ses["title"].get<std::string>();
    if (ses["id"] == first) first_messages = ses["messages"].dump();
  }
  EXPECT_EQ(titles[first], "Renamed one");
  EXPECT_NE(first_messages.find("hello there"), std::string::npos);
  EXPECT_NE(first_messages.find("Hello from the fake provider."), std::string::npos);
  for (const auto& [id, title] : titles) EXPECT_NE(title, "Scratch");
  const std::string audit = util::read_file(s.data.path() / "audit.json").value_or("");
  EXPECT_NE(audit.find("\"app.start\""), std::string::npos);
  EXPECT_NE(audit.find("\"app.quit\""), std::string::npos);
  EXPECT_NE(util::read_file(s.data.path() / "memories.json").value_or("").find("likes green tea"), std::string::npos);
  // The workspace root of the run was never written to the configuration.
  EXPECT_EQ(util::read_file(s.data.path() / "config.json").value_or("").find(s.work.path().string()), std::string::npos);
}

TEST_P(TerminalProcess, ChatWithAShellToolCall) {
  Fixture s;
  s.fake.push(fakes::FakeReply::with_tool("shell", Json{{"command", "echo tool-ran-$((40+2))"}}, "Let me run it."));
  s.fake.push(fakes::FakeReply::with_text("The shell printed it."));
  Interactive term(GetParam(), {QAV_BINARY, "tui", "--plain"}, s.env(), s.work.path());
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.expect("qav>"));
  term.send("run the echo");
  ASSERT_TRUE(term.expect("Let me run it."));
  ASSERT_TRUE(term.expect("▶ shell → OK"));
  ASSERT_TRUE(term.expect("\"command\": \"echo tool-ran-$((40+2))\""));
  ASSERT_TRUE(term.expect("The shell printed it."));
  ASSERT_TRUE(term.expect("└─ "));
  term.send("/quit");
  EXPECT_EQ(term.wait_exit(), 0);
  // The tool's output went back to the model.
  auto last = s.fake.last_request();
  ASSERT_TRUE(last.has_value());
  EXPECT_NE(last->body.find("tool-ran-42"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Wires, TerminalProcess, ::testing::Values(Wire::Pipe, Wire::Pty),
                         [](const auto& info) { return info.param == Wire::Pipe ? "Pipe" : "Pty"; });

TEST(TerminalProcessPlain, NoProviderEmptyLinesAndEndOfInput) {
  Fixture s(false);
  Interactive term(Wire::Pipe, {QAV_BINARY, "--plain", "tui"}, s.env(), s.work.path());
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.expect("QAV TUI v"));
  ASSERT_TRUE(term.expect("[Note] No AI provider configured — open desktop Settings → AI.\nqav> "));
  term.send("   ");
  term.send("");
  ASSERT_TRUE(term.expect("qav> qav> "));
  term.send("/nope");
  ASSERT_TRUE(term.expect("Error: Unknown /nope — try /help\nqav> "));
  term.close_input();
  ASSERT_TRUE(term.expect("Bye.\n"));
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_NE(util::read_file(s.data.path() / "audit.json").value_or("").find("\"app.quit\""), std::string::npos);
}

// Whether any process of the group still exists, polled for a while.
bool group_gone(pid_t pgid, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(TerminalProcessPlain, QuitEndsBackgroundJobsAndWritesPendingMemories) {
  Fixture s;
  const fs::path pid_file = s.work.path() / "job.pid";
  s.fake.push(fakes::FakeReply::with_tool(
      "shell", Json{{"command", "echo $$ > '" + pid_file.string() + "'; exec sleep 300"}, {"background", true}}));
  // A round of memories only ends the turn.
  s.fake.push(fakes::FakeReply::with_tool("add_memory", Json{{"content", "the user likes green tea"}}));
  Interactive term(Wire::Pipe, {QAV_BINARY, "tui", "--plain"}, s.env(), s.work.path());
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.expect("qav> "));
  term.send("start the job and remember my tea");
  ASSERT_TRUE(term.expect("▶ add_memory → OK"));
  ASSERT_TRUE(term.expect("└─ "));
  // The job runs (it has written its process id; on a loaded machine that can take a moment).
  pid_t pgid = 0;
  for (int i = 0; i < 200 && pgid <= 0; ++i) {
    pgid = std::atoi(util::read_file(pid_file).value_or("0").c_str());
    if (pgid <= 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(pgid, 0);
  // Leave at once: the memory's late write is most likely still pending.
  term.send("/quit");
  ASSERT_TRUE(term.expect("Bye."));
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_NE(util::read_file(s.data.path() / "memories.json").value_or("").find("the user likes green tea"),
            std::string::npos);
  const bool gone = group_gone(pgid, 30s);
  if (!gone) ::kill(-pgid, SIGKILL);
  EXPECT_TRUE(gone) << "the job's process group outlived the program";
}

TEST(TerminalProcessPlain, TwoTerminalsKeepEachOthersMemories) {
  Fixture s(false);
  Interactive a(Wire::Pipe, {QAV_BINARY, "tui", "--plain"}, s.env(), s.work.path());
  Interactive b(Wire::Pipe, {QAV_BINARY, "tui", "--plain"}, s.env(), s.work.path());
  ASSERT_TRUE(a.started());
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(a.expect("qav> "));
  ASSERT_TRUE(b.expect("qav> "));
  a.send("/mem noted in the first terminal");
  ASSERT_TRUE(a.expect("Memory saved: "));
  b.send("/mem noted in the second terminal");
  ASSERT_TRUE(b.expect("Memory saved: "));
  std::this_thread::sleep_for(1500ms);  // both late writes made
  a.send("/mem the first terminal again");
  ASSERT_TRUE(a.expect("Memory saved: "));
  a.send("/quit");
  b.send("/quit");
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(b.wait_exit(), 0);
  const std::string mems = util::read_file(s.data.path() / "memories.json").value_or("");
  for (const char* text : {"noted in the first terminal", "noted in the second terminal", "the first terminal again"}) {
    const size_t at = mems.find(text);
    EXPECT_NE(at, std::string::npos) << text << " in " << mems;
    EXPECT_EQ(mems.find(text, at + 1), std::string::npos) << text << " stored twice in " << mems;
  }
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Input that only quits leaves the run's audit records in the journal (the exit skips the
// rewrite and its wait for the disk); a later run that does more writes them all to the file.
TEST(TerminalProcessPlain, QuitOnlyRunsLeaveTheirRecordsToTheNextRun) {
  Fixture s(false);
  const auto file = s.data.path() / "audit.json", journal = s.data.path() / "audit.json.journal";
  const testsupport::EnvVars env{{"QAV_DATA_DIR", s.data.path().string()}, {"HOME", s.data.path().string()}};
  for (const char* input : {"/quit\n", "/exit\n"}) {
    auto r = testsupport::run_process({QAV_BINARY, "tui", "--plain"}, input, 60s, {}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Bye."), std::string::npos);
  }
  EXPECT_EQ(count(util::read_file(file).value_or(""), "\"app.quit\""), 0u);
  EXPECT_EQ(count(util::read_file(journal).value_or(""), "\"app.quit\""), 2u);
  auto r = testsupport::run_process({QAV_BINARY, "tui", "--plain"}, "/help\n/quit\n", 60s, {}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string audit = util::read_file(file).value_or("");
  EXPECT_EQ(count(audit, "\"app.start\""), 3u) << audit;
  EXPECT_EQ(count(audit, "\"app.quit\""), 3u) << audit;
  EXPECT_EQ(util::read_file(journal).value_or("?"), "");
}

TEST(TerminalProcessPlain, SkipsLinesThatAreNotUtf8OrTooLong) {
  Fixture s(false);
  qav_test::ScopedEnv dir("QAV_DATA_DIR", s.data.path().string());
  std::string input = "/help\n\xff\n/mem kept?\n/mem " + std::string(2 * 1024 * 1024, 'x') + "\n/mem kept too\n";
  auto r = testsupport::run_process({QAV_BINARY, "tui", "--plain"}, input, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const size_t help = r.out.find("Commands:");
  const size_t skipped = r.out.find("Error: Line skipped: not valid UTF-8\n");
  const size_t long_line = r.out.find("Error: Line too long: more than 1048576 bytes; skipped\n");
  ASSERT_NE(help, std::string::npos) << r.out;
  ASSERT_NE(skipped, std::string::npos) << r.out;
  ASSERT_NE(long_line, std::string::npos) << r.out.substr(0, 4000);
  EXPECT_LT(help, skipped);
  EXPECT_LT(skipped, long_line);
  EXPECT_NE(r.out.find("Bye."), std::string::npos);
  const std::string mems = util::read_file(s.data.path() / "memories.json").value_or("");
  EXPECT_NE(mems.find("kept?"), std::string::npos);
  EXPECT_NE(mems.find("kept too"), std::string::npos);
  EXPECT_EQ(mems.find("xxxx"), std::string::npos);
  EXPECT_LT(r.out.size(), 100000u);
}

TEST(TerminalProcessPlain, ControlSequencesInStoredAndModelTextArePrintedVisibly) {
  Fixture s;
  const std::string hostile = "\x1b]52;c;aGVsbG8=\x07\x1b[2J\r\xc2\x9b";  // the last is U+009B (CSI)
  Json goal{{"id", "1"},          {"ts", "2026-01-01 00:00:00"}, {"updated_ts", "2026-01-01 00:00:00"},
            {"title", "plan " + hostile}, {"detail", ""},        {"status", "active"},
            {"source", "ai-self"}, {"session_id", nullptr}};
  ASSERT_TRUE(util::write_atomic(s.data.path() / "goals.json", Json::array({goal}).dump()));
  fakes::FakeReply reply = fakes::FakeReply::with_text("Look " + hostile + " here");
  reply.text_chunks = {"Look \x1b]52;c;", "aGVsbG8=\x07\x1b[2J", "\r\xc2\x9b here"};
  s.fake.push(reply);
  Interactive term(Wire::Pipe, {QAV_BINARY, "tui", "--plain"}, s.env(), s.work.path());
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.expect("qav> "));
  term.send("/goals");
  ASSERT_TRUE(term.expect("[active] plan ␛]52;c;aGVsbG8=␇␛[2J␍<U+009B>\n"));
  term.send("show me");
  ASSERT_TRUE(term.expect("Look ␛]52;c;aGVsbG8=␇␛[2J␍<U+009B> here"));
  term.send("/quit");
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_EQ(term.output().find('\x1b'), std::string::npos);
  EXPECT_EQ(term.output().find('\x07'), std::string::npos);
}

TEST(TerminalProcessPlain, ModesNotInThisBuildEndWithAMessage) {
  qav_test::TempDir data;
  qav_test::ScopedEnv dir("QAV_DATA_DIR", data.path().string());
  qav_test::ScopedEnv headless("QAV_HEADLESS", "1");
  qav_test::ScopedEnv worker("QAV_WORKER_TOKEN", std::nullopt);
  qav_test::ScopedEnv no_display("DISPLAY", std::nullopt);
  qav_test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  // Guardian mode loads nothing: without a client key to verify with it logs why and ends.
  const auto log = data.path() / "guardian.log";
  auto guardian = testsupport::run_process(
      {QAV_BINARY, "--qav-guardian", (data.path() / "guardian.json").string(), log.string()}, "", 30s);
  EXPECT_EQ(guardian.exit_code, 0) << guardian.err;
  auto logged = util::read_file(log);
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("\"event\":\"tamper\",\"detail\":\"config unreadable; cannot verify handshake; exiting\""),
            std::string::npos)
      << *logged;
  EXPECT_FALSE(std::filesystem::exists(data.path() / "config.json"));
  // The desktop mode: without a display its build fails; a build without desktop support says so.
  auto desktop = testsupport::run_process({QAV_BINARY}, "", 30s);
#if QAV_TEST_DESKTOP
  EXPECT_EQ(desktop.exit_code, 101);
  EXPECT_NE(desktop.err.find("error while building QAV: cannot open display"), std::string::npos) << desktop.err;
#else
  EXPECT_EQ(desktop.exit_code, 2);
  EXPECT_NE(desktop.err.find("not available in this build"), std::string::npos) << desktop.err;
#endif
}

}  // namespace
