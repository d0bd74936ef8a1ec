// The "shell" and "shell_log" tools with real bash: arguments, the sandboxed working directory,
// waited runs of one session one at a time, and the layout of a job's log.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "config/config.hpp"
#include "registry/dispatch.hpp"
#include "shellbg/jobs.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "tools/shell_tools.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using util::json::Json;

namespace {

const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 40; ++i) r += "─";
  return r;
}();

struct ShellTools : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());

  void SetUp() override {
    ctx->config.lock()->default_shell = "bash";
    tools::install_shell_tools(*ctx);
  }

  Result<Json> shell(const Json& params, std::optional<std::string> session = std::string("s")) {
    return registry::builtin_invoke(*ctx, "shell", params, "ai-self", session);
  }
  Result<Json> shell_log(const Json& params) {
    return registry::builtin_invoke(*ctx, "shell_log", params, "ai-self", std::nullopt);
  }
};

}  // namespace

TEST_F(ShellTools, ShellArgumentsAndResults) {
  // "wait" wins over "background"; the runner's result comes back unchanged.
  auto r = shell({{"command", "echo hi; echo oh >&2; exit 4"}, {"wait", true}, {"background", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"code", 4}, {"stderr", "oh\n"}, {"stdout", "hi\n"}}));

  // Flags are true for the literal true only.
  r = shell({{"command", "echo x"}, {"background", "yes"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"code", 0}, {"stderr", ""}, {"stdout", "x\n"}}));

  r = shell({{"command", "sleep 30"}, {"background", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "background");
  EXPECT_TRUE((*r)["note"].get<std::string>().starts_with("Started in background as job " +
                                                          (*r)["job_id"].get<std::string>() + "."));
  EXPECT_TRUE(shellbg::cancel(*ctx, (*r)["job_id"].get<std::string>()));

  for (const Json& bad : {Json::object(), Json{{"command", 5}}}) {
    auto e = shell(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "Missing parameter: command");
  }
}

TEST_F(ShellTools, WorkingDirectoryGoesThroughTheSandbox) {
  const auto root = dir.path() / "ws";
  ASSERT_TRUE(std::filesystem::create_directories(root / "sub"));
  ctx->config.lock()->workspace_root = root.string();

  struct Case {
    Json cwd;
    std::string pwd;
  };
  const Case cases[] = {
      {nullptr, root.string()}, {"   ", root.string()}, {"sub", (root / "sub").string()}, {7, root.string()}};
  for (const auto& c : cases) {
    Json params{{"command", "pwd"}};
    if (!c.cwd.is_null()) params["cwd"] = c.cwd;
    auto r = shell(params);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], c.pwd + "\n") << c.cwd.dump();
  }

  // Outside the root: refused, and nothing runs.
  const auto marker = dir.path() / "ran";
  auto r = shell({{"command", "touch '" + marker.string() + "'"}, {"cwd", "../.."}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "路径 `../..` 越出工作区沙箱 `" + root.string() + "`；文件操作只允许在工作区内进行");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ShellTools, WaitedRunsOfOneSessionGoOneAtATime) {
  const auto trace = dir.path() / "trace";
  auto waited = [&](const std::string& name, std::optional<std::string> session) {
    return std::async(std::launch::async, [=, this] {
      return shell({{"command", "echo " + name + "+ >> '" + trace.string() + "'; sleep 0.5; echo " + name +
                                    "- >> '" + trace.string() + "'"},
                    {"wait", true}},
                   session);
    });
  };
  auto a = waited("a", "s");
  auto b = waited("b", "s");
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto text = util::read_file(trace);
  ASSERT_TRUE(text);
  EXPECT_TRUE(*text == "a+\na-\nb+\nb-\n" || *text == "b+\nb-\na+\na-\n") << *text;

  // Another session's waited run is not held by this one: the first waits for the second.
  const auto flag = dir.path() / "flag";
  auto first = std::async(std::launch::async, [&] {
    return shell({{"command", "while [ ! -e '" + flag.string() + "' ]; do sleep 0.05; done"}, {"wait", true}}, "s");
  });
  std::this_thread::sleep_for(200ms);
  auto second = std::async(std::launch::async, [&] {
    return shell({{"command", "touch '" + flag.string() + "'"}, {"wait", true}}, "other");
  });
  const bool in_time = second.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(in_time);
  if (!in_time) (void)util::write_file(flag, "");
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(first.get());
}

