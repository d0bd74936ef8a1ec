// The window's ties to the system: the command-line link in a folder of the test's own, the
// elevation switch (which never relaunches), and opening paths and links with recording
// stand-ins for the desktop's opener and file manager first on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "audit/audit.hpp"
#include "commands/install_cli.hpp"
#include "commands/system.hpp"
#include "config/config.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/open.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct SystemCmds : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());

  std::vector<audit::AuditEntry> audits(std::string_view action) {
    std::vector<audit::AuditEntry> out;
    for (const auto& e : ctx->audit.get().entries)
      if (e.action == action) out.push_back(e);
    return out;
  }
};

// A folder of stand-in programs put first on PATH: each records its arguments, one per line
// after a "--" line, in `log`.
struct FakeDesktop {
  qav_test::TempDir bin;
  fs::path log = bin.path() / "calls.log";
  std::unique_ptr<qav_test::ScopedEnv> path;

  FakeDesktop() {
    const char* old = std::getenv("PATH");
    path = std::make_unique<qav_test::ScopedEnv>("PATH", bin.path().string() + ":" + (old ? old : ""));
  }
  // `tail` is shell code run after the recording.
  void program(const std::string& name, const std::string& tail = "exit 0") {
    const fs::path p = bin.path() / name;
    ASSERT_TRUE(util::write_file(p, "#!/bin/sh\n{ echo \"-- " + name + "\"; for a in \"$@\"; do echo \"$a\"; done; } >> '" +
                                        log.string() + "'\n" + tail + "\n"));
    ::chmod(p.c_str(), 0755);
  }
  std::string calls() { return util::read_file(log).value_or(""); }
};

}  // namespace

TEST_F(SystemCmds, InstallCliCreatesReplacesAndRefuses) {
  qav_test::TempDir bin;
  const fs::path cli_dir = bin.path() / "made" / "bin";
  qav_test::ScopedEnv cli("QAV_CLI_DIR", "  " + cli_dir.string() + "\t");
  qav_test::ScopedEnv image("APPIMAGE", std::nullopt);
  const fs::path link = cli_dir / "qav";

  auto r = commands::install_cli_impl(*ctx);
  ASSERT_TRUE(r) << r.error();
  const std::string hint = "请确保 " + cli_dir.string() + " 在 PATH 中（写入 shell 配置后重开终端）";
  EXPECT_EQ(*r, (Json{{"hint", hint}, {"path", link.string()}}));
  EXPECT_EQ(fs::read_symlink(link), fs::read_symlink("/proc/self/exe"));
  auto rec = audits("cli.install");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].target, link.string());
  EXPECT_EQ(rec[0].actor, "local-user");
  EXPECT_EQ(rec[0].detail, (Json{{"hint", hint}}));

  // An earlier link, wherever it points, is replaced; the AppImage file is the target when set.
  fs::remove(link);
  fs::create_symlink("/nonexistent/elsewhere", link);
  const fs::path appimage = bin.path() / "QAV.AppImage";
  ASSERT_TRUE(util::write_file(appimage, "image"));
  {
    qav_test::ScopedEnv set_image("APPIMAGE", appimage.string());
    r = commands::install_cli_impl(*ctx);
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::read_symlink(link), appimage);

  // A real file named "qav" is some other program: kept, and the installation fails.
  fs::remove(link);
  ASSERT_TRUE(util::write_file(link, "#!/bin/sh\necho mine\n"));
  r = commands::install_cli_impl(*ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "创建符号链接失败: File exists");
  EXPECT_EQ(util::read_file(link), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(audits("cli.install").size(), 2u);

  // A folder that cannot be made.
  qav_test::ScopedEnv blocked("QAV_CLI_DIR", (appimage / "sub").string());
  r = commands::install_cli_impl(*ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建目录失败: ")) << r.error();

}

TEST_F(SystemCmds, ElevationSavesTheCurrentStateAndRefusesAChange) {
  const bool root = ::geteuid() == 0;
  auto d = ipc::make_dispatcher(ctx);
  auto g = d->call("get_elevation", "{}");
  EXPECT_EQ(g.value, (Json{{"active", root}, {"enabled", false}}));

  const uint64_t rev = ctx->config.get().revision;
  auto same = d->call("set_elevation", Json{{"enabled", root}}.dump());
  ASSERT_TRUE(same.ok) << same.value;
  EXPECT_EQ(same.value, (Json{{"active", root}, {"enabled", root}}));
  EXPECT_EQ(ctx->config.get().revision, rev + 1);
  auto saved = config::from_file_text(util::read_file(dir.path() / "config.json").value_or(""));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->elevated, root);
  EXPECT_EQ(saved->revision, rev + 1);
  EXPECT_TRUE(audits("settings.elevation").empty());

  // The other state would need a relaunch under another user, which this platform never makes.
  auto change = d->call("set_elevation", Json{{"enabled", !root}}.dump());
  ASSERT_FALSE(change.ok);
  const std::string expected = root ? "降权启动失败: 本平台不以 root 身份运行桌面应用"
                                    : "提权启动失败: 本平台不以 root 身份运行桌面应用";
  EXPECT_EQ(change.error(), expected);
  EXPECT_EQ(ctx->config.get().elevated, root);
  EXPECT_EQ(ctx->config.get().revision, rev + 1);
  auto rec = audits("settings.elevation");
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0].actor, "local-app");
  EXPECT_EQ(rec[0].target, root ? "false" : "true");
  EXPECT_EQ(rec[0].detail, (Json{{"enabled", !root}, {"was_active", root}}));
  EXPECT_TRUE(rec[0].ok);
  EXPECT_EQ(rec[1].detail, (Json{{"error", expected}}));
  EXPECT_FALSE(rec[1].ok);
}

