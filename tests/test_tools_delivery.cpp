#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "config/config.hpp"
#include "events/bus.hpp"
#include "security/hash.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "tools/delivery.hpp"
#include "util/paths.hpp"

using util::json::Json;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

void write_size(const fs::path& p, uintmax_t size) {
  write(p, "");
  fs::resize_file(p, size);
}

struct Delivery : testing::Test {
  qav_test::TempDir dir;    // data directory
  qav_test::TempDir files;  // the user's files
  fs::path home = fs::canonical(files.path());
  qav_test::ScopedEnv home_env{"HOME", home.string()};
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  events::Subscription front_end = ctx->events.subscribe_all([this](const std::string& n, const Json& p) {
    std::lock_guard lock(mu);
    events.emplace_back(n, p);
  });

  void SetUp() override { tools::install_delivery_tools(*ctx); }

  Result<Json> call(std::string_view tool, Json params, std::optional<std::string> session = {}) {
    return ctx->backends.builtin(tool)(*ctx, params, "ai-self", session, {});
  }
  void switches(bool on) {
    auto c = ctx->config.lock();
    c->tool_viewimage = on;
    c->tool_diagram = on;
  }
  std::string new_session() {
    auto s = session::Session::make("chat");
    ctx->sessions.lock()->sessions.push_back(s);
    return s.id;
  }
  void root(std::optional<std::string> r) { ctx->config.lock()->workspace_root = std::move(r); }
  std::vector<fs::path> images() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path() / "images", ec)) out.push_back(e.path());
    return out;
  }
};

}  // namespace

TEST(UserPaths, NormalizeTrimsUnquotesAndExpandsHome) {
  qav_test::ScopedEnv home("HOME", "/home/u");
  const std::pair<std::string, std::string> cases[] = {
      {"  '~/report.html'  ", "/home/u/report.html"},
      {"\" ~/a b \"", "/home/u/a b"},
      {"~", "/home/u"},
      {"~bob/x", "~bob/x"},
      {"'", "'"},
      {"\"x'", "\"x'"},
      {"\"   \"", ""},
      {" \t\u3000", ""},
      {"rel/../x", "rel/../x"},
      {"''~/x''", "'~/x'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::normalize_user_path(in), out) << in;
  qav_test::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(util::normalize_user_path("~/x"), "~/x");

  EXPECT_EQ(util::clean_display_path("/tmp/中文/a"), "/tmp/中文/a");
  EXPECT_EQ(util::clean_display_path(fs::path(std::string("/tmp/a\xff" "b"))), "/tmp/a\uFFFDb");
}

TEST_F(Delivery, SendFileDescribesTheFile) {
  write(home / "report.html", "<html>12345</html>");
  fs::create_directory(home / "sub");
  write(home / "sub" / "target.txt", "0123456789");
  fs::create_symlink(home / "sub" / "target.txt", home / "link.txt");

  auto r = call("send_file", Json{{"path", "  '~/report.html' "}, {"note", "the report"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"sent", true},
                      {"path", (home / "report.html").string()},
                      {"name", "report.html"},
                      {"bytes", 18},
                      {"note", "the report"}}));

  // A link: the target's size and canonical path, the link's name; a note that is no string.
  auto link = call("send_file", Json{{"path", (home / "sub" / ".." / "link.txt").string()}, {"note", 5}});
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ((*link)["path"], (home / "sub" / "target.txt").string());
  EXPECT_EQ((*link)["name"], "link.txt");
  EXPECT_EQ((*link)["bytes"], 10);
  EXPECT_EQ((*link)["note"], "");
}

TEST_F(Delivery, SendFileRefusals) {
  fs::create_directory(home / "folder");
  ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "Missing parameter: path"},
      {Json{{"path", 7}}, "Missing parameter: path"},
      {Json{{"path", " \"~/missing.txt\""}}, "File not found:  \"~/missing.txt\""},
      {Json{{"path", "~/folder"}}, "`" + (home / "folder").string() + "` is a directory; send_file only accepts a single file"},
      {Json{{"path", "~/pipe"}}, "`" + (home / "pipe").string() + "` is not a regular file; send_file only accepts a single file"},
  };
  for (const auto& [params, error] : cases) {
    auto r = call("send_file", params);
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error(), error);
  }
}

