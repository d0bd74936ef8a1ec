// The full-screen interface in a real terminal: tmux runs it, send-keys types and capture-pane
// reads the screen. Each test starts its own tmux server on a socket in its own temporary folder
// and ends that server by its process id.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "tui/text.hpp"
#include "util/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path harness_path() { return fs::path(QAV_BINARY).parent_path() / "tui_harness"; }

// A tmux server of this test with one pane of the given size running `script` under sh.
class Tmux {
 public:
  Tmux(const fs::path& dir, int w, int h, const std::string& script) : sock_((dir / "tmux.sock").string()) {
    fs::path file = dir / "pane.sh";
    std::ofstream(file) << script;
    auto r = tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(w), "-y", std::to_string(h), "sh " + file.string()});
    ok_ = r.exit_code == 0;
    if (!ok_) {
      error_ = r.err;
      return;
    }
    auto pid = tmux({"display-message", "-p", "-t", "t", "#{pid}"});
    server_pid_ = std::atoi(pid.out.c_str());
  }
  ~Tmux() {
    if (server_pid_ > 0) ::kill(server_pid_, SIGTERM);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  testsupport::ProcessResult tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "LC_ALL=C.UTF-8", "tmux", "-u", "-f", "/dev/null", "-S", sock_};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_process(argv, {}, 20s);
  }
  void keys(std::vector<std::string> ks) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), ks.begin(), ks.end());
    tmux(args);
  }
  void type(const std::string& text) { keys({"-l", text}); }
  std::vector<std::string> screen() {
    std::vector<std::string> rows;
    std::stringstream ss(tmux({"capture-pane", "-p", "-t", "t"}).out);
    for (std::string line; std::getline(ss, line);) rows.push_back(line);
    return rows;
  }
  std::string text() {
    std::string all;
    for (auto& r : screen()) all += r + "\n";
    return all;
  }
  // Waits (generously: the machine may be loaded) until the screen holds `needle`.
  bool wait_for(const std::string& needle, std::chrono::seconds timeout = 30s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool wait_gone(const std::string& needle, std::chrono::seconds timeout = 30s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (text().find(needle) == std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string sock_;
  bool ok_ = false;
  std::string error_;
  int server_pid_ = -1;
};

// The pane script's files appear whole (see pane_script).
bool wait_file(const fs::path& p, std::chrono::seconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The pane script: terminal settings before and after the program, and its exit code. Each file
// is written aside and then renamed into place: the shell creates a redirection's file before
// the command has written anything, and on a loaded machine the test would read it empty.
std::string pane_script(const fs::path& dir, const std::string& command) {
  auto put = [&](const std::string& what, const std::string& name) {
    const std::string path = (dir / name).string();
    return what + " > " + path + ".part && mv " + path + ".part " + path + "\n";
  };
  return put("stty -a", "before.txt") + command + "\n" + put("echo $?", "code.txt") + put("stty -a", "after.txt") +
         "exec sleep 600\n";
}

std::string env_prefix(const fs::path& data) { return "QAV_DATA_DIR='" + data.string() + "' QAV_TUI=1 "; }

int row_of(const std::vector<std::string>& rows, const std::string& needle) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].find(needle) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// The checks of the frame every screen shares: status bar, input box.
void expect_frame(const std::vector<std::string>& rows, int w, int h, bool busy) {
  ASSERT_EQ(static_cast<int>(rows.size()), h);
  EXPECT_TRUE(rows[0].starts_with(" QAV · ")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with(busy ? "● 思考中" : "○ 就绪")) << rows[0];
  EXPECT_TRUE(rows[h - 3].starts_with(busy ? "╭ 输入（思考中" : "╭ 输入（Enter发送")) << rows[h - 3];
  EXPECT_TRUE(rows[h - 3].ends_with("╮")) << rows[h - 3];
  EXPECT_TRUE(rows[h - 2].starts_with("│")) << rows[h - 2];
  EXPECT_TRUE(rows[h - 2].ends_with("│")) << rows[h - 2];
  EXPECT_EQ(rows[h - 1], "╰" + repeated("─", w - 2) + "╯");
}

constexpr std::string_view kHarnessAnswer =
    "这是一个用来检查换行的中文回答，每个汉字占两列，所以一行放不下的时候要在正确的列上换行，不能把字切成两半。"
    "宽屏上也一样：一百二十列的终端里，这段回答同样要折成两行以上，每一行都不能超过右边的边框。";

// The rows of the answer on screen, from its first row ("HH:MM AI ...") on, joined back.
void expect_answer_wrapped(const std::vector<std::string>& rows, std::string_view answer, int w) {
  int first = row_of(rows, " AI " + std::string(tui::full::clusters(answer)[0].text));
  ASSERT_GE(first, 0);
  std::string line = rows[static_cast<size_t>(first)].substr(0, 6) + "AI " + std::string(answer);
  auto want = tui::full::wrap(line, static_cast<size_t>(w));
  ASSERT_GE(want.size(), 2u);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_LT(static_cast<size_t>(first) + i, rows.size());
    EXPECT_EQ(rows[static_cast<size_t>(first) + i], want[i]) << "row " << i;
  }
  // Each full row is filled to the last column that a wide character can reach.
  EXPECT_GE(tui::full::text_width(want[0]), static_cast<size_t>(w - 2));
}

class TuiTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::run_process({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
    data_ = dir_.path() / "data";
    fs::create_directories(data_);
  }
  qav_test::TempDir dir_;
  fs::path data_;
};

TEST_F(TuiTmux, ChatScrollCompletionInterruptAndRestoreAt80x24) {
  const int w = 80, h = 24;
  Tmux t(dir_.path(), w, h, pane_script(dir_.path(), env_prefix(data_) + "'" + harness_path().string() + "'"));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(t.wait_for("（全屏界面 · 输入 /help 查看命令）")) << t.text();
  auto rows = t.screen();
  expect_frame(rows, w, h, false);
  // No provider is configured in the fresh data directory.
  EXPECT_GE(row_of(rows, "ERR [提示] AI 尚未配置"), 0);

  // A chat line: separator, echo, the streamed answer wrapped by display width, the tool call.
  t.type("hello");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("AI 完成。")) << t.text();
  rows = t.screen();
  expect_frame(rows, w, h, false);
  EXPECT_GE(row_of(rows, "────── 回合 ───"), 0);
  EXPECT_GE(row_of(rows, " 你 你: hello"), 0);
  expect_answer_wrapped(rows, kHarnessAnswer, w);
  int tool = row_of(rows, "tool   ▶ shell → OK");
  ASSERT_GE(tool, 0);
  EXPECT_NE(rows[static_cast<size_t>(tool) + 1].find(" tool     {"), std::string::npos) << rows[static_cast<size_t>(tool) + 1];

  // Tab completion: one step to the common prefix, then the candidates.
  t.type("/t");
  t.keys({"Tab"});
  ASSERT_TRUE(t.wait_for("│/to ")) << t.text();
  t.keys({"Tab"});
  ASSERT_TRUE(t.wait_for("可用命令: /todo /tools")) << t.text();
  t.keys({"C-u"});
  ASSERT_TRUE(t.wait_gone("│/to ")) << t.text();

  // Scrolling: 15 rows up and back.
  t.type("long");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("line 40")) << t.text();
  ASSERT_TRUE(t.wait_for("○ 就绪")) << t.text();
  EXPECT_TRUE(t.screen()[static_cast<size_t>(h - 4)].ends_with(" line 40"));
  t.keys({"PPage"});
  ASSERT_TRUE(t.wait_gone("line 40")) << t.text();
  EXPECT_TRUE(t.screen()[static_cast<size_t>(h - 4)].ends_with(" line 25")) << t.text();
  t.keys({"NPage"});
  ASSERT_TRUE(t.wait_for("line 40")) << t.text();

  // Esc interrupts a running turn.
  t.type("slow");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("AI 思考")) << t.text();
  expect_frame(t.screen(), w, h, true);
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_for("[interrupt] 已请求中断当前回合…")) << t.text();
  ASSERT_TRUE(t.wait_for("ERR 错误：已中断")) << t.text();
  expect_frame(t.screen(), w, h, false);

  // Ctrl+C ends the program and gives the terminal back as it was.
  t.keys({"C-c"});
  ASSERT_TRUE(wait_file(dir_.path() / "after.txt")) << t.text();
  EXPECT_EQ(read_file(dir_.path() / "code.txt"), "0\n");
  EXPECT_EQ(read_file(dir_.path() / "before.txt"), read_file(dir_.path() / "after.txt"));
  EXPECT_NE(read_file(data_ / "audit.json").find("app.quit"), std::string::npos);
}

