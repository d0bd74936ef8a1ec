// The update service: reading the release documents, the choice of the archive, the release
// check against loopback sources (through QAV_FAKE_UPDATE_URL, with request logs and an
// injected clock), and the signed download into a temporary data directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/version.hpp"
#include "audit/log.hpp"
#include "events/bus.hpp"
#include "fakes/raw_server.hpp"
#include "fakes/release_feed.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "support/update_keys.hpp"
#include "test_support.hpp"
#include "update/update.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Settings as the program makes them with QAV_FAKE_UPDATE_URL set to `fake_url`.
update::Settings upd_settings(const std::string& fake_url, update::ReleaseCache& cache) {
  qav_test::ScopedEnv env("QAV_FAKE_UPDATE_URL", fake_url);
  auto s = update::Settings::from_build();
  s.cache = &cache;
  return s;
}

}  // namespace

TEST(UpdateRelease, ReadsBothDocuments) {
  const std::string latin(1000, 'a');
  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "版";
  struct Case {
    Json doc;
    bool releases_api;
    std::optional<update::LatestInfo> want;
  };
  const std::string site = "https://site.example/qav";
  const std::vector<Case> cases = {
      {{{"version", "v1.4.0"}}, false, update::LatestInfo{"1.4.0", "", site}},
      {{{"version", "vv2"}, {"notes", "n"}, {"url", ""}}, false, update::LatestInfo{"2", "n", ""}},
      {{{"version", "V1.0"}, {"notes", 5}, {"url", 7}}, false, update::LatestInfo{"V1.0", "", site}},
      {{{"version", "1.0"}, {"assets", nullptr}}, false, update::LatestInfo{"1.0", "", site, Json(nullptr)}},
      {{{"version", "1.0"}, {"assets", {{"linux-x64", "x"}}}}, false,
       update::LatestInfo{"1.0", "", site, Json{{"linux-x64", "x"}}}},
      // No answer: a version that is no text, or nothing after its "v"s.
      {{{"version", 1.5}}, false, std::nullopt},
      {{{"version", "v"}}, false, std::nullopt},
      {{{"notes", "x"}}, false, std::nullopt},
      {Json::array({1}), false, std::nullopt},
      {{{"tag_name", "v1.4.0"}, {"html_url", "https://r.example/1"}}, true,
       update::LatestInfo{"1.4.0", "", "https://r.example/1"}},
      {{{"tag_name", "vv2"}}, true, update::LatestInfo{"2", "", site}},
      {{{"tag_name", "V1.0"}}, true, update::LatestInfo{"V1.0", "", site}},
      {{{"tag_name", "v"}}, true, std::nullopt},
      {{{"tag_name", 3}}, true, std::nullopt},
      {{{"tag_name", "1"}, {"body", latin}}, true, update::LatestInfo{"1", std::string(300, 'a'), site}},
      {{{"tag_name", "1"}, {"body", chinese}}, true, update::LatestInfo{"1", chinese.substr(0, 900), site}},
      // The releases API never carries assets, even when the document has some.
      {{{"tag_name", "1"}, {"assets", {{"linux-x64", "x"}}}}, true, update::LatestInfo{"1", "", site}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    auto got = c.releases_api ? update::read_release_doc(c.doc, site) : update::read_latest_json(c.doc, site);
    EXPECT_EQ(got, c.want);
  }
}

TEST(UpdateRelease, VersionTuple) {
  using T = std::tuple<uint64_t, uint64_t, uint64_t>;
  const std::vector<std::pair<std::string, T>> cases = {
      {" v1.2.3 \n", {1, 2, 3}},    {"V2", {2, 0, 0}},     {"1.2.3-beta", {1, 2, 3}}, {"1.2rc5", {1, 2, 0}},
      {"", {0, 0, 0}},              {"1.2.3.4", {1, 2, 3}}, {"1.9999999999999999999999999.3", {1, 0, 3}},
      {"vV1.x.7", {1, 0, 7}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(update::ver_tuple(text), want) << text;
}

TEST(UpdateAsset, ChoosesTrustedAddressOrTheConstructedOne) {
  update::Settings s;
  s.release_base = "https://rel.example/org/qav";
  s.trusted_hosts = {"dl.example", "objects.example"};
  const std::string built_070 = s.release_base + "/releases/download/v0.7.0/QAV_0.7.0_linux-x64.tar.gz";
  struct Case {
    std::string name;
    Json assets;  // the "linux-x64" address, or another value
    bool fake;
    std::optional<update::Asset> want;
  };
  const update::Asset built{"QAV_0.7.0_linux-x64.tar.gz", built_070};
  const std::vector<Case> cases = {
      {"trusted https", "https://dl.example/v/QAV_1.0.1_linux-x64.tar.gz", false,
       update::Asset{"QAV_1.0.1_linux-x64.tar.gz", "https://dl.example/v/QAV_1.0.1_linux-x64.tar.gz"}},
      {"trusted http without fake", "http://dl.example/a.tar.gz", false, built},
      {"trusted http with fake", "http://dl.example/a.tar.gz", true, update::Asset{"a.tar.gz", "http://dl.example/a.tar.gz"}},
      {"port on trusted host", "https://dl.example:443/a.tar.gz", false, built},
      {"sub-domain", "https://x.dl.example/a.tar.gz", false, built},
      {"upper case", "https://DL.example/a.tar.gz", false, built},
      {"user part", "https://dl.example@evil.example/a.tar.gz", false, built},
      {"loopback with fake", "http://localhost:8080/a.tar.gz", true,
       update::Asset{"a.tar.gz", "http://localhost:8080/a.tar.gz"}},
      {"loopback https with fake", "https://127.0.0.1/a.tar.gz", true,
       update::Asset{"a.tar.gz", "https://127.0.0.1/a.tar.gz"}},
      {"loopback without fake", "http://localhost:8080/a.tar.gz", false, built},
      {"loopback https without fake", "https://127.0.0.1/a.tar.gz", false, built},
      {"loopback user part", "http://localhost:1@evil.example/a.tar.gz", true, built},
      {"query dropped from name", "https://dl.example/a.tar.gz?sig=1", false,
       update::Asset{"a.tar.gz", "https://dl.example/a.tar.gz?sig=1"}},
      {"empty name", "https://dl.example/dir/", false, built},
      {"state record's name", "https://dl.example/state.json", false, built},
      {"dot dot", "https://dl.example/x/..", false, built},
      {"hidden name", "https://dl.example/.a", false, built},
      {"unfinished download's name", "https://dl.example/a.tar.gz.part", false, built},
      {"bad characters", "https://dl.example/a%20b.tar.gz", false, built},
      {"other scheme", "ftp://dl.example/a.tar.gz", true, built},
      {"no text", 5, false, built},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.fake_set = c.fake;
    EXPECT_EQ(update::pick_asset(Json{{"version", "0.7.0"}, {"assets", {{"linux-x64", c.assets}}}}, s), c.want);
  }
  s.fake_set = false;
  EXPECT_EQ(update::pick_asset(Json{{"version", "0.7.0"}, {"assets", nullptr}}, s), built);
  EXPECT_EQ(update::pick_asset(Json{{"version", "0.7.0"}, {"assets", {{"macos-x64", "https://dl.example/a"}}}}, s),
            built);
  for (const char* v : {"1.2.0-beta", "", ".1.2", "1..2", "v1.2"})
    EXPECT_EQ(update::pick_asset(Json{{"version", v}, {"assets", nullptr}}, s), std::nullopt) << v;
  EXPECT_EQ(update::pick_asset(Json{{"version", "1.2."}, {"assets", nullptr}}, s),
            (update::Asset{"QAV_1.2._linux-x64.tar.gz", s.release_base + "/releases/download/v1.2./QAV_1.2._linux-x64.tar.gz"}));
  // Without a release base there is nothing to construct.
  s.release_base.clear();
  EXPECT_EQ(update::pick_asset(Json{{"version", "0.7.0"}, {"assets", nullptr}}, s), std::nullopt);
}

TEST(UpdateRelease, OneCheckAMinuteAndStaleEntryKeptOnFailure) {
  fakes::ReleaseFeed feed;
  feed.set_text("/fake/latest.json", 200, R"({"version":"v2.0.0","notes":"n","url":"u"})");
  update::ReleaseCache cache;
  auto s = upd_settings(feed.url("/fake/latest.json"), cache);
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  s.now = [&now] { return now; };

  auto first = update::fetch_latest(s);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->version, "2.0.0");
  EXPECT_EQ(feed.hits("/fake/latest.json"), 1u);
  now += 59s;
  EXPECT_EQ(update::fetch_latest(s).value_or(update::LatestInfo{}), *first);
  EXPECT_EQ(feed.hits("/fake/latest.json"), 1u);
  now += 1s;
  feed.set_text("/fake/latest.json", 200, R"({"version":"2.1.0"})");
  EXPECT_EQ(update::fetch_latest(s).value_or(update::LatestInfo{}).version, "2.1.0");
  EXPECT_EQ(feed.hits("/fake/latest.json"), 2u);

  // Every source fails once the entry is stale: the error, and the stale entry stays.
  now += 60s;
  feed.set_text("/fake/latest.json", 500, "down");
  s.releases_api = feed.url("/api/releases/latest");
  auto failed = update::fetch_latest(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), update::kNoReleaseInfo);
  EXPECT_EQ(feed.hits("/fake/latest.json"), 3u);
  EXPECT_EQ(feed.hits("/api/releases/latest"), 1u);
  EXPECT_EQ(cache.peek().value_or(update::LatestInfo{}).version, "2.1.0");
}

TEST(UpdateRelease, SourcesInOrderOfPriority) {
  const std::string html = "<html>not json</html>";
  struct Case {
    std::string name;
    std::pair<int, std::string> fake, pages, site, api;
    std::string want;  // version, or the error text
    bool api_asked;
  };
  const std::pair<int, std::string> none{404, "no"};
  const std::vector<Case> cases = {
      {"override wins over a higher mirror", {200, R"({"version":"1.0.0"})"}, {200, R"({"version":"9.0.0"})"}, none,
       none, "1.0.0", false},
      {"override down: pages mirror", none, {200, R"({"version":"3.0.0"})"}, {200, R"({"version":"4.0.0"})"}, none,
       "3.0.0", false},
      {"html and 404 skipped", {200, html}, none, {200, R"({"version":"4.0.0"})"}, none, "4.0.0", false},
      {"numeric and empty versions are no answer", {200, R"({"version":2})"}, {200, R"({"version":"v"})"}, none,
       {200, R"({"tag_name":"v5.0.0","body":"b","html_url":"h"})"}, "5.0.0", true},
      {"releases API with a bare v", none, none, none, {200, R"({"tag_name":"v"})"},
       std::string(update::kNoReleaseInfo), true},
      {"releases API down", none, none, none, {503, "{}"}, std::string(update::kNoReleaseInfo), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ReleaseFeed feed;
    feed.set_text("/fake/latest.json", c.fake.first, c.fake.second);
    feed.set_text("/pages/qav/latest.json", c.pages.first, c.pages.second);
    feed.set_text("/site/latest.json", c.site.first, c.site.second);
    feed.set_text("/api/releases/latest", c.api.first, c.api.second);
    update::ReleaseCache cache;
    auto s = upd_settings(feed.url("/fake/latest.json"), cache);
    s.mirrors = {feed.url("/pages/qav/latest.json"), feed.url("/site/latest.json")};
    s.releases_api = feed.url("/api/releases/latest");
    auto got = update::fetch_latest(s);
    EXPECT_EQ(got ? got->version : got.error(), c.want);
    // The override and both mirrors are always asked together.
    EXPECT_EQ(feed.hits("/fake/latest.json") + feed.hits("/pages/qav/latest.json") + feed.hits("/site/latest.json"), 3u);
    EXPECT_EQ(feed.hits("/api/releases/latest"), c.api_asked ? 1u : 0u);
    for (const auto& r : feed.requests()) {
      if (r.target == "/api/releases/latest") {
        EXPECT_EQ(r.header("user-agent").value_or(""), "QAV-Agent");
      } else {
        EXPECT_FALSE(r.header("user-agent").has_value()) << r.target;
      }
    }
  }
}

namespace {

constexpr const char* kUpdName = "QAV_99.0.0_linux-x64.tar.gz";

class UpdateDownload : public ::testing::Test {
 public:
  void SetUp() override {
    if (!testsupport::UpdateKeys::get().ok()) GTEST_SKIP() << "no openssl command";
    settings = upd_settings(feed.url("/fake/latest.json"), cache);
    settings.public_key = testsupport::UpdateKeys::get().public_key();
    sub = ctx->events.subscribe("update-progress", [this](const std::string&, const Json& p) {
      std::lock_guard lock(mu);
      progress.push_back(p);
    });
  }

  static std::string signature_for(std::string_view version, std::string_view bytes) {
    return testsupport::UpdateKeys::get().sign(
        update::signed_line(version, util::to_hex(security::bytes_of(security::sha256(bytes)))));
  }

  // Publishes `version` with its archive at /dl/<name>, signed unless `signature` says otherwise.
  void publish(const std::string& version, const std::string& bytes, const std::string& name = kUpdName,
               std::optional<std::string> signature = std::nullopt) {
    feed.set_text("/fake/latest.json", 200,
                  Json{{"version", version}, {"notes", "notes"}, {"url", "https://r.example"},
                       {"assets", {{"linux-x64", feed.url("/dl/" + name)}}}}
                      .dump());
    feed.set_text("/dl/" + name, 200, bytes);
    feed.set_text("/dl/" + name + ".sig", 200, signature ? *signature : signature_for(version, bytes));
  }

  fs::path upgrade() const { return dir.path() / "upgrade"; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  size_t audit_downloads() {
    size_t n = 0;
    const auto entries = ctx->audit.lock()->entries;
    for (const auto& e : entries) n += e.action == "app.update.download";
    return n;
  }
  std::vector<Json> events() {
    std::lock_guard lock(mu);
    return progress;
  }

  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  fakes::ReleaseFeed feed;
  update::ReleaseCache cache;
  update::Settings settings;
  std::mutex mu;
  std::vector<Json> progress;
  events::Subscription sub;
};

}  // namespace

TEST_F(UpdateDownload, StagesSignedArchiveThenTakesTheShortCut) {
  const std::string bytes(100000, 'z');
  publish("99.0.0", bytes);
  auto done = update::download_update(*ctx, settings);
  ASSERT_TRUE(done) << done.error();
  const fs::path archive = upgrade() / kUpdName;
  EXPECT_EQ(*done, (Json{{"file", archive.string()}, {"notes", "notes"}, {"state", "downloaded"},
                         {"url", "https://r.example"}, {"version", "99.0.0"}}));
  EXPECT_EQ(read(archive), bytes);
  EXPECT_FALSE(fs::exists(fs::path(archive).concat(".part")));
  EXPECT_EQ(feed.requests().back().header("user-agent").value_or(""), "QAV-Agent");

  // The record: four keys, sorted and pretty-printed, as jq writes them.
  const auto state_text = read(upgrade() / "state.json");
  auto keys = testsupport::run_process({"jq", "-c", "keys_unsorted", (upgrade() / "state.json").string()});
  EXPECT_EQ(keys.out, "[\"file\",\"state\",\"time\",\"version\"]\n");
  auto sorted = testsupport::run_process({"jq", "-S", ".", (upgrade() / "state.json").string()});
  EXPECT_EQ(sorted.out, state_text + "\n");
  auto state = update::read_state(*ctx).value_or(Json());
  EXPECT_EQ(state["file"], kUpdName);
  EXPECT_EQ(state["state"], "downloaded");
  EXPECT_EQ(state["version"], "99.0.0");

  const auto entry = ctx->audit.lock()->entries.back();
  EXPECT_EQ(entry.action, "app.update.download");
  EXPECT_EQ(entry.actor, "local-app");
  EXPECT_EQ(entry.target, "99.0.0");
  EXPECT_EQ(entry.detail, (Json{{"bytes", bytes.size()}, {"file", kUpdName}}));
  EXPECT_TRUE(entry.ok);
  // A transfer this short sends no progress event.
  EXPECT_TRUE(events().empty());

  // Asked again within the minute: the staged archive, without a request, event or record.
  const size_t requests = feed.requests().size();
  auto again = update::download_update(*ctx, settings);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *done);
  EXPECT_EQ(feed.requests().size(), requests);
  EXPECT_EQ(audit_downloads(), 1u);
  EXPECT_FALSE(update::DL_BUSY.load());
}

// A download address with a query (a download host's token): the signature lies at the same
// address with ".sig" on its path, and nowhere else.
TEST_F(UpdateDownload, ASignedReleaseUnderAQueryAddressIsStaged) {
  const std::string bytes(30000, 'q');
  const std::string dl = "/dl/" + std::string(kUpdName);
  feed.set_text("/fake/latest.json", 200,
                Json{{"version", "99.0.0"}, {"assets", {{"linux-x64", feed.url(dl + "?token=abc&n=1")}}}}.dump());
  feed.set_text(dl + "?token=abc&n=1", 200, bytes);
  feed.set_text(dl + ".sig?token=abc&n=1", 200, signature_for("99.0.0", bytes));
  auto done = update::download_update(*ctx, settings);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["state"], "downloaded");
  EXPECT_EQ(read(upgrade() / kUpdName), bytes);
  EXPECT_EQ(feed.hits(dl + ".sig?token=abc&n=1"), 1u);
  EXPECT_EQ(update::read_state(*ctx).value_or(Json())["file"], kUpdName);
}

// A presigned address: its query is good for the archive alone, so the signature's address
// with it is refused and the signature comes from the address without it.
TEST_F(UpdateDownload, APresignedArchiveIsStagedWithTheSignatureFromTheBareAddress) {
  const std::string bytes(30000, 'p');
  const std::string dl = "/dl/" + std::string(kUpdName);
  const std::string query = "?X-Expires=600&X-Signature=0f1e";
  feed.set_text("/fake/latest.json", 200,
                Json{{"version", "99.0.0"}, {"assets", {{"linux-x64", feed.url(dl + query)}}}}.dump());
  feed.set_text(dl + query, 200, bytes);
  feed.set_text(dl + ".sig" + query, 403, "SignatureDoesNotMatch");
  feed.set_text(dl + ".sig", 200, signature_for("99.0.0", bytes));
  auto done = update::download_update(*ctx, settings);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["state"], "downloaded");
  EXPECT_EQ(read(upgrade() / kUpdName), bytes);
  EXPECT_EQ(feed.hits(dl + ".sig" + query), 1u);
  EXPECT_EQ(feed.hits(dl + ".sig"), 1u);

  // Refused at both addresses: the first refusal's status, and nothing staged.
  fs::remove_all(upgrade());
  feed.set_text(dl + ".sig", 404, "NoSuchKey");
  auto refused = update::download_update(*ctx, settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "下载失败: HTTP 403 Forbidden");
  EXPECT_FALSE(fs::exists(upgrade() / kUpdName));
  EXPECT_FALSE(update::read_state(*ctx));
}