TEST_F(Delivery, WithAWorkspaceRootPathsStayInside) {
  switches(true);
  fs::create_directory(home / "ws");
  write(home / "ws" / "in.png", "png!");
  write(home / "out.png", "png!");
  root((home / "ws").string());
  const std::string refusal_prefix = "路径 `";
  for (std::string tool : {"send_file", "view_image"}) {
    SCOPED_TRACE(tool);
    auto inside = call(tool, Json{{"path", (home / "ws" / "in.png").string()}});
    ASSERT_TRUE(inside) << inside.error();
    auto relative = call(tool, Json{{"path", "in.png"}});
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ((*relative)["bytes"], 4);
    for (std::string outside : {(home / "out.png").string(), std::string("../out.png")}) {
      auto r = call(tool, Json{{"path", outside}});
      ASSERT_FALSE(r) << outside;
      EXPECT_TRUE(r.error().starts_with(refusal_prefix)) << r.error();
      EXPECT_TRUE(r.error().ends_with("；文件操作只允许在工作区内进行")) << r.error();
    }
  }
  // A link inside the root that leads out of it is refused too.
  fs::create_symlink(home / "out.png", home / "ws" / "escape.png");
  EXPECT_FALSE(call("view_image", Json{{"path", "escape.png"}}));
}

TEST_F(Delivery, ViewImageReturnsADataUrl) {
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
  write(home / "PHOTO.JPG", bytes);
  write(home / "pic.webp", bytes);

  // Off: the switch's text before any parameter is looked at.
  auto off = call("view_image", Json::object());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), tools::kViewImageOff);

  switches(true);
  auto r = call("view_image", Json{{"path", (home / "PHOTO.JPG").string()}, {"note", "look"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"seen", true},
                      {"path", (home / "PHOTO.JPG").string()},
                      {"mime", "image/jpeg"},
                      {"bytes", 10},
                      {"note", "look"},
                      {"data_url", "data:image/jpeg;base64," + security::base64_encode(bytes)}}));
  auto webp = call("view_image", Json{{"path", (home / "pic.webp").string()}});
  ASSERT_TRUE(webp);
  EXPECT_EQ((*webp)["mime"], "image/webp");

  const std::pair<std::string, std::string> mimes[] = {{"png", "image/png"}, {"JPEG", "image/jpeg"}, {"Gif", "image/gif"},
                                                       {"bmp", "image/bmp"}, {"tiff", ""},           {"", ""}};
  for (const auto& [ext, mime] : mimes) EXPECT_EQ(tools::image_mime(ext), mime) << ext;
}

TEST_F(Delivery, ViewImageRefusals) {
  switches(true);
  write(home / "scan.tiff", "x");
  write(home / "noext", "x");
  write(home / "dot.", "x");
  fs::create_directory(home / "dir.png");
  ASSERT_EQ(::mkfifo((home / "pipe.png").c_str(), 0600), 0);
  const std::pair<Json, std::string> cases[] = {
      {Json{{"path", nullptr}}, "Missing parameter: path"},
      {Json{{"path", "~/scan.tiff"}}, "File not found: ~/scan.tiff"},  // no tilde expansion
      {Json{{"path", (home / "scan.tiff").string()}}, "Unsupported image format `.tiff`; supported: png/jpg/jpeg/webp/gif/bmp"},
      {Json{{"path", (home / "noext").string()}}, "Unsupported image format `.`; supported: png/jpg/jpeg/webp/gif/bmp"},
      {Json{{"path", (home / "dot.").string()}}, "Unsupported image format `.`; supported: png/jpg/jpeg/webp/gif/bmp"},
      {Json{{"path", (home / "dir.png").string()}},
       "`" + (home / "dir.png").string() + "` is a directory; view_image requires a single image file"},
      {Json{{"path", (home / "pipe.png").string()}},
       "`" + (home / "pipe.png").string() + "` is not a regular file; view_image requires a single image file"},
  };
  for (const auto& [params, error] : cases) {
    auto r = call("view_image", params);
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error(), error);
  }
}

