// Media out of tool results and replies: images named by tool results, preview cards, generated
// media and SVG blocks saved under "images".
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "agent/media.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using util::json::Json;
namespace fs = std::filesystem;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";
const std::string kJpeg = "\xff\xd8\xff\xe0jpeg data";
const std::string kGif = "GIF89a gif data";

struct Media : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  events::Subscription front_end = ctx->events.subscribe_all([this](const std::string& n, const Json& p) {
    std::lock_guard lock(mu);
    events.emplace_back(n, p);
  });

  fs::path put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(util::write_file(path, bytes));
    return path;
  }
  std::vector<std::pair<std::string, Json>> take_events() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

std::string data_url(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + security::base64_encode(bytes);
}

}  // namespace

TEST_F(Media, ToolResultImagesAreDeliveredOnlyFromSafePlaces) {
  const fs::path images = ctx->image_dir();
  const fs::path ws = dir.path() / "ws";
  ctx->config.lock()->workspace_root = ws.string();
  const std::string big(agent::kMaxToolImageBytes - kPng.size(), 'x');
  const auto pic = put(images / "pic.png", kPng).string();
  const auto exact = put(images / "exact.png", kPng + big).string();
  const auto over = put(images / "over.png", kPng + big + "x").string();
  const auto in_ws = put(ws / "sub" / "photo.JPG", kJpeg).string();
  const auto no_ext = put(images / "noext", kGif).string();
  const auto not_image = put(images / "fake.png", "hello").string();
  const auto outside = put(dir.path() / "elsewhere" / "pic.png", kPng).string();
  fs::create_symlink(outside, images / "link.png");
  const std::string link = (images / "link.png").string();

  struct Case {
    std::string name;
    std::string image;
    std::optional<std::string> url;  // delivered with this data URL, else refused
    std::string_view error = {};
  };
  // Any tool may name a file: the same tests hold for all, and a refusal says which one failed.
  const std::vector<Case> cases = {
      {"b64 text", "b64:AAAA", "data:image/png;base64,AAAA"},
      {"data URL", "data:image/gif;base64,R0lG", "data:image/gif;base64,R0lG"},
      {"images folder", pic, data_url("image/png", kPng)},
      {"exactly 8 MiB", exact, data_url("image/png", kPng + big)},
      {"one byte more", over, std::nullopt, agent::kImageTooLarge},
      {"workspace, upper-case extension", in_ws, data_url("image/jpeg", kJpeg)},
      {"relative to the workspace", "sub/photo.JPG", data_url("image/jpeg", kJpeg)},
      {"no extension: the bytes tell", no_ext, data_url("image/gif", kGif)},
      {"not an image", not_image, std::nullopt, agent::kImageNotImage},
      {"a folder", (ws / "sub").string(), std::nullopt, agent::kImageNotFile},
      {"outside", outside, std::nullopt, agent::kImageOutside},
      {"outside and missing", (dir.path() / "elsewhere" / "gone.png").string(), std::nullopt, agent::kImageOutside},
      {"climbing out", (images / ".." / "elsewhere" / "pic.png").string(), std::nullopt, agent::kImageOutside},
      {"link leading outside", link, std::nullopt, agent::kImageOutside},
      {"missing", (images / "gone.png").string(), std::nullopt, agent::kImageMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    take_events();
    Json result = {{"image", c.image}, {"note", "kept"}};
    agent::extract_tool_image(*ctx, "s1", result);
    auto sent = take_events();
    if (c.url) {
      EXPECT_EQ(result, (Json{{"image", agent::kImageDelivered}, {"note", "kept"}}));
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first, "chat-image");
      const std::string path = c.image.starts_with("data:") || c.image.starts_with("b64:") ? "" : c.image;
      EXPECT_EQ(sent[0].second, (Json{{"data_url", *c.url}, {"path", path}, {"session", "s1"}}));
    } else {
      EXPECT_EQ(result, (Json{{"image", c.image}, {"image_error", std::string(c.error)}, {"note", "kept"}}));
      EXPECT_TRUE(sent.empty());
    }
  }

  // Results without an image text are left alone.
  for (Json r : {Json{{"image", 5}}, Json("image"), Json{{"path", pic}}}) {
    const Json before = r;
    agent::extract_tool_image(*ctx, "s1", r);
    EXPECT_EQ(r, before);
  }
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Media, PreviewCardsForDocumentsAndDrawings) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/notes.MD", "md"}, {"x.markdown", "md"}, {"p.htm", "html"}, {"q.HTML", "html"},
      {"d.svg", "svg"},      {"report.pdf", ""},  {"md", "md"},        {"", ""},
      {"/a.b/c", ""},
  };
  for (const auto& [path, kind] : cases) {
    agent::emit_preview_card(*ctx, "s1", path);
    auto sent = take_events();
    if (kind.empty()) {
      EXPECT_TRUE(sent.empty()) << path;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0].first, "file-preview");
    EXPECT_EQ(sent[0].second, (Json{{"kind", kind}, {"path", path}, {"session", "s1"}}));
  }
}

