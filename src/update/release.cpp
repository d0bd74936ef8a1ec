// The release check: the "latest.json" sources asked together, the releases API after them, and
// the one-minute cache that lets the several callers of a start share one set of requests.
#include <charconv>
#include <thread>

#include "net/http_client.hpp"
#include "update/update.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace update {

using Json = nlohmann::json;

namespace {

constexpr size_t kNotesChars = 300;
constexpr auto kCacheFor = std::chrono::seconds(60);

std::string strip_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return std::string(s);
}

std::string text_or(const Json& doc, const char* key, std::string_view fallback) {
  auto it = doc.find(key);
  if (it != doc.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

// GET `url` and its body as JSON; none on any failure (sources fail silently).
std::optional<Json> get_json(const net::HttpClient& client, const std::string& url, bool with_agent) {
  net::Request req;
  req.url = url;
  if (with_agent) req.headers.push_back({"User-Agent", std::string(kUserAgent)});
  auto res = client.send(req);
  if (!res || res->status < 200 || res->status > 299) return std::nullopt;
  auto doc = util::json::parse(res->body);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::optional<LatestInfo> ReleaseCache::fresh(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!entry_) return std::nullopt;
  // Whole seconds, as a clock that went backwards (or did not move) counts as no time.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry_->second);
  if (age >= kCacheFor) return std::nullopt;
  return entry_->first;
}

void ReleaseCache::store(LatestInfo info, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  entry_.emplace(std::move(info), now);
}

std::optional<LatestInfo> ReleaseCache::peek() const {
  std::lock_guard lock(mu_);
  if (!entry_) return std::nullopt;
  return entry_->first;
}

ReleaseCache& LATEST_CACHE() {
  static ReleaseCache cache;
  return cache;
}

std::optional<LatestInfo> read_latest_json(const Json& doc, std::string_view default_url) {
  if (!doc.is_object()) return std::nullopt;
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_string()) return std::nullopt;
  LatestInfo info;
  info.version = strip_v(v->get_ref<const std::string&>());
  // An empty version would hide the releases API behind a broken document.
  if (info.version.empty()) return std::nullopt;
  info.notes = text_or(doc, "notes", "");
  info.url = text_or(doc, "url", default_url);
  if (auto a = doc.find("assets"); a != doc.end()) info.assets = *a;
  return info;
}

std::optional<LatestInfo> read_release_doc(const Json& doc, std::string_view default_url) {
  if (!doc.is_object()) return std::nullopt;
  auto tag = doc.find("tag_name");
  if (tag == doc.end() || !tag->is_string()) return std::nullopt;
  LatestInfo info;
  info.version = strip_v(tag->get_ref<const std::string&>());
  if (info.version.empty()) return std::nullopt;
  info.notes = std::string(util::cut_chars(text_or(doc, "body", ""), kNotesChars));
  info.url = text_or(doc, "html_url", default_url);
  return info;
}

Result<LatestInfo> fetch_latest(const Settings& settings) {
  ReleaseCache& cache = settings.cache ? *settings.cache : LATEST_CACHE();
  if (auto hit = cache.fresh(settings.now())) return *hit;

  net::ClientOptions opt;
  opt.timeout = settings.check_timeout;
  auto client = net::HttpClient::build(opt);
  if (!client) return fail(std::move(client.error()));

  std::vector<std::string> urls;
  if (settings.fake_url) urls.push_back(*settings.fake_url);
  urls.insert(urls.end(), settings.mirrors.begin(), settings.mirrors.end());

  // Every source at once; the answer is the first one in list order, whatever the versions say.
  std::vector<std::optional<LatestInfo>> answers(urls.size());
  {
    std::vector<std::jthread> askers;
    askers.reserve(urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
      askers.emplace_back([&, i] {
        if (auto doc = get_json(*client, urls[i], false)) answers[i] = read_latest_json(*doc, settings.release_base);
      });
    }
  }
  for (auto& a : answers) {
    if (!a) continue;
    cache.store(*a, settings.now());
    return std::move(*a);
  }

  if (!settings.releases_api.empty()) {
    if (auto doc = get_json(*client, settings.releases_api, true)) {
      if (auto info = read_release_doc(*doc, settings.release_base)) {
        cache.store(*info, settings.now());
        return std::move(*info);
      }
    }
  }
  return fail(std::string(kNoReleaseInfo));
}

Result<LatestInfo> fetch_latest() { return fetch_latest(Settings::from_build()); }

std::tuple<uint64_t, uint64_t, uint64_t> ver_tuple(std::string_view version) {
  std::string_view s = util::trim(version);
  while (s.starts_with('v') || s.starts_with('V')) s.remove_prefix(1);
  uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    std::string_view piece = s.substr(0, dot);
    size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + digits, n);
    (void)ptr;
    parts[i] = (digits > 0 && ec == std::errc()) ? n : 0;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace update