TEST_F(Delivery, ViewImageSizeLimitIsInclusive) {
  switches(true);
  write_size(home / "max.png", 20971520);
  write_size(home / "over.png", 20971521);
  auto max = call("view_image", Json{{"path", (home / "max.png").string()}});
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ((*max)["bytes"], 20971520);
  const std::string& url = (*max)["data_url"].get_ref<const std::string&>();
  EXPECT_EQ(url.size(), std::string("data:image/png;base64,").size() + 20971520 / 3 * 4 + 4);
  auto over = call("view_image", Json{{"path", (home / "over.png").string()}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Image too large (20 MB); limit is 20 MB");
}

TEST_F(Delivery, DrawDiagramSavesSendsAndStores) {
  switches(true);
  const std::string sid = new_session();
  const std::string code = "graph TD\n  A --> B\n    B --> C";
  auto r = call("draw_diagram", Json{{"code", "\n\n  \n" + code + "  \n\t"}, {"title", "Flow"}}, sid);
  ASSERT_TRUE(r) << r.error();
  const std::string path = (*r)["path"];
  EXPECT_EQ(*r, (Json{{"delivered", true}, {"path", path}, {"note", tools::kDiagramNote}}));
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex(R"(diag_\d{8}_\d{9}\.mmd)"))) << path;
  EXPECT_EQ(fs::path(path).parent_path(), dir.path() / "images");
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), code);

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "chat-mermaid");
  EXPECT_EQ(events[0].second, (Json{{"code", code}, {"path", path}, {"session", sid}, {"title", "Flow"}}));

  // The diagram message, kept in memory and on disk.
  auto stored = session::read_json(dir.path() / "sessions.json");
  ASSERT_TRUE(stored);
  const auto& m = stored->get_mut(sid)->messages.back();
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.content, "");
  EXPECT_TRUE(m.ts.has_value());
  EXPECT_EQ(m.diagram, (Json{{"code", code}, {"path", path}, {"title", "Flow"}}));

  // Calls within one millisecond never share a file.
  std::set<std::string> paths{path};
  for (int i = 0; i < 20; ++i) {
    auto again = call("draw_diagram", Json{{"code", "graph LR\nX-->Y"}}, sid);
    ASSERT_TRUE(again) << again.error();
    paths.insert((*again)["path"].get<std::string>());
  }
  EXPECT_EQ(paths.size(), 21u);
  EXPECT_EQ(images().size(), 21u);
}

TEST_F(Delivery, DrawDiagramSizeLimitIsInclusive) {
  switches(true);
  const std::string sid = new_session();
  auto max = call("draw_diagram", Json{{"code", "  " + std::string(204800, 'x') + "\n"}}, sid);
  ASSERT_TRUE(max) << max.error();
  auto over = call("draw_diagram", Json{{"code", std::string(204801, 'x')}}, sid);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Diagram code too large (limit 200 KB)");
}

TEST_F(Delivery, DrawDiagramFailuresLeaveNothingBehind) {
  const std::string sid = new_session();
  auto off = call("draw_diagram", Json{{"code", "graph TD"}}, sid);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), tools::kDiagramOff);

  switches(true);
  struct Case {
    Json params;
    std::optional<std::string> session;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"code", " \n "}}, sid, "Missing parameter: code (mermaid diagram source)"},
      {Json{{"code", 3}}, sid, "Missing parameter: code (mermaid diagram source)"},
      {Json{{"code", "graph TD"}}, std::nullopt, "draw_diagram requires a chat session to deliver the diagram to"},
      {Json{{"code", "graph TD"}}, "gone", "会话不存在"},
  };
  for (const auto& c : cases) {
    auto r = call("draw_diagram", c.params, c.session);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(images().empty());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(ctx->sessions.lock()->get_mut(sid)->messages.empty());

  // A source file that cannot be written is reported, and nothing is sent or stored.
  fs::remove_all(dir.path() / "images");
  write(dir.path() / "images", "not a folder");
  auto unwritable = call("draw_diagram", Json{{"code", "graph TD"}}, sid);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with("Failed to save the diagram: ")) << unwritable.error();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(ctx->sessions.lock()->get_mut(sid)->messages.empty());
}