TEST_F(TuiTmux, PanelsWideAnswerAndQuitAt120x40) {
  const int w = 120, h = 40;
  Tmux t(dir_.path(), w, h, pane_script(dir_.path(), env_prefix(data_) + "'" + harness_path().string() + "'"));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(t.wait_for("（全屏界面 · 输入 /help 查看命令）")) << t.text();
  expect_frame(t.screen(), w, h, false);
  t.type("你好");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("AI 完成。")) << t.text();
  auto rows = t.screen();
  expect_frame(rows, w, h, false);
  expect_answer_wrapped(rows, kHarnessAnswer, w);

  // The sessions panel: 30 columns on the left with its title and right border.
  t.keys({"F2"});
  ASSERT_TRUE(t.wait_for("会话 (F2 切换)")) << t.text();
  rows = t.screen();
  EXPECT_TRUE(rows[1].starts_with("会话 (F2 切换)")) << rows[1];
  EXPECT_TRUE(rows[0].ends_with("○ 就绪 · F2开")) << rows[0];
  for (int y = 1; y < h - 3; ++y)
    EXPECT_EQ(tui::full::text_width(rows[static_cast<size_t>(y)].substr(0, rows[static_cast<size_t>(y)].find("│"))), 29u)
        << "row " << y << ": " << rows[static_cast<size_t>(y)];
  t.keys({"F2"});
  ASSERT_TRUE(t.wait_gone("会话 (F2 切换)")) << t.text();

  // "/quit": the goodbye, then the terminal is restored and the process ends with 0.
  t.type("/quit");
  t.keys({"Enter"});
  ASSERT_TRUE(wait_file(dir_.path() / "after.txt")) << t.text();
  EXPECT_EQ(read_file(dir_.path() / "code.txt"), "0\n");
  EXPECT_EQ(read_file(dir_.path() / "before.txt"), read_file(dir_.path() / "after.txt"));
}

