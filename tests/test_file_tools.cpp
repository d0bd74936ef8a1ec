// The file tools through their registered handlers, on real files made with bash's printf.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "registry/backends.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "tools/file_tools.hpp"
#include "util/fs.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

class FileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = state::Ctx::load_from(data_.path());
    ctx_->config.lock()->syntax_check = false;
    tools::install_file_tools(*ctx_);
  }

  Result<Json> call(const std::string& tool, const Json& params,
                    const std::optional<std::string>& session = std::nullopt) {
    auto fn = ctx_->backends.builtin(tool);
    if (!fn) return fail("no handler {}", tool);
    return fn(*ctx_, params, "ai-self", session, {});
  }

  // Runs a bash command line in the workspace (fixtures are written with printf).
  void sh(const std::string& cmd) {
    auto r = testsupport::run_process({"bash", "-c", cmd}, {}, std::chrono::seconds(30), ws_.path().string());
    ASSERT_EQ(r.exit_code, 0) << cmd << ": " << r.err;
  }

  std::string path(const std::string& name) const { return (ws_.path() / name).string(); }
  std::string slurp(const std::string& name) const { return util::read_file(path(name)).value_or("<missing>"); }
  void set_root() { ctx_->config.lock()->workspace_root = ws_.path().string(); }

  qav_test::TempDir data_, ws_;
  std::shared_ptr<state::Ctx> ctx_;
};

std::string twelve_lines() {
  std::string s;
  for (int i = 1; i <= 12; ++i) s += "line" + std::to_string(i) + "\n";
  return s;
}

}  // namespace

