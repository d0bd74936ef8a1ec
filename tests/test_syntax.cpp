// The syntax check after line-range edits, with the real node and python3.
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "events/bus.hpp"
#include "registry/backends.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "syntax/syntax.hpp"
#include "test_support.hpp"
#include "tools/file_tools.hpp"
#include "toolenv/toolenv.hpp"
#include "util/fs.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kWarningHead = "The file you just wrote has a syntax error — fix it now (read_file then edit):\n";

class SyntaxCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debian's own interpreters: a version manager's shims on PATH start several processes per
    // call and, on a loaded machine, can outlast the checker's time limit.
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", "/usr/bin:/bin", 1);
    // The checkers' findings are what these tests read; the time limit has a test of its own.
    syntax::set_checker_limit(std::chrono::seconds(60));
    ctx_ = state::Ctx::load_from(data_.path());
    tools::install_file_tools(*ctx_);
    sub_ = ctx_->events.subscribe("syntax-warning", [this](const std::string&, const Json& payload) {
      std::lock_guard g(mu_);
      events_.push_back(payload);
    });
  }

  void TearDown() override {
    syntax::set_checker_limit(syntax::kCheckerLimit);
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  std::vector<Json> events() {
    std::lock_guard g(mu_);
    return events_;
  }

  std::string put(const std::string& name, const std::string& text) {
    auto p = (ws_.path() / name).string();
    EXPECT_TRUE(util::write_file(p, text));
    return p;
  }

  // Replaces line `line` of the file through the edit tool.
  Result<Json> edit_line(const std::string& file, int line, const std::string& text,
                         const std::optional<std::string>& session = "s1") {
    auto fn = ctx_->backends.builtin("edit");
    return fn(*ctx_, {{"path", file}, {"start_line", line}, {"end_line", line}, {"new_string", text}}, "ai-self",
              session, {});
  }

  qav_test::TempDir data_, ws_;
  std::string saved_path_;
  std::shared_ptr<state::Ctx> ctx_;
  events::Subscription sub_;
  std::mutex mu_;
  std::vector<Json> events_;
};

}  // namespace

TEST(SyntaxUnits, ExtensionChoosesTheChecker) {
  const std::pair<const char*, const char*> cases[] = {
      {"/w/App.JS", "js"}, {"x.MJS", "mjs"},  {"y.Py", "py"},     {"a/b.cjs", "cjs"}, {"notes.txt", "txt"},
      {"Makefile", ""},    {"/w/.json", ""},  {"dir.d/file", ""}, {"a.tar.JSON", "json"}, {"trailing.", ""},
  };
  for (auto [path, ext] : cases) EXPECT_EQ(syntax::extension_of(path), ext) << path;
}

TEST(SyntaxUnits, FirstLinesCondenses) {
  EXPECT_EQ(syntax::first_lines("l1\n\n  \nl2\r\n\tl3  \nl4\n\nl5\nl6\nl7\n \nl8\nl9\n", 8),
            "l1\nl2\n\tl3  \nl4\nl5\nl6\nl7\nl8");
  EXPECT_EQ(syntax::first_lines("a\xff" "b", 8), "a\xEF\xBF\xBD" "b");
  // A character across the 1200-byte mark is left out whole.
  std::string text(1199, 'x');
  text += "中文";
  const std::string got = syntax::first_lines(text, 8);
  EXPECT_EQ(got, std::string(1199, 'x') + " …(truncated)");
}

TEST(SyntaxUnits, JsonChecker) {
  qav_test::TempDir dir;
  auto file = [&](const std::string& name, const std::string& text) {
    auto p = (dir.path() / name).string();
    EXPECT_TRUE(util::write_file(p, text));
    return p;
  };
  EXPECT_EQ(syntax::check_json(file("ok.json", " {\"a\": [1, 2]}\n")), std::nullopt);
  // Nesting of any depth parses without a stack of its own.
  EXPECT_EQ(syntax::check_json(file("deep.json", std::string(100000, '[') + std::string(100000, ']'))), std::nullopt);
  EXPECT_EQ(syntax::check_json((dir.path() / "missing.json").string()), std::nullopt);
  const std::pair<std::string, std::string> broken[] = {
      {"{\n  \"a\": 1\n", "line 3, column 1"},
      {"", "line 1, column 1"},
      {"{} x", "line 1, column 4"},
  };
  for (const auto& [text, where] : broken) {
    auto f = syntax::check_json(file("b.json", text));
    ASSERT_TRUE(f) << text;
    EXPECT_TRUE(f->starts_with("JSON parse error: parse error at " + where)) << *f;
  }
}