// However the program ends, the terminal settings are those it found.
TEST_F(TuiTmux, RestoresTerminalOnSignalAndPanic) {
  struct Case {
    std::string name;
    int signal;         // sent to the program; 0: type `line` instead
    std::string line;
    std::string code;   // the shell's exit status of the program
  };
  const std::vector<Case> cases = {
      {"terminated", SIGTERM, "", "143\n"},
      {"hung up", SIGHUP, "", "129\n"},
      {"thread panic", 0, "panic", "134\n"},
  };
  for (const auto& c : cases) {
    qav_test::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::create_directories(data);
    fs::path pid_file = dir.path() / "pid.txt";
    std::string cmd = "sh -c 'echo $$ > " + pid_file.string() + "; exec env " + env_prefix(data) + "\"" +
                      harness_path().string() + "\"'";
    Tmux t(dir.path(), 80, 24, pane_script(dir.path(), cmd));
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for("（全屏界面 · 输入 /help 查看命令）")) << c.name << t.text();
    if (c.signal) {
      int pid = std::atoi(read_file(pid_file).c_str());
      ASSERT_GT(pid, 0) << c.name;
      ::kill(pid, c.signal);
    } else {
      t.type(c.line);
      t.keys({"Enter"});
    }
    ASSERT_TRUE(wait_file(dir.path() / "after.txt")) << c.name << t.text();
    EXPECT_EQ(read_file(dir.path() / "code.txt"), c.code) << c.name;
    EXPECT_EQ(read_file(dir.path() / "before.txt"), read_file(dir.path() / "after.txt")) << c.name;
    // The normal screen is back: the alternate screen's frame is gone.
    EXPECT_EQ(t.text().find("╭ 输入"), std::string::npos) << c.name << t.text();
  }
}