TEST_F(FileTools, ReadWindowsAndPaging) {
  ASSERT_TRUE(util::write_file(path("f.txt"), twelve_lines()));
  struct Case {
    Json params;
    uint64_t offset, returned;
    bool truncated;
    Json next;
    std::string content;
  };
  const Case cases[] = {
      {{{"offset", 10}, {"limit", 2}}, 10, 2, true, 12, "10→line10\n11→line11\n"},
      {{{"offset", 11}, {"limit", 2}}, 11, 2, false, nullptr, "11→line11\n12→line12\n"},
      {{{"offset", 0}, {"limit", 1}}, 1, 1, true, 2, " 1→line1\n"},
      {{{"offset", 999}}, 13, 0, false, nullptr, ""},
      {{{"limit", 0}}, 1, 1, true, 2, " 1→line1\n"},
      // Text, fractions and negatives count as missing: the defaults apply.
      {{{"offset", "5"}, {"limit", -3}}, 1, 12, false, nullptr, ""},
      {{{"offset", 12.0}, {"limit", 1.5}}, 1, 12, false, nullptr, ""},
  };
  for (const auto& c : cases) {
    Json params = c.params;
    params["path"] = path("f.txt");
    auto r = call("read_file", params);
    ASSERT_TRUE(r) << params << ": " << r.error();
    EXPECT_EQ((*r)["offset"], c.offset) << params;
    EXPECT_EQ((*r)["returned"], c.returned) << params;
    EXPECT_EQ((*r)["truncated"], c.truncated) << params;
    EXPECT_EQ((*r)["next_offset"], c.next) << params;
    EXPECT_EQ((*r)["total_lines"], 12) << params;
    EXPECT_EQ((*r)["path"], path("f.txt"));
    if (!c.content.empty()) {
      EXPECT_EQ((*r)["content"], c.content) << params;
    }
  }

  // A large limit is held to 2000 lines.
  std::string many;
  for (int i = 0; i < 2500; ++i) many += "x\n";
  ASSERT_TRUE(util::write_file(path("many.txt"), many));
  auto r = call("read_file", {{"path", path("many.txt")}, {"limit", 100000}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["returned"], 2000);
  EXPECT_EQ((*r)["next_offset"], 2001);
}

TEST_F(FileTools, ReadEmptyCrlfAndNulProbe) {
  sh("printf '' > empty.txt; printf 'a\\r\\nb\\r\\nc' > crlf.txt");
  auto empty = call("read_file", {{"path", path("empty.txt")}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Json{{"content", ""}, {"next_offset", nullptr}, {"offset", 1}, {"path", path("empty.txt")},
                          {"returned", 0}, {"total_lines", 0}, {"truncated", false}}));
  auto crlf = call("read_file", {{"path", path("crlf.txt")}});
  ASSERT_TRUE(crlf);
  EXPECT_EQ((*crlf)["content"], "1→a\n2→b\n3→c\n");

  // Only the first 8192 bytes are probed for a NUL byte.
  std::string late(9100, 'a');
  late[9000] = '\0';
  ASSERT_TRUE(util::write_file(path("late.bin"), late));
  auto ok = call("read_file", {{"path", path("late.bin")}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_NE((*ok)["content"].get<std::string>().find('\0'), std::string::npos);
  std::string early(100, 'a');
  early[10] = '\0';
  ASSERT_TRUE(util::write_file(path("early.bin"), early));
  auto bin = call("read_file", {{"path", path("early.bin")}});
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error(), "`" + path("early.bin") +
                             "` looks like a binary file (NUL byte found); use view_image for pictures or shell "
                             "commands for other binary data");
}

TEST_F(FileTools, RefusesWhatIsNoRegularFileOrTooLarge) {
  sh("mkfifo fifo && mkdir dir && truncate -s 21M big.log && printf 'x\\n' > small");
  struct Case {
    std::string tool, target, error_part;
  };
  const Case cases[] = {
      {"read_file", path("fifo"), "is not a regular file"},
      {"edit", path("fifo"), "is not a regular file"},
      {"read_file", "/dev/zero", "is not a regular file"},
      {"read_file", path("dir"), "Is a directory (os error 21)"},
      {"read_file", path("nope"), "No such file or directory (os error 2)"},
      {"read_file", path("big.log"), "is larger than 20 MB"},
      {"edit", path("big.log"), "is larger than 20 MB"},
      {"write_file", path("fifo"), "is not a regular file"},
      {"write_file", path("dir"), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    Json params = {{"path", c.target}, {"start_line", 1}, {"end_line", 1}};
    auto r = call(c.tool, params);
    ASSERT_FALSE(r) << c.tool << " " << c.target;
    const std::string prefix = c.tool == "read_file" ? "Failed to read: "
                               : c.tool == "edit"    ? "Failed to read: "
                                                     : "Failed to write: ";
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.tool << " " << c.target << ": " << r.error();
  }
}

TEST_F(FileTools, MissingPathAndSandboxRefusals) {
  EXPECT_EQ(call("read_file", {{"path", 3}}).error(), "Missing parameter: path");
  EXPECT_EQ(call("write_file", Json::object()).error(), "Missing parameter: path");
  EXPECT_EQ(call("edit", {{"old_string", "a"}}).error(), "缺少参数 path");

  set_root();
  const std::string root = ws_.path().string();
  for (const std::string tool : {"read_file", "write_file", "edit"}) {
    for (const std::string given : {"../outside.txt", "/etc/hostname"}) {
      auto r = call(tool, {{"path", given}, {"content", "x"}, {"old_string", "a"}});
      ASSERT_FALSE(r) << tool << " " << given;
      EXPECT_EQ(r.error(), "路径 `" + given + "` 越出工作区沙箱 `" + root + "`；文件操作只允许在工作区内进行");
    }
  }
  EXPECT_FALSE(fs::exists(ws_.path().parent_path() / "outside.txt"));
}

TEST_F(FileTools, WriteCreatesFoldersKeepsModeAndLinks) {
  set_root();
  auto r = call("write_file", {{"path", "a/b/c.txt"}, {"content", "中x"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"bytes", 4}, {"path", path("a/b/c.txt")}}));
  EXPECT_EQ(slurp("a/b/c.txt"), "中x");

  auto empty = call("write_file", {{"path", "a/b/c.txt"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["bytes"], 0);
  EXPECT_EQ(slurp("a/b/c.txt"), "");

  // Replacing a file keeps its permission bits; a link stays a link and its target changes.
  sh("printf 'old\\n' > run.sh && chmod 0750 run.sh && ln -s run.sh link.sh");
  ASSERT_TRUE(call("write_file", {{"path", "link.sh"}, {"content", "new\n"}}));
  EXPECT_TRUE(fs::is_symlink(path("link.sh")));
  EXPECT_EQ(slurp("run.sh"), "new\n");
  ASSERT_TRUE(call("edit", {{"path", "run.sh"}, {"old_string", "new"}, {"new_string", "newer"}}));
  EXPECT_EQ(slurp("run.sh"), "newer\n");
  EXPECT_EQ(fs::status(path("run.sh")).permissions() & fs::perms::mask, static_cast<fs::perms>(0750));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(ws_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(FileTools, EditTextMode) {
  sh("printf 'one\\r\\ntwo\\r\\nthree\\r\\n' > crlf.txt; printf 'alpha\\nbeta\\ngamma\\n' > lf.txt;"
     "printf 'x = 1\\nx = 1\\n' > twice.txt;"
     "printf 'a\\nb\\nc\\nd\\ne\\nf\\n    if ready:\\n        go()\\n' > indent.py");
  struct Case {
    std::string file;
    Json params;
    std::optional<std::string> error;  // none: succeeds
    std::string after;
  };
  const Case cases[] = {
      // An LF old_string on a CRLF file: found with CRLF, and the replacement gets CRLF too.
      {"crlf.txt", {{"old_string", "one\ntwo"}, {"new_string", "1\n2\n2b"}}, {}, "1\r\n2\r\n2b\r\nthree\r\n"},
      // A CRLF old_string on an LF file: found with LF.
      {"lf.txt", {{"old_string", "alpha\r\nbeta"}, {"new_string", "A\r\nB"}}, {}, "A\nB\ngamma\n"},
      {"twice.txt",
       {{"old_string", "x = 1"}, {"new_string", "y"}},
       "old_string matched 2 locations; provide more precise context or set replace_all=true",
       "x = 1\nx = 1\n"},
      {"indent.py",
       {{"old_string", "\n  if ready:\n    go()"}, {"new_string", "z"}},
       "old_string not found; nothing replaced; a line matching the first line exists near line 7; the difference "
       "may be in spaces/indentation or the following lines. Read the file first to get its current content, make "
       "old_string match the file exactly (including spaces and newlines), then retry or use a larger context "
       "snippet",
       "a\nb\nc\nd\ne\nf\n    if ready:\n        go()\n"},
      {"lf.txt",
       {{"old_string", "delta"}},
       "old_string not found; nothing replaced. Read the file first to get its current content, make old_string "
       "match the file exactly (including spaces and newlines), then retry or use a larger context snippet",
       "alpha\nbeta\ngamma\n"},
      {"lf.txt", {{"old_string", ""}}, "old_string cannot be empty", "alpha\nbeta\ngamma\n"},
      // Line numbers written as text do not select the line mode.
      {"lf.txt",
       {{"start_line", "1"}, {"end_line", "2"}, {"new_string", "x"}},
       "Missing parameter: old_string (or start_line+end_line)",
       "alpha\nbeta\ngamma\n"},
  };
  for (const auto& c : cases) {
    Json params = c.params;
    params["path"] = path(c.file);
    auto r = call("edit", params);
    if (c.error) {
      ASSERT_FALSE(r) << params;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << params << ": " << r.error();
      EXPECT_EQ(*r, (Json{{"path", path(c.file)}, {"replaced", 1}}));
    }
    EXPECT_EQ(slurp(c.file), c.after) << params;
    if (!c.error) {
      // Put the fixture back for the cases that follow.
      sh("printf 'one\\r\\ntwo\\r\\nthree\\r\\n' > crlf.txt; printf 'alpha\\nbeta\\ngamma\\n' > lf.txt");
    }
  }
  auto all = call("edit", {{"path", path("twice.txt")}, {"old_string", "x = 1"}, {"new_string", "y"},
                           {"replace_all", true}});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["replaced"], 2);
  EXPECT_EQ(slurp("twice.txt"), "y\ny\n");
}

TEST_F(FileTools, EditLineRange) {
  struct Case {
    std::string fixture;  // printf format
    Json params;
    std::optional<std::string> error;
    std::string after;
    Json replaced_lines, total_lines;
  };
  const Case cases[] = {
      {"a\\nb\\nc\\nd\\n", {{"start_line", 2}, {"end_line", 3}, {"new_string", "X\n"}}, {}, "a\nX\nd\n", 2, 3},
      // The last line deleted: the final line break stays.
      {"a\\nb\\nc\\n", {{"start_line", 3}, {"end_line", 3}}, {}, "a\nb\n", 1, 2},
      {"a\\nb\\nc", {{"start_line", 3}, {"end_line", 3}, {"new_string", "C1\nC2"}}, {}, "a\nb\nC1\nC2", 1, 4},
      // CRLF files stay CRLF, new lines included.
      {"a\\r\\nb\\r\\nc\\r\\n", {{"start_line", 2}, {"end_line", 2}, {"new_string", "B1\nB2"}}, {},
       "a\r\nB1\r\nB2\r\nc\r\n", 1, 4},
      {"a\\r\\nb\\r\\n", {{"start_line", 2}, {"end_line", 2}, {"new_string", "z\r\n"}}, {}, "a\r\nz\r\n", 1, 2},
      // Deleting every line leaves an empty file.
      {"only\\n", {{"start_line", 1}, {"end_line", 1}}, {}, "", 1, 0},
      // With both line numbers the range wins over old_string.
      {"a\\nb\\n", {{"start_line", 1}, {"end_line", 1}, {"old_string", "zzz"}, {"new_string", "A"}}, {}, "A\nb\n", 1,
       2},
      {"a\\nb\\nc\\n", {{"start_line", 3}, {"end_line", 2}}, "invalid line range 3-2; file has 3 lines (1-based, from read_file output)", "a\nb\nc\n", {}, {}},
      {"a\\nb\\nc\\n", {{"start_line", 0}, {"end_line", 1}}, "invalid line range 0-1; file has 3 lines (1-based, from read_file output)", "a\nb\nc\n", {}, {}},
      {"a\\nb\\nc\\n", {{"start_line", 2}, {"end_line", 4}}, "invalid line range 2-4; file has 3 lines (1-based, from read_file output)", "a\nb\nc\n", {}, {}},
      {"", {{"start_line", 1}, {"end_line", 1}}, "invalid line range 1-1; file has 0 lines (1-based, from read_file output)", "", {}, {}},
  };
  for (const auto& c : cases) {
    sh("printf '" + c.fixture + "' > f.txt");
    Json params = c.params;
    params["path"] = path("f.txt");
    auto r = call("edit", params);
    if (c.error) {
      ASSERT_FALSE(r) << params;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << params << ": " << r.error();
      EXPECT_EQ(*r, (Json{{"mode", "line_range"}, {"path", path("f.txt")}, {"replaced_lines", c.replaced_lines},
                          {"total_lines", c.total_lines}}))
          << params;
    }
    EXPECT_EQ(slurp("f.txt"), c.after) << c.fixture << " " << params;
  }
  sh("printf '\\xff\\xfe\\n' > latin.txt");
  auto bad = call("edit", {{"path", path("latin.txt")}, {"start_line", 1}, {"end_line", 1}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to read: ")) << bad.error();
}

TEST_F(FileTools, EditsOfOneFileAllLand) {
  // Every call replaces its own marker; without one writer at a time, later writes would
  // bring back markers that earlier ones had replaced.
  std::string text;
  constexpr int kCalls = 16;
  for (int i = 0; i < kCalls; ++i) text += "marker" + std::to_string(i) + ";\n";
  ASSERT_TRUE(util::write_file(path("shared.txt"), text));
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> errors;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      auto r = call("edit", {{"path", path("shared.txt")},
                             {"old_string", "marker" + std::to_string(i) + ";"},
                             {"new_string", "done" + std::to_string(i) + ";"}});
      if (!r) {
        std::lock_guard g(mu);
        errors.push_back(r.error());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::string want;
  for (int i = 0; i < kCalls; ++i) want += "done" + std::to_string(i) + ";\n";
  EXPECT_EQ(slurp("shared.txt"), want);
}