TEST_F(SyntaxCheck, LineRangeEditWarnsAndTellsTheFrontEnd) {
  struct Case {
    std::string name, text;
    int line;
    std::string replacement;
    std::optional<std::string> finding_part;  // none: no warning
  };
  const Case cases[] = {
      {"broken.py", "x = 1\ny = 2\n", 2, "    y = 2", "IndentationError"},
      {"fine.py", "def f():\n    return 1\n", 2, "    return 2", {}},
      // A byte-order mark is no syntax error.
      {"bom.py", "\xEF\xBB\xBFx = 1\ny = 2\n", 2, "y = 3", {}},
      {"broken.MJS", "export const a = 1;\nexport const b = 2;\n", 2, "export const b = ;", "SyntaxError"},
      {"fine.MJS", "export const a = 1;\nexport const b = 2;\n", 2, "export const b = 3;", {}},
      {"App.JS", "var a = 1;\n", 1, "var a = 2;", {}},
      {"broken.cjs", "module.exports = 1;\n", 1, "module.exports = (;", "SyntaxError"},
      {"fine.js", "let a = 1;\n", 1, "let a = 2;", {}},
      {"broken.json", "{\n  \"a\": 1\n}\n", 3, "", "JSON parse error: parse error at line 3, column 1"},
      {"broken.ts", "let a: number = 1;\n", 1, "let a: = ;", {}},
  };
  for (const auto& c : cases) {
    const auto before = events().size();
    const auto file = put(c.name, c.text);
    auto r = edit_line(file, c.line, c.replacement);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["mode"], "line_range");
    auto got = events();
    if (!c.finding_part) {
      EXPECT_FALSE(r->contains("syntax_warning")) << c.name << ": " << *r;
      EXPECT_EQ(got.size(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(r->contains("syntax_warning")) << c.name << ": " << *r;
    const std::string warning = (*r)["syntax_warning"];
    EXPECT_TRUE(warning.starts_with(kWarningHead)) << warning;
    EXPECT_NE(warning.find(*c.finding_part), std::string::npos) << c.name << ": " << warning;
    ASSERT_EQ(got.size(), before + 1) << c.name;
    EXPECT_EQ(got.back(), (Json{{"error", warning.substr(std::string(kWarningHead).size())}, {"path", file},
                                {"session", "s1"}}));
  }
}

TEST_F(SyntaxCheck, PythonReportIsCondensed) {
  const auto file = put("deep.py", "x = 1\n");
  auto r = edit_line(file, 1, "x = (");
  ASSERT_TRUE(r);
  const std::string warning = (*r)["syntax_warning"];
  const std::string finding = warning.substr(std::string(kWarningHead).size());
  EXPECT_TRUE(finding.starts_with("Traceback")) << finding;
  EXPECT_LE(std::count(finding.begin(), finding.end(), '\n'), 7) << finding;
}

TEST_F(SyntaxCheck, OffSwitchWrongModesAndNoSession) {
  ctx_->config.lock()->syntax_check = false;
  const auto py = put("a.py", "x = 1\n");
  auto off = edit_line(py, 1, "  x = (");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->contains("syntax_warning"));

  ctx_->config.lock()->syntax_check = true;
  // Whole-file writes and text edits are not checked.
  auto write = ctx_->backends.builtin("write_file")(*ctx_, {{"path", put("b.py", "")}, {"content", "x = (\n"}},
                                                    "ai-self", "s1", {});
  ASSERT_TRUE(write);
  EXPECT_FALSE(write->contains("syntax_warning"));
  auto text = ctx_->backends.builtin("edit")(
      *ctx_, {{"path", put("c.py", "x = 1\n")}, {"old_string", "x = 1"}, {"new_string", "x = ("}}, "ai-self", "s1", {});
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->contains("syntax_warning"));
  EXPECT_TRUE(events().empty());

  // Without a session the event says null.
  auto none = edit_line(put("d.json", "{}\n"), 1, "{", std::nullopt);
  ASSERT_TRUE(none);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["session"], nullptr);

  // A finding on a result that is no object: the value is kept, the front end still hears of it.
  auto kept = syntax::annotate(*ctx_, "s2", "/p.js", std::string("boom"), Json::array({1}));
  EXPECT_EQ(kept, Json::array({1}));
  EXPECT_EQ(events().back(), (Json{{"error", "boom"}, {"path", "/p.js"}, {"session", "s2"}}));
  EXPECT_EQ(syntax::annotate(*ctx_, "s2", "/p.js", std::nullopt, Json{{"a", 1}}), (Json{{"a", 1}}));
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(SyntaxCheck, MissingNodeGivesNoWarning) {
  qav_test::TempDir empty_path;
  qav_test::ScopedEnv path("PATH", empty_path.path().string());
  auto r = edit_line(put("a.js", "let a = 1;\n"), 1, "let a = ;");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("syntax_warning"));
  EXPECT_TRUE(events().empty());
}

TEST_F(SyntaxCheck, ToolPythonThatFailsOrHangsPassesToTheNext) {
  // The tool environment's interpreter is a script: first one that rejects its options, then
  // one that hangs (and notes its pid so the test can see it was ended).
  const fs::path py = toolenv::pyvenv_dir(data_.path()) / "bin" / "python";
  fs::create_directories(py.parent_path());
  const fs::path pid_file = data_.path() / "hung.pid";
  auto script = [&](const std::string& body) {
    ASSERT_TRUE(util::write_file(py, "#!/bin/bash\n" + body + "\n"));
    fs::permissions(py, fs::perms::owner_all);
  };

  script("echo 'Unknown option: -X' >&2; exit 2");
  auto fine = edit_line(put("a.py", "x = 1\n"), 1, "x = 2");
  ASSERT_TRUE(fine);
  EXPECT_FALSE(fine->contains("syntax_warning")) << *fine;
  auto broken = edit_line(put("b.py", "x = 1\n"), 1, "x = (");
  ASSERT_TRUE(broken);
  ASSERT_TRUE(broken->contains("syntax_warning"));
  EXPECT_EQ((*broken)["syntax_warning"].get<std::string>().find("Unknown option"), std::string::npos);

  syntax::set_checker_limit(syntax::kCheckerLimit);
  script("echo $$ > '" + pid_file.string() + "'; exec sleep 60");
  auto late = edit_line(put("c.py", "x = 1\n"), 1, "x = (");
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->contains("syntax_warning")) << *late;
  auto pid = util::read_file(pid_file);
  ASSERT_TRUE(pid);
  const pid_t hung = std::stoi(*pid);
  // The hung checker was killed, not left behind.
  for (int i = 0; i < 100 && testsupport::process_alive(hung); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(testsupport::process_alive(hung));
}