// The same road through the program itself, against the fake provider. It needs the program's
// terminal mode with the full-screen interface; until the program has it, the test is skipped.
TEST_F(TuiTmux, ProgramChatsAgainstFakeProvider) {
  auto probe = testsupport::run_process({"env", "QAV_DATA_DIR=" + data_.string(), QAV_BINARY, "tui", "--plain"}, "/quit\n", 30s);
  if (probe.out.find("QAV TUI v") == std::string::npos) GTEST_SKIP() << "the program has no terminal mode yet";

  fakes::FakeProvider fake;
  fake.start();
  fakes::FakeReply tool = fakes::FakeReply::with_tool("shell", {{"command", "echo hi"}});
  fake.push(tool);
  fakes::FakeReply answer = fakes::FakeReply::with_text(std::string(kHarnessAnswer));
  for (const auto& c : tui::full::clusters(kHarnessAnswer)) answer.text_chunks.emplace_back(c.text);
  fake.push(answer);
  fakes::FakeReply slow = fakes::FakeReply::with_text("慢慢地回答 " + repeated("字", 50));
  slow.text_chunks.assign(50, "字");
  slow.chunk_delay = 300ms;
  fake.set_default(slow);
  nlohmann::json cfg = {{"providers",
                         {{{"id", "p"}, {"name", "fake"}, {"protocol", "openai"}, {"base_url", fake.base_url() + "/v1"},
                           {"api_key", "sk-test"}, {"model", "m-1"}, {"active", true}}}}};
  std::ofstream(data_ / "ai_config.json") << cfg.dump();

  const int w = 80, h = 24;
  Tmux t(dir_.path(), w, h, pane_script(dir_.path(), env_prefix(data_) + "'" + std::string(QAV_BINARY) + "' tui"));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(t.wait_for("（全屏界面 · 输入 /help 查看命令）")) << t.text();
  expect_frame(t.screen(), w, h, false);
  t.type("hello");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("右边的边框。", 60s)) << t.text();
  ASSERT_TRUE(t.wait_for("○ 就绪", 60s)) << t.text();
  auto rows = t.screen();
  expect_answer_wrapped(rows, kHarnessAnswer, w);
  EXPECT_GE(row_of(rows, "▶ shell → OK"), 0) << t.text();
  t.type("/t");
  t.keys({"Tab", "Tab"});
  ASSERT_TRUE(t.wait_for("可用命令: /todo /tools")) << t.text();
  t.keys({"C-u"});
  t.type("again");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("字字字", 60s)) << t.text();
  t.keys({"Escape"});
  // The program answers Esc with the line handler's own text; the turn ends either way.
  ASSERT_TRUE(t.wait_for("○ 就绪", 60s)) << t.text();
  t.keys({"C-c"});
  ASSERT_TRUE(wait_file(dir_.path() / "after.txt")) << t.text();
  EXPECT_EQ(read_file(dir_.path() / "code.txt"), "0\n");
  EXPECT_EQ(read_file(dir_.path() / "before.txt"), read_file(dir_.path() / "after.txt"));
  // A run that did more than quit writes its records to the audit log as it ends.
  EXPECT_NE(read_file(data_ / "audit.json").find("app.quit"), std::string::npos);
  fake.stop();
}