TEST_F(Media, GeneratedMediaAreSavedAndAnnounced) {
  fs::remove_all(dir.path() / "images");
  EXPECT_EQ(agent::deliver_generated_media(*ctx, "s1", {}), "");
  EXPECT_TRUE(fs::is_directory(dir.path() / "images"));

  const std::string jpeg = data_url("image/jpeg", kJpeg);
  const std::string mov = data_url("video/quicktime", "moov");
  const std::string mp4 = data_url("video/mp4", "ftyp");
  const std::vector<ai::Piece> items = {{ai::TokenKind::Image, jpeg},
                                        {ai::TokenKind::Video, mov},
                                        {ai::TokenKind::Image, mp4},
                                        {ai::TokenKind::Image, "data:image/png;base64,!!!"},
                                        {ai::TokenKind::Image, "https://example.com/x.png"}};
  const std::string note = agent::deliver_generated_media(*ctx, "s1", items);
  auto sent = take_events();
  ASSERT_EQ(sent.size(), 3u);
  const std::regex gen_jpg(".*/images/gen_[0-9]{8}_[0-9]{9}\\.jpg");
  const std::regex vid_mov(".*/images/vid_[0-9]{8}_[0-9]{9}\\.mov");
  const std::regex gen_mp4(".*/images/gen_[0-9]{8}_[0-9]{9}\\.mp4");
  const std::string p0 = sent[0].second["path"], p1 = sent[1].second["path"], p2 = sent[2].second["path"];
  EXPECT_TRUE(std::regex_match(p0, gen_jpg)) << p0;
  EXPECT_TRUE(std::regex_match(p1, vid_mov)) << p1;
  EXPECT_TRUE(std::regex_match(p2, gen_mp4)) << p2;
  EXPECT_EQ(sent[0], (std::pair<std::string, Json>{"chat-image", {{"data_url", jpeg}, {"path", p0}, {"session", "s1"}}}));
  EXPECT_EQ(sent[1], (std::pair<std::string, Json>{"chat-video", {{"mime", "video/quicktime"}, {"path", p1}, {"session", "s1"}}}));
  EXPECT_EQ(sent[2].first, "chat-image");
  EXPECT_EQ(util::read_file(p0), kJpeg);
  EXPECT_EQ(util::read_file(p1), "moov");
  EXPECT_EQ(note, "\n\n[3 media file(s) delivered to the user and saved to: " + p0 + ", " + p1 + ", " + p2 + "]");
}

TEST_F(Media, SvgBlocksOfAReplyAreSavedAndShown) {
  const std::string a = "<svg width=\"1\"><rect/></svg>";
  const std::string b = "<svg>2</svg>";
  const std::string note = agent::deliver_svg_blocks(*ctx, "s1", "Here:\n" + a + "\nand " + b + " done <svg open");
  auto sent = take_events();
  ASSERT_EQ(sent.size(), 2u);
  const std::string p0 = sent[0].second["path"], p1 = sent[1].second["path"];
  EXPECT_NE(p0, p1);
  EXPECT_EQ(sent[0].second["data_url"], "data:image/svg+xml;base64," + security::base64_encode(a));
  EXPECT_EQ(util::read_file(p0), a);
  EXPECT_EQ(util::read_file(p1), b);
  EXPECT_TRUE(std::regex_match(p0, std::regex(".*/images/diagram_[0-9]{8}_[0-9]{9}(_[0-9]+)?\\.svg"))) << p0;
  EXPECT_EQ(note, "\n\n[2 SVG diagram(s) rendered in chat and saved to: " + p0 + ", " + p1 + "]");
  EXPECT_EQ(agent::deliver_svg_blocks(*ctx, "s1", "<svg but never closed"), "");
  EXPECT_EQ(agent::deliver_svg_blocks(*ctx, "s1", "<SVG>upper</SVG>"), "");
}

TEST_F(Media, SavedFilesNeverOverwriteEachOther) {
  const fs::path images = ctx->image_dir();
  auto first = agent::write_new_file(images, "gen_same", "png", "one");
  auto second = agent::write_new_file(images, "gen_same", "png", "two");
  auto third = agent::write_new_file(images, "gen_same", "png", "three");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->filename(), "gen_same.png");
  EXPECT_EQ(second->filename(), "gen_same_1.png");
  EXPECT_EQ(third->filename(), "gen_same_2.png");
  EXPECT_EQ(util::read_file(*first), "one");
  EXPECT_EQ(util::read_file(*second), "two");
  // A link in the way is not followed.
  fs::create_symlink(dir.path() / "target", images / "gen_link.png");
  auto past_link = agent::write_new_file(images, "gen_link", "png", "x");
  ASSERT_TRUE(past_link);
  EXPECT_EQ(past_link->filename(), "gen_link_1.png");
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}