TEST_F(ShellTools, ShellLogTailsARunningJob) {
  auto r = shell({{"command", "seq 1 300; sleep 30"}, {"background", true}});
  ASSERT_TRUE(r);
  const std::string id = (*r)["job_id"];
  for (int i = 0; i < 500; ++i) {
    auto d = shellbg::detail(*ctx, id);
    if (d && d->at("logs").size() == 300) break;
    std::this_thread::sleep_for(20ms);
  }
  struct Case {
    Json tail;
    size_t shown;
  };
  const Case cases[] = {{nullptr, 200}, {5, 5}, {0, 300}, {-3, 300}, {"5", 200}, {2.5, 200}, {300, 300}, {1000, 300}};
  for (const auto& c : cases) {
    Json params{{"job_id", id}};
    if (!c.tail.is_null()) params["tail"] = c.tail;
    auto log = shell_log(params);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ((*log)["lines_total"], 300) << c.tail.dump();
    EXPECT_EQ((*log)["lines_shown"], c.shown) << c.tail.dump();
    const std::string out = (*log)["output"];
    EXPECT_TRUE(out.ends_with("] 300\n")) << c.tail.dump();
    EXPECT_NE(out.find("] " + std::to_string(301 - c.shown) + "\n"), std::string::npos) << c.tail.dump();
    EXPECT_EQ(out.find("] " + std::to_string(300 - c.shown) + "\n"), std::string::npos) << c.tail.dump();
  }
  EXPECT_TRUE(shellbg::cancel(*ctx, id));

  for (const std::string& gone : {std::string("sh999"), std::string("SH1")}) {
    auto e = shell_log({{"job_id", gone}});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "后台 shell job `" + gone + "` 不存在或已结束（日志已随最终结果注入会话）");
  }
  auto e = shell_log({{"tail", 5}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Missing parameter: job_id");
}

TEST(ShellLogLayout, Texts) {
  struct Case {
    Json detail;
    int64_t tail;
    std::string output;
    size_t shown;
  };
  const Case cases[] = {
      {{{"command", "npm run build"},
        {"elapsed_ms", 2500},
        {"logs", {{{"stream", "out"}, {"text", "building..."}, {"ts_ms", 312}}}}},
       200,
       "job_id: sh3\ncommand: npm run build\nelapsed: 2.5s\nlines_total: 1\n" + kRule + "\n[out 0.312s] building...\n",
       1},
      {{{"command", "make"},
        {"cwd", "/w"},
        {"elapsed_ms", 61234},
        {"logs",
         {{{"stream", "out"}, {"text", "a"}, {"ts_ms", 1}},
          {{"stream", "err"}, {"text", "oops"}, {"ts_ms", 1500}}}}},
       1,
       "job_id: sh3\ncommand: make\ncwd: /w\nelapsed: 61.2s\nlines_total: 2\n" + kRule + "\n[err 1.500s] oops\n",
       1},
      // Missing or mistyped fields take their defaults.
      {{{"cwd", nullptr}, {"elapsed_ms", -4}, {"logs", {Json::object(), {{"ts_ms", "x"}, {"text", "t"}}}}},
       0,
       "job_id: sh3\ncommand: \nelapsed: 0.0s\nlines_total: 2\n" + kRule + "\n[out 0.000s] \n[out 0.000s] t\n",
       2},
      {Json::object(), 200, "job_id: sh3\ncommand: \nelapsed: 0.0s\nlines_total: 0\n" + kRule + "\n(no output yet)\n",
       0},
  };
  for (const auto& c : cases) {
    const Json r = tools::job_log("sh3", c.detail, c.tail);
    EXPECT_EQ(r["output"], c.output) << c.detail.dump();
    EXPECT_EQ(r["lines_shown"], c.shown);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["job_id"], "sh3");
  }
  EXPECT_EQ(tools::job_log("sh3", {{"elapsed_ms", 2500}}, 200)["elapsed_ms"], 2500);
}