// A full-screen run whose input only quits leaves its records in the audit journal for the next
// process, as line mode does: its exit does not rewrite the log.
TEST_F(TuiTmux, ProgramQuitOnlyLeavesItsRecordsInTheJournal) {
  const int w = 80, h = 24;
  Tmux t(dir_.path(), w, h, pane_script(dir_.path(), env_prefix(data_) + "'" + std::string(QAV_BINARY) + "' tui"));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(t.wait_for("（全屏界面 · 输入 /help 查看命令）")) << t.text();
  t.type("/quit");
  t.keys({"Enter"});
  ASSERT_TRUE(wait_file(dir_.path() / "after.txt")) << t.text();
  EXPECT_EQ(read_file(dir_.path() / "code.txt"), "0\n");
  EXPECT_EQ(read_file(data_ / "audit.json").find("app.quit"), std::string::npos);
  EXPECT_NE(read_file(data_ / "audit.json.journal").find("app.quit"), std::string::npos);
}

// The program's full screen streams answers as they come, shows a finished background job's
// report and the follow-up answer, and redraws when the terminal is resized.
TEST_F(TuiTmux, ProgramStreamsShowsJobReportsAndRedrawsOnResize) {
  fakes::FakeProvider fake;
  fake.start();
  fake.push(fakes::FakeReply::with_tool("shell", {{"command", "sleep 3; echo job-output-42"}, {"background", true}}));
  fake.push(fakes::FakeReply::with_text("Started it."));
  fake.push(fakes::FakeReply::with_text("The job said 42."));
  fakes::FakeReply slow = fakes::FakeReply::with_text(repeated("字", 60));
  slow.text_chunks.assign(60, "字");
  slow.chunk_delay = 300ms;
  fake.set_default(slow);
  nlohmann::json cfg = {{"providers",
                         {{{"id", "p"}, {"name", "fake"}, {"protocol", "openai"}, {"base_url", fake.base_url() + "/v1"},
                           {"api_key", "sk-test"}, {"model", "m-1"}, {"active", true}}}}};
  std::ofstream(data_ / "ai_config.json") << cfg.dump();

  const int w = 80, h = 24;
  Tmux t(dir_.path(), w, h, pane_script(dir_.path(), env_prefix(data_) + "'" + std::string(QAV_BINARY) + "' tui"));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(t.wait_for("（全屏界面 · 输入 /help 查看命令）")) << t.text();

  // A background job: its report and the model's follow-up answer appear when it ends.
  t.type("start the job");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("Started it.", 60s)) << t.text();
  ASSERT_TRUE(t.wait_for("[后台任务完成]", 60s)) << t.text();
  ASSERT_TRUE(t.wait_for("The job said 42.", 60s)) << t.text();

  // A slow answer shows its pieces while it still streams.
  t.type("again");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("AI 字字字", 60s)) << t.text();
  auto rows = t.screen();
  expect_frame(rows, w, h, true);
  EXPECT_EQ(t.text().find(repeated("字", 60)), std::string::npos) << "the whole answer came at once";
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_for("○ 就绪", 60s)) << t.text();

  // A resize redraws at the new size without any key.
  t.tmux({"resize-window", "-t", "t", "-x", "100", "-y", "30"});
  const std::string bottom = "╰" + repeated("─", 98) + "╯";
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && (t.screen().size() != 30u || t.screen().back() != bottom))
    std::this_thread::sleep_for(50ms);
  expect_frame(t.screen(), 100, 30, false);

  t.keys({"C-c"});
  ASSERT_TRUE(wait_file(dir_.path() / "after.txt")) << t.text();
  EXPECT_EQ(read_file(dir_.path() / "code.txt"), "0\n");
  fake.stop();
}

}  // namespace