TEST(UpdateAsset, SignatureAddressPutsTheSuffixOnThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://dl.example/v/a.tar.gz", "https://dl.example/v/a.tar.gz.sig"},
      {"https://dl.example/v/a.tar.gz?token=abc&n=1", "https://dl.example/v/a.tar.gz.sig?token=abc&n=1"},
      {"http://127.0.0.1:8080/a.tar.gz?t=a%2Fb.sig", "http://127.0.0.1:8080/a.tar.gz.sig?t=a%2Fb.sig"},
      {"https://dl.example/a.tar.gz#part", "https://dl.example/a.tar.gz.sig"},
      {"https://dl.example/a.tar.gz?", "https://dl.example/a.tar.gz.sig?"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(update::signature_url(url), want) << url;
  EXPECT_EQ(update::signature_url_without_query("https://dl.example/v/a.tar.gz?token=abc&n=1#x"),
            "https://dl.example/v/a.tar.gz.sig");
  EXPECT_EQ(update::signature_url_without_query("https://dl.example/v/a.tar.gz"), "https://dl.example/v/a.tar.gz.sig");
}

TEST_F(UpdateDownload, NotNewerTouchesNothing) {
  publish("0.0.1", "bytes");
  auto done = update::download_update(*ctx, settings);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["state"], "none");
  EXPECT_EQ((*done)["file"], "");
  EXPECT_FALSE(fs::exists(upgrade()));
  EXPECT_EQ(feed.hits("/dl/" + std::string(kUpdName)), 0u);
}