TEST_F(SystemCmds, OpenPathOpensRevealsAndRefuses) {
  FakeDesktop fake;
  fake.program("xdg-open");
  fake.program("gdbus", "exit 1");  // no file manager on the bus
  qav_test::TempDir home;
  qav_test::ScopedEnv home_env("HOME", home.path().string());
  ASSERT_TRUE(util::write_file(dir.path() / "notes.txt", "n"));
  const fs::path data = fs::canonical(dir.path());

  // A relative name found only in the data directory, quoted and padded.
  ASSERT_TRUE(commands::open_path(*ctx, "  'notes.txt' ", false));
  EXPECT_EQ(fake.calls(), "-- xdg-open\n" + (data / "notes.txt").string() + "\n");

  ASSERT_TRUE(util::write_file(fake.log, ""));
  ASSERT_TRUE(commands::open_path(*ctx, "~", false));
  EXPECT_EQ(fake.calls(), "-- xdg-open\n" + fs::canonical(home.path()).string() + "\n");

  EXPECT_EQ(commands::open_path(*ctx, "\"no/such thing\"", false).error(), "路径不存在: no/such thing");

  // An executable and a desktop entry are shown in their folder, never handed to the opener.
  ASSERT_TRUE(util::write_file(home.path() / "run.sh", "#!/bin/sh\n"));
  ::chmod((home.path() / "run.sh").c_str(), 0755);
  ASSERT_TRUE(util::write_file(home.path() / "app.DESKTOP", "[Desktop Entry]\n"));
  for (const char* name : {"run.sh", "app.DESKTOP"}) {
    ASSERT_TRUE(util::write_file(fake.log, ""));
    ASSERT_TRUE(commands::open_path(*ctx, std::string("~/") + name, false)) << name;
    const std::string calls = fake.calls();
    EXPECT_NE(calls.find("-- gdbus\n"), std::string::npos) << calls;
    EXPECT_TRUE(calls.ends_with("-- xdg-open\n" + fs::canonical(home.path()).string() + "\n")) << calls;
  }

  // Revealing through the file manager: the item goes as an encoded file URI, nothing is opened.
  fake.program("gdbus");
  ASSERT_TRUE(util::write_file(home.path() / "a b,'c.txt", "x"));
  ASSERT_TRUE(util::write_file(fake.log, ""));
  ASSERT_TRUE(commands::open_path(*ctx, home.path().string() + "/a b,'c.txt", true));
  const std::string uri = platform::file_uri(fs::canonical(home.path()) / "a b,'c.txt");
  EXPECT_TRUE(uri.ends_with("/a%20b%2C%27c.txt")) << uri;
  EXPECT_EQ(fake.calls(), "-- gdbus\ncall\n--session\n--timeout\n5\n--dest\norg.freedesktop.FileManager1\n"
                          "--object-path\n/org/freedesktop/FileManager1\n--method\n"
                          "org.freedesktop.FileManager1.ShowItems\n['" + uri + "']\n''\n");

  // The opener's refusal, with and without a word on standard error.
  fake.program("xdg-open", "echo '  no handler  ' >&2; exit 3");
  EXPECT_EQ(commands::open_path(*ctx, "notes.txt", false).error(), "打开失败: no handler");
  fake.program("xdg-open", "exit 4");
  EXPECT_EQ(commands::open_path(*ctx, "notes.txt", false).error(),
            "打开失败: 系统拒绝打开 " + (data / "notes.txt").string());
}

TEST_F(SystemCmds, OpenExternalStartsTheOpenerWithoutWaiting) {
  FakeDesktop fake;
  // Records, then stays until its "go" file appears.
  const fs::path go = fake.bin.path() / "go";
  fake.program("xdg-open", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; echo done >> '" +
                               fake.log.string() + "'");
  auto d = ipc::make_dispatcher(ctx);
  for (const char* bad : {"HTTP://example.com", " https://example.com", "ftp://x", "file:///etc/passwd"})
    EXPECT_EQ(d->call("open_external", Json{{"url", bad}}.dump()).error(), "仅支持 http(s) 链接") << bad;
  EXPECT_EQ(fake.calls(), "");

  auto a = d->call("open_external", R"({"url":"https://example.com/a b?q=1"})");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(a.value.is_null());
  // The answer came while the opener still runs.
  for (int i = 0; i < 1500 && fake.calls().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake.calls(), "-- xdg-open\nhttps://example.com/a b?q=1\n");
  ASSERT_TRUE(util::write_file(go, ""));
  for (int i = 0; i < 1500 && !fake.calls().ends_with("done\n"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fake.calls().ends_with("done\n"));

  // No opener at all.
  qav_test::ScopedEnv empty_path("PATH", fake.bin.path().string() + "/none");
  EXPECT_TRUE(commands::open_external("http://x/").error().starts_with("打开浏览器失败: "));
}
