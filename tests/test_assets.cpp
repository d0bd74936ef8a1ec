// The embedded front end: the asset table read back against the built files and the brotli
// tool, the app scheme's serving order on a table of our own, and the asset scheme's rules for
// local files (roots, links, announced files, byte ranges).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "assets/local_files.hpp"
#include "assets/serve.hpp"
#include "assets/table.hpp"
#include "support/asset_pack.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

std::string built_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace {

// Every file under `folder` comes back from `table` byte for byte, its blob is a stream the
// brotli tool decodes to the same bytes, and the type the packer stored is the one the
// program's own rules give. Whether the brotli tool was there to compare.
bool expect_table_holds_folder(const assets::Table& table, const fs::path& folder) {
  const std::string brotli = qav_test::find_program("brotli");
  qav_test::TempDir tmp;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + fs::relative(e.path(), folder).generic_string();
    SCOPED_TRACE(key);
    const std::string want = built_file_bytes(e.path());
    auto got = table.get(key);
    EXPECT_TRUE(got && *got == want);
    const assets::Entry* entry = table.find(key);
    if (!entry) continue;
    EXPECT_EQ(entry->type, assets::content_type(key, std::string_view(want).substr(0, 16)));
    if (!brotli.empty()) {
      const fs::path blob = tmp.path() / "blob.br";
      testsupport::write_bytes(blob, entry->blob);
      auto r = testsupport::run_process({brotli, "-d", "-c", blob.string()});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(r.out == want);
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_EQ(table.entries().size(), files);
  return !brotli.empty();
}

}  // namespace

// The front end this program was built with, and the committed page of builds without one.
TEST(AssetTable, EmbeddedFilesEqualTheBuiltFilesAndTheBrotliToolsDecoding) {
  const bool compared = expect_table_holds_folder(assets::Table::embedded(), QAV_FRONTEND_DIST);
  auto fixture = assets::Table::load(built_file_bytes(fs::path(QAV_SOURCE_DIR) / "src/assets/fixture/fixture.pack"));
  ASSERT_TRUE(fixture) << fixture.error();
  expect_table_holds_folder(*fixture, fs::path(QAV_SOURCE_DIR) / "src/assets/fixture/page");
  if (!compared) GTEST_SKIP() << "brotli is not installed (scripts/install-deps.sh); the tool's decoding was not compared";
}

// The page as the build writes it: language, title, one module script and one stylesheet with
// crossorigin, the root element, and nothing inline.
TEST(AssetTable, ThePageLoadsOneScriptAndOneStylesheetAndHasNothingInline) {
  auto page = assets::Table::embedded().get("/index.html");
  ASSERT_TRUE(page);
  const std::string& h = *page;
  EXPECT_NE(h.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(h.find("<title>QAV</title>"), std::string::npos);
  EXPECT_NE(h.find("<div id=\"root\"></div>"), std::string::npos);
  const std::regex script(R"re(<script type="module" crossorigin src="(/assets/[^"]+\.js)"></script>)re");
  const std::regex style(R"re(<link rel="stylesheet" crossorigin href="(/assets/[^"]+\.css)">)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(h, m, script)) << h;
  EXPECT_NE(assets::Table::embedded().find(m[1].str()), nullptr) << m[1];
  ASSERT_TRUE(std::regex_search(h, m, style)) << h;
  EXPECT_NE(assets::Table::embedded().find(m[1].str()), nullptr) << m[1];
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = h.find(what); at != std::string::npos; at = h.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<script"), 1u);
  EXPECT_EQ(count("<style"), 0u);
  EXPECT_EQ(count("style="), 0u);
  EXPECT_EQ(count("rel=\"stylesheet\""), 1u);
}

// The stylesheet's colour tokens come from the design's palette only, with its Oklch values: a
// hue outside it (green for success, blue for jobs) would draw the views in other colours.
TEST(AssetTable, TheStylesheetsColoursAreTheDesignsPalette) {
  struct Step {
    double l, c, h;  // h < 0: no hue
  };
  const std::map<std::string, std::map<int, Step>> palette = {
      {"neutral", {{50, {98.5, 0, -1}}, {100, {97, 0, -1}}, {200, {92.2, 0, -1}}, {300, {87, 0, -1}},
                   {400, {70.8, 0, -1}}, {500, {55.6, 0, -1}}, {600, {43.9, 0, -1}}, {700, {37.1, 0, -1}},
                   {800, {26.9, 0, -1}}, {900, {20.5, 0, -1}}, {950, {14.5, 0, -1}}}},
      {"red", {{50, {97.1, .013, 17.38}}, {100, {93.6, .032, 17.717}}, {200, {88.5, .062, 18.334}},
               {300, {80.8, .114, 19.571}}, {400, {70.4, .191, 22.216}}, {500, {63.7, .237, 25.331}},
               {600, {57.7, .245, 27.325}}, {700, {50.5, .213, 27.518}}, {900, {39.6, .141, 25.723}},
               {950, {25.8, .092, 26.042}}}},
      {"orange", {{500, {70.5, .213, 47.604}}, {600, {64.6, .222, 41.116}}}},
      {"amber", {{300, {87.9, .169, 91.605}}, {400, {82.8, .189, 84.429}}, {500, {76.9, .188, 70.08}},
                 {600, {66.6, .179, 58.318}}}},
      {"emerald", {{50, {97.9, .021, 166.113}}, {100, {95, .052, 163.051}}, {200, {90.5, .093, 164.15}},
                   {300, {84.5, .143, 164.978}}, {400, {76.5, .177, 163.223}}, {500, {69.6, .17, 162.48}},
                   {600, {59.6, .145, 163.225}}, {700, {50.8, .118, 165.612}}, {900, {37.8, .077, 168.94}},
                   {950, {26.2, .051, 172.552}}}},
      {"sky", {{50, {97.7, .013, 236.62}}, {200, {90.1, .058, 230.902}}, {300, {82.8, .111, 230.318}},
               {400, {74.6, .16, 232.661}}, {500, {68.5, .169, 237.323}}, {600, {58.8, .158, 241.966}},
               {700, {50, .134, 242.749}}, {900, {39.1, .09, 240.876}}, {950, {29.3, .066, 243.157}}}},
  };
  const assets::Table& table = assets::Table::embedded();
  auto page = table.get("/index.html");
  ASSERT_TRUE(page);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*page, m, std::regex(R"re(href="(/assets/[^"]+\.css)")re"))) << *page;
  auto css = table.get(m[1].str());
  ASSERT_TRUE(css);
  const std::regex token(R"re(--color-([a-z]+)(?:-(\d+))?:([^;}]+))re");
  const std::regex oklch(R"re(oklch\(([\d.]+)% ([\d.]+) ([\d.]+|none)\))re");
  std::set<std::string> seen;
  for (std::sregex_iterator it(css->begin(), css->end(), token), end; it != end; ++it) {
    const std::string family = (*it)[1], value = (*it)[3];
    SCOPED_TRACE((*it)[0].str());
    seen.insert(family);
    if (family == "black" || family == "white") {
      EXPECT_EQ(value, family == "black" ? "#000" : "#fff");
      continue;
    }
    auto f = palette.find(family);
    if (f == palette.end()) {
      ADD_FAILURE() << "a colour outside the design's palette";
      continue;
    }
    auto s = f->second.find(std::stoi((*it)[2].str()));
    if (s == f->second.end()) continue;  // a step the design does not list has no value to hold
    std::smatch v;
    ASSERT_TRUE(std::regex_match(value, v, oklch));
    EXPECT_DOUBLE_EQ(std::stod(v[1]), s->second.l);
    EXPECT_DOUBLE_EQ(std::stod(v[2]), s->second.c);
    EXPECT_EQ(v[3] == "none" ? -1.0 : std::stod(v[3]), s->second.h);
  }
  // Success marks and the jobs button use the design's green and blue.
  EXPECT_TRUE(seen.contains("emerald"));
  EXPECT_TRUE(seen.contains("sky"));
}

namespace {

// A small front end packed by the build's packer, and a secret beside it that no request may
// reach.
struct PackedSite : testing::Test {
  qav_test::TempDir dir;
  fs::path site, pack_path;
  std::string pack;
  assets::Table table;
  const std::string page = "<!doctype html><title>QAV</title><div id=root></div>";
  const std::string css = "body{color:red}";
  const std::string woff2 = std::string("wOF2\0\1\0\0", 8) + std::string(40, 'x');

  void SetUp() override {
    site = dir.path() / "dist";
    testsupport::write_bytes(site / "index.html", page);
    testsupport::write_bytes(site / "assets" / "app-1.css", css);
    // A font whose name says TrueType: its content decides.
    testsupport::write_bytes(site / "assets" / "KaTeX_Main-Regular.ttf", woff2);
    testsupport::write_bytes(site / "assets" / "app-2.js", "export const a = 1;\n");
    testsupport::write_bytes(site / "docs" / "index.html", "<p>docs</p>");
    testsupport::write_bytes(site / "about.html", "<p>about</p>");
    testsupport::write_bytes(dir.path() / "secret.txt", "secret");
    pack_path = dir.path() / "site.pack";
    std::string why;
    auto p = testsupport::pack_folder(site, pack_path, &why);
    if (!p) GTEST_SKIP() << why;
    pack = *p;
    auto t = assets::Table::load(pack);
    ASSERT_TRUE(t) << t.error();
    table = std::move(*t);
  }

  // The pack with bytes of `path`'s blob changed.
  assets::Table damaged(std::string_view path) {
    const assets::Entry* e = table.find(path);
    EXPECT_NE(e, nullptr);
    std::string copy = pack;
    const size_t at = copy.find(std::string(e->blob));
    EXPECT_NE(at, std::string::npos);
    copy[at] ^= 0x5a;
    copy[at + e->blob.size() / 2] ^= 0x5a;
    auto t = assets::Table::load(std::move(copy));
    EXPECT_TRUE(t);
    return t ? std::move(*t) : assets::Table();
  }
};

}  // namespace

TEST_F(PackedSite, ServingOrderTypesAndHeaders) {
  struct Case {
    const char* path;
    int status;
    const char* type;
    std::string body;
  };
  const Case cases[] = {
      {"/", 200, "text/html", page},
      {"", 200, "text/html", page},
      {"/index.html", 200, "text/html", page},
      {"/settings", 200, "text/html", page},                    // a route of the page
      {"/about", 200, "text/html", "<p>about</p>"},             // path + ".html"
      {"/docs", 200, "text/html", "<p>docs</p>"},               // path + "/index.html"
      {"/assets/app-1.css", 200, "text/css", css},
      {"/assets/app%2D1.css", 200, "text/css", css},            // percent-encoded
      {"/ASSETS/APP-1.CSS", 200, "text/html", page},            // case differs: absent
      {"/assets/app-2.js", 200, "text/javascript", "export const a = 1;\n"},
      {"/assets/KaTeX_Main-Regular.ttf", 200, "font/woff2", woff2},
      {"/%2e%2e/secret.txt", 200, "text/html", page},
      {"/assets/%2E%2E/%2e%2e/secret.txt", 200, "text/html", page},
      {"/assets/..%2f..%2fsecret.txt", 200, "text/html", page},
      {"/../secret.txt", 200, "text/html", page},
      {"/%ff%fe", 200, "text/html", page},                      // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = assets::serve(table, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.type, c.type);
    EXPECT_TRUE(r.body == c.body) << r.body;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"), assets::kPagePolicy);
  }
}

TEST_F(PackedSite, ADamagedStreamIsAbsentAndAPackWithoutAPageAnswers404) {
  auto t = damaged("/assets/app-1.css");
  EXPECT_FALSE(t.get("/assets/app-1.css"));
  EXPECT_TRUE(t.get("/index.html"));
  auto r = assets::serve(t, "/assets/app-1.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, page);

  auto no_page = damaged("/index.html");
  EXPECT_EQ(assets::serve(no_page, "/settings").status, 404);

  // A stream cut short, and one with bytes after its end.
  const std::string blob(table.find("/assets/app-1.css")->blob);
  EXPECT_EQ(assets::brotli_decode(blob), css);
  EXPECT_FALSE(assets::brotli_decode(blob.substr(0, blob.size() - 1)));
  EXPECT_FALSE(assets::brotli_decode(blob + "x"));
  EXPECT_FALSE(assets::brotli_decode(""));
}

TEST_F(PackedSite, ATruncatedOrForeignPackIsRefused) {
  EXPECT_FALSE(assets::Table::parse(std::string_view(pack).substr(0, pack.size() / 3)));
  EXPECT_FALSE(assets::Table::parse("PK\3\4 not a pack"));
  EXPECT_TRUE(assets::Table::parse(pack));
}

namespace {

// Local files of the asset scheme: a data directory and a workspace root, a folder outside both
// with a file and a preview page, and links from inside to outside.
struct LocalFilesRules : testing::Test {
  qav_test::TempDir dir;
  fs::path data, work, outside;
  std::unique_ptr<assets::LocalFiles> files;

  void SetUp() override {
    data = dir.path() / "data";
    work = dir.path() / "work";
    outside = dir.path() / "outside";
    testsupport::write_bytes(data / "images" / "shot 图.png", "\x89PNG\r\n\x1a\n0123456789");
    testsupport::write_bytes(work / "notes.txt", "0123456789");
    testsupport::write_bytes(work / "page.html", "<script>1</script>");
    testsupport::write_bytes(outside / "secret.txt", "secret");
    testsupport::write_bytes(outside / "video.mp4", std::string("\0\0\0\x18" "ftypisom", 12) + "rest");
    fs::create_symlink(outside / "secret.txt", data / "link.txt");
    fs::create_directory_symlink(outside, work / "out");
    files = std::make_unique<assets::LocalFiles>([this] { return std::vector<fs::path>{data, work}; });
  }

  assets::Response get(const fs::path& p, std::string_view range = {}) {
    const std::string url = assets::file_url(p.string());
    const std::string prefix = "qav-asset://localhost";
    EXPECT_EQ(url.substr(0, prefix.size()), prefix);
    return files->serve(std::string_view(url).substr(prefix.size()), range);
  }
};

}  // namespace

TEST_F(LocalFilesRules, RootsLinksAndAnnouncedFiles) {
  struct Case {
    fs::path path;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {data / "images" / "shot 图.png", 200, "image/png"},
      {work / "notes.txt", 200, "text/plain"},
      {work / "sub" / ".." / "notes.txt", 200, "text/plain"},
      {outside / "secret.txt", 403, "text/plain"},
      {data / "link.txt", 403, "text/plain"},              // a link leading out
      {work / "out" / "secret.txt", 403, "text/plain"},    // a folder link leading out
      {data / ".." / "outside" / "secret.txt", 403, "text/plain"},
      {data / "missing.png", 404, "text/plain"},
      {outside / "missing.png", 403, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.type, c.type);
  }
  EXPECT_EQ(files->serve("/relative/path.txt", "").status, 403);
  EXPECT_EQ(files->serve("/" + (work / "notes.txt").string(), "").status, 200);  // unencoded form

  // Announced by the chat's events: that one file, not its neighbours.
  files->note_event("chat-video", {{"session", "s"}, {"path", (outside / "video.mp4").string()}});
  files->note_event("sessions-updated", {{"path", (outside / "secret.txt").string()}});
  auto video = get(outside / "video.mp4");
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(video.type, "video/mp4");
  EXPECT_EQ(get(outside / "secret.txt").status, 403);
}

TEST_F(LocalFilesRules, ByteRangesAndPreviewPolicy) {
  struct Case {
    const char* range;
    int status;
    std::string body;
    const char* content_range;
  };
  const Case cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=5-2", 200, "0123456789", ""},  // not a range: the whole file
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = get(work / "notes.txt", c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
  }
  EXPECT_EQ(get(work / "notes.txt").header("Content-Security-Policy"), "");
  auto html = get(work / "page.html");
  EXPECT_EQ(html.type, "text/html");
  EXPECT_EQ(html.header("Content-Security-Policy"), assets::kPreviewPolicy);
}