TEST_F(UpdateDownload, FailuresLeaveTheStagedArchiveAndRecord) {
  const std::string bytes(50000, 'n');
  struct Case {
    std::string name;
    std::function<void(UpdateDownload&)> arrange;
    std::string want;  // the error, or its beginning when it ends in "…"
  };
  const std::string dl = "/dl/" + std::string(kUpdName);
  const std::vector<Case> cases = {
      {"404", [&](UpdateDownload& t) { t.feed.set_text(dl, 404, "gone"); }, "下载失败: HTTP 404 Not Found"},
      {"empty body", [&](UpdateDownload& t) { t.feed.set_text(dl, 200, ""); }, "下载失败: 内容为空"},
      {"cut connection",
       [&](UpdateDownload& t) {
         t.feed.set(dl, [](fakes::RawConnection& c) {
           c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
           c.reset();
         });
       },
       "下载失败: …"},
      {"tampered archive", [&](UpdateDownload& t) { t.feed.set_text(dl, 200, bytes + "!"); },
       std::string(update::kBadSignature)},
      {"signature of another version",
       [&](UpdateDownload& t) { t.feed.set_text(dl + ".sig", 200, signature_for("98.0.0", bytes)); },
       std::string(update::kBadSignature)},
      // A signature that cannot be fetched is a failed download, not a bad signature.
      {"no signature", [&](UpdateDownload& t) { t.feed.set_text(dl + ".sig", 404, "no"); },
       "下载失败: HTTP 404 Not Found"},
      {"signature refused", [&](UpdateDownload& t) { t.feed.set_text(dl + ".sig", 403, "no"); },
       "下载失败: HTTP 403 Forbidden"},
      {"signature too long", [&](UpdateDownload& t) { t.feed.set_text(dl + ".sig", 200, std::string(5000, 'A')); },
       std::string(update::kBadSignature)},
      {"no key built in", [&](UpdateDownload& t) { t.settings.public_key.clear(); },
       std::string(update::kBadSignature)},
  };
  // An earlier release staged under the same file name.
  fs::create_directories(upgrade());
  std::ofstream(upgrade() / kUpdName, std::ios::binary) << "earlier archive";
  const std::string record =
      Json{{"file", kUpdName}, {"state", "downloaded"}, {"time", "2026-01-01 00:00:00"}, {"version", "98.0.0"}}.dump(2);
  std::ofstream(upgrade() / "state.json", std::ios::binary) << record;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.public_key = testsupport::UpdateKeys::get().public_key();
    publish("99.0.0", bytes);
    c.arrange(*this);
    const size_t archive_requests = feed.hits(dl);
    auto done = update::download_update(*ctx, settings);
    ASSERT_FALSE(done);
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(done.error().starts_with(c.want.substr(0, c.want.size() - 3))) << done.error();
    } else {
      EXPECT_EQ(done.error(), c.want);
    }
    if (settings.public_key.empty()) {
      EXPECT_EQ(feed.hits(dl), archive_requests);
    }
    EXPECT_EQ(read(upgrade() / kUpdName), "earlier archive");
    EXPECT_EQ(read(upgrade() / "state.json"), record);
    EXPECT_FALSE(fs::exists(upgrade() / (std::string(kUpdName) + ".part")));
    EXPECT_EQ(audit_downloads(), 0u);
    EXPECT_FALSE(update::DL_BUSY.load());
  }

  // An empty body under a new name leaves no file at all.
  settings.public_key = testsupport::UpdateKeys::get().public_key();
  update::ReleaseCache fresh_cache;  // the release named below, not the one remembered
  settings.cache = &fresh_cache;
  publish("99.0.0", "", "fresh.tar.gz");
  auto empty = update::download_update(*ctx, settings);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "下载失败: 内容为空");
  EXPECT_FALSE(fs::exists(upgrade() / "fresh.tar.gz"));
  EXPECT_FALSE(fs::exists(upgrade() / "fresh.tar.gz.part"));
}

