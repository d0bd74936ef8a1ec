#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "sandbox/sandbox.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace fs = std::filesystem;

namespace {

std::string refusal(std::string_view path, std::string_view root) {
  return fmt::format("路径 `{}` 越出工作区沙箱 `{}`；文件操作只允许在工作区内进行", path, root);
}

}  // namespace

TEST(Sandbox, LexicalFoldingAndContainment) {
  // Roots that do not exist on disk: only the text decides.
  struct Case {
    std::string root, path;
    std::optional<std::string> folded;  // none: refused
  };
  const Case cases[] = {
      {"/qav-ws", "a/./b/../c", "/qav-ws/a/c"},
      {"/qav-ws", "/qav-ws/x/../y", "/qav-ws/y"},
      {"/qav-ws", ".", "/qav-ws"},
      {"/qav-ws", "", "/qav-ws"},
      {"/qav-ws", "../etc/passwd", std::nullopt},
      {"/qav-ws", "/qav-ws2/f", std::nullopt},
      {"/qav-ws", "/../../x", std::nullopt},
      {"/qav-ws", "a//b/", "/qav-ws/a/b"},
      {"/qav-ws/", "f", "/qav-ws/f"},
      {"qav-rel-ws", "a", "qav-rel-ws/a"},
      {"qav-rel-ws", "/etc", std::nullopt},
      {"qav-rel-ws", "../x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = sandbox::resolve_path(fs::path(c.root), c.path);
    if (c.folded) {
      ASSERT_TRUE(r) << c.root << " " << c.path << ": " << r.error();
      EXPECT_EQ(r->string(), *c.folded) << c.root << " " << c.path;
    } else {
      ASSERT_FALSE(r) << c.root << " " << c.path << " -> " << r->string();
      EXPECT_EQ(r.error(), refusal(c.path, c.root));
    }
  }
}

TEST(Sandbox, NoRootPassesEverythingUnchanged) {
  auto r = sandbox::resolve_path(std::nullopt, "../../etc/hosts");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->string(), "../../etc/hosts");
  auto cwd = sandbox::resolve_cwd(std::nullopt, std::nullopt);
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, std::nullopt);
  auto given = sandbox::resolve_cwd(std::nullopt, std::string("/anywhere"));
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "/anywhere");
}

TEST(Sandbox, SymbolicLinksAreJudgedByWhereTheyLead) {
  qav_test::TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(ws / "sub");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, ws / "out");
  fs::create_symlink(outside / "not-yet", ws / "dangling");
  fs::create_directory_symlink("../ws/sub", ws / "inner");
  fs::create_symlink("loop-b", ws / "loop-a");
  fs::create_symlink("loop-a", ws / "loop-b");
  fs::create_directory_symlink(ws, tmp.path() / "ws-link");

  struct Case {
    fs::path root;
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {ws, "out/secret.txt", false},       // a link inside the root that leads out of it
      {ws, "out", false},
      {ws, "dangling", false},             // writing there would create a file outside
      {ws, "inner/new.txt", true},         // a link that stays inside
      {ws, "sub/../inner/x", true},
      {ws, "loop-a/x", false},             // links that never end
      {ws, "new/deeper/file", true},       // nothing of it exists yet
      {tmp.path() / "ws-link", "sub/f", true},  // a root that is itself a link
      {tmp.path() / "ws-link", "out/f", false},
  };
  for (const auto& c : cases) {
    auto r = sandbox::resolve_path(c.root, c.path);
    EXPECT_EQ(r.has_value(), c.allowed) << c.root << " " << c.path;
    if (r) {
      EXPECT_EQ(*r, sandbox::fold(c.root / c.path));
    } else {
      EXPECT_EQ(r.error(), refusal(c.path, c.root.string()));
    }
  }
}

TEST(Sandbox, WorkingDirectoryOfCommands) {
  const fs::path root = "/qav-ws";
  struct Case {
    std::optional<std::string> dir;
    Result<std::optional<std::string>> want;
  };
  const Case cases[] = {
      {std::nullopt, std::optional<std::string>("/qav-ws")},
      {std::string(" \t\u3000"), std::optional<std::string>("/qav-ws")},
      {std::string("sub"), std::optional<std::string>("/qav-ws/sub")},
      {std::string("/tmp"), fail(refusal("/tmp", "/qav-ws"))},
  };
  for (const auto& c : cases) EXPECT_EQ(sandbox::resolve_cwd(root, c.dir), c.want) << c.dir.value_or("(none)");

  auto bad_bytes = sandbox::resolve_cwd(root, std::string("d\xff"));
  ASSERT_TRUE(bad_bytes);
  EXPECT_EQ(**bad_bytes, "/qav-ws/d\uFFFD");
}

TEST(Sandbox, RootComesFromTheOverrideThenTheConfigurationAndBlankMeansNone) {
  EXPECT_EQ(sandbox::effective_root(fs::path("/own"), std::string("/cfg")), fs::path("/own"));
  EXPECT_EQ(sandbox::effective_root(std::nullopt, std::string("/cfg")), fs::path("/cfg"));
  EXPECT_EQ(sandbox::effective_root(std::nullopt, std::string(" /cfg ")), fs::path(" /cfg "));  // used as stored
  EXPECT_EQ(sandbox::effective_root(std::nullopt, std::string("")), std::nullopt);
  EXPECT_EQ(sandbox::effective_root(std::nullopt, std::string("  ")), std::nullopt);
  EXPECT_EQ(sandbox::effective_root(fs::path(""), std::nullopt), std::nullopt);

  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  EXPECT_EQ(sandbox::effective_root(*ctx), std::nullopt);
  ctx->config.lock()->workspace_root = "";
  auto cwd = sandbox::resolve_cwd(*ctx, std::nullopt);
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, std::nullopt);  // never an empty working directory
  ctx->config.lock()->workspace_root = "/qav-cfg";
  EXPECT_EQ(sandbox::effective_root(*ctx), fs::path("/qav-cfg"));
  ctx->workspace_override.set(fs::path("/qav-own"));
  EXPECT_EQ(sandbox::effective_root(*ctx), fs::path("/qav-own"));
  auto p = sandbox::resolve_path(*ctx, "/qav-cfg/x");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), refusal("/qav-cfg/x", "/qav-own"));
}

TEST(Sandbox, ConfigurationReadsABlankRootAsNone) {
  qav_test::TempDir dir;
  config::Config c;
  for (const auto& [stored, read] : {std::pair<std::string, std::optional<std::string>>{"  ", std::nullopt},
                                     {"", std::nullopt},
                                     {"/w", "/w"}}) {
    c.workspace_root = stored;
    ASSERT_TRUE(util::write_file(dir.path() / "config.json", config::to_file_text(c)));
    EXPECT_EQ(config::Config::load(dir.path()).workspace_root, read) << "'" << stored << "'";
  }
}