TEST_F(UpdateDownload, ProgressEveryTwoHundredMillisecondsWithoutLength) {
  std::string bytes;
  for (int i = 0; i < 10; ++i) bytes += std::string(32768, static_cast<char>('a' + i));
  publish("99.0.0", bytes);
  // No Content-Length: the body ends when the server closes.
  feed.set("/dl/" + std::string(kUpdName), [bytes](fakes::RawConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    for (size_t at = 0; at < bytes.size(); at += 32768) {
      c.write(std::string_view(bytes).substr(at, 32768));
      c.pause(90ms);
    }
    c.close();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto done = update::download_update(*ctx, settings);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(done) << done.error();
  std::lock_guard lock(mu);
  ASSERT_GE(progress.size(), 2u);
  // At most one event in every 200 ms of the download, however late each was seen here.
  EXPECT_LE(progress.size() * 200ms, took) << progress.size() << " events";
  uint64_t last = 0;
  for (size_t i = 0; i < progress.size(); ++i) {
    const auto& p = progress[i];
    EXPECT_EQ(p["total"], 0);
    EXPECT_EQ(p["state"], "downloading");
    EXPECT_EQ(p["file"], kUpdName);
    EXPECT_EQ(p["version"], "99.0.0");
    EXPECT_GT(p["speed"].get<uint64_t>(), 0u);
    EXPECT_GT(p["downloaded"].get<uint64_t>(), last);
    last = p["downloaded"].get<uint64_t>();
  }
  EXPECT_LE(last, bytes.size());
}

TEST_F(UpdateDownload, SecondCallWhileOneRunsIsBusy) {
  // Outlives the feed's threads, which still hold it as the test ends.
  static const std::string bytes(200000, 'b');
  publish("99.0.0", bytes);
  std::atomic<bool> release{false};
  feed.set("/dl/" + std::string(kUpdName), [&](fakes::RawConnection& c) {
    c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", bytes.size()));
    c.write(std::string_view(bytes).substr(0, 1000));
    for (int i = 0; i < 200 && !release.load(); ++i) c.pause(25ms);
    c.pause(250ms);  // lets the first chunk's interval pass, so one progress event goes out
    c.write(std::string_view(bytes).substr(1000));
  });
  Result<Json> first = fail("not run");
  std::thread runner([&] { first = update::download_update(*ctx, settings); });
  for (int i = 0; i < 6000 && feed.hits("/dl/" + std::string(kUpdName)) == 0; ++i) std::this_thread::sleep_for(5ms);
  auto second = update::download_update(*ctx, settings);
  release = true;
  runner.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), update::kDownloadBusy);
  ASSERT_TRUE(first) << first.error();
  for (const auto& p : events()) EXPECT_EQ(p["total"], bytes.size());
  // Once it has ended, the next call goes ahead (and finds the archive staged).
  auto third = update::download_update(*ctx, settings);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)["state"], "downloaded");
}
