// The download of an update: the staged-update record in "upgrade", the transfer with its
// progress events, and the signature check that decides whether the archive is kept.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app/version.hpp"
#include "audit/audit.hpp"
#include "events/bus.hpp"
#include "net/http_client.hpp"
#include "net/status.hpp"
#include "security/hash.hpp"
#include "security/signature.hpp"
#include "state/ctx.hpp"
#include "update/update.hpp"
#include "update/version.hpp"
#include "util/fs.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace update {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::atomic<bool> DL_BUSY{false};

namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(200);
// A signature is 64 bytes, or their Base64; anything much longer is not one.
constexpr size_t kMaxSignatureBytes = 4096;

fs::path upgrade_dir(state::Ctx& ctx) { return ctx.data_dir / "upgrade"; }

std::string os_error(int err) { return std::strerror(err); }

// Clears the busy flag however the transfer ends.
struct BusyFlag {
  ~BusyFlag() { DL_BUSY.store(false); }
};

// Removes the unfinished file unless the transfer completed.
struct PartFile {
  fs::path path;
  int fd = -1;
  bool keep = false;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!keep) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

std::optional<std::string> decode_signature(std::string_view body) {
  if (body.size() == 64) return std::string(body);
  auto decoded = security::base64_decode(util::trim(body));
  if (decoded && decoded->size() == 64) return std::move(*decoded);
  return std::nullopt;
}

// One request for a signature: its body, or the answer's status when it is not a success.
struct SignatureAnswer {
  int status = 0;
  std::string body;
  bool too_long = false;
};

Result<SignatureAnswer> get_signature(const net::HttpClient& client, const std::string& address, std::stop_token stop) {
  net::Request req;
  req.url = address;
  req.headers.push_back({"User-Agent", std::string(kUserAgent)});
  SignatureAnswer answer;
  auto res = client.stream(
      req, [&](const net::Response& head) {
        answer.status = head.status;
        return answer.status >= 200 && answer.status <= 299;
      },
      [&](std::string_view chunk) {
        if (answer.body.size() + chunk.size() > kMaxSignatureBytes) {
          answer.too_long = true;
          return false;
        }
        answer.body.append(chunk);
        return true;
      },
      stop);
  if (!res) return fail("下载失败: {}", res.error());
  if (answer.status == 0) answer.status = res->status;
  return answer;
}

bool success(int status) { return status >= 200 && status <= 299; }

// The archive's signature, fetched from signature_url(url); when that is refused and the address
// has a query, from the same address without it (a presigned query is good for the archive
// alone). A signature that cannot be fetched is a download failure with its status; an empty
// optional when what came is no signature.
Result<std::optional<std::string>> fetch_signature(const net::HttpClient& client, const std::string& url,
                                                   std::stop_token stop) {
  const std::string address = signature_url(url);
  auto answer = get_signature(client, address, stop);
  if (!answer) return fail(std::move(answer.error()));
  if (!success(answer->status)) {
    const std::string bare = signature_url_without_query(url);
    if (bare != address) {
      auto retry = get_signature(client, bare, stop);
      if (!retry) return fail(std::move(retry.error()));
      if (success(retry->status)) answer = std::move(retry);
    }
  }
  if (!success(answer->status)) return fail("下载失败: HTTP {}", net::status_line(answer->status));
  if (answer->too_long) return std::optional<std::string>();
  return decode_signature(answer->body);
}

}  // namespace

std::string signature_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::string(url) + ".sig";
  // A query (a download token, say) belongs to the address, not to the file's name.
  boost::urls::url u(*parsed);
  u.set_encoded_path(std::string(u.encoded_path()) + ".sig");
  u.remove_fragment();
  return std::string(u.buffer());
}

std::string signature_url_without_query(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return signature_url(url);
  boost::urls::url u(*parsed);
  u.remove_query();
  return signature_url(u.buffer());
}

std::string signed_line(std::string_view version, std::string_view sha256_hex) {
  return fmt::format("QAV-UPDATE 1 {} {} {}", kPlatformKey, version, sha256_hex);
}

std::optional<Json> read_state(const fs::path& data_dir) {
  std::ifstream in(data_dir / "upgrade" / "state.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(text)) return std::nullopt;
  auto value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> read_state(state::Ctx& ctx) { return read_state(ctx.data_dir); }

Result<void> save_state(state::Ctx& ctx, const Json& value) {
  std::error_code ec;
  fs::create_directories(upgrade_dir(ctx), ec);
  // Whole or not at all: a reader never meets half a record.
  auto written = util::write_atomic(upgrade_dir(ctx) / "state.json", util::json::dump(value, 2),
                                    util::default_file_mode());
  if (!written) return fail("写入失败: {}", written.error());
  return {};
}

Json json_status(std::string_view state, const LatestInfo& release, const std::optional<fs::path>& file) {
  return Json{{"file", file ? util::lossy_utf8(file->string()) : std::string()},
              {"notes", release.notes},
              {"state", state},
              {"url", release.url},
              {"version", release.version}};
}

Result<Json> download_update(state::Ctx& ctx, const Settings& settings, std::stop_token stop) {
  auto latest = fetch_latest(settings);
  if (!latest) return fail(std::move(latest.error()));
  if (!update::version_gt(latest->version, app::kVersion)) return json_status("none", *latest, std::nullopt);

  const Json release{{"version", latest->version}, {"assets", latest->assets ? *latest->assets : Json(nullptr)}};
  auto asset = pick_asset(release, settings);
  if (!asset) return fail(std::string(kNoPlatformAsset));
  const fs::path path = upgrade_dir(ctx) / asset->file;

  // Already staged: the record names this release and this file, and the file has content.
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto staged = read_state(ctx);
    if (staged && staged->is_object()) {
      auto v = staged->find("version");
      auto f = staged->find("file");
      const auto size = fs::file_size(path, ec);
      if (v != staged->end() && v->is_string() && *v == latest->version && f != staged->end() && f->is_string() &&
          *f == asset->file && !ec && size > 0)
        return json_status("downloaded", *latest, path);
    }
  }

  if (DL_BUSY.exchange(true)) return fail(std::string(kDownloadBusy));
  BusyFlag clear_busy;
  return stream_to_file(ctx, asset->url, path, asset->file, *latest, settings, stop);
}

Result<Json> download_update(state::Ctx& ctx) { return download_update(ctx, Settings::from_build()); }

Result<Json> stream_to_file(state::Ctx& ctx, const std::string& url, const fs::path& path, const std::string& file,
                            const LatestInfo& release, const Settings& settings, std::stop_token stop) {
  // Without a key nothing could be checked, so nothing is fetched.
  auto key = security::ed25519_public_key(settings.public_key);
  if (!key) return fail(std::string(kBadSignature));

  net::ClientOptions opt;
  opt.timeout = settings.download_timeout;
  auto client = net::HttpClient::build(opt);
  if (!client) return fail(std::move(client.error()));

  net::Request req;
  req.url = url;
  // The body is counted against Content-Length, so it must arrive as sent.
  req.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept-Encoding", "identity"}};

  PartFile part{fs::path(path).concat(".part")};
  std::optional<int> open_error;
  uint64_t written = 0;
  uint64_t total = 0;
  bool encoded = false;
  uint64_t at_last_event = 0;
  auto last_event = std::chrono::steady_clock::now();
  std::optional<std::string> write_error;
  security::Sha256Stream hash;

  auto res = client->stream(
      req,
      [&](const net::Response& head) {
        if (head.status < 200 || head.status > 299) return false;
        if (auto len = head.header("content-length")) {
          uint64_t n = 0;
          auto [p, e] = std::from_chars(len->data(), len->data() + len->size(), n);
          if (e == std::errc() && p == len->data() + len->size()) total = n;
        }
        if (auto enc = head.header("content-encoding")) encoded = !enc->empty() && util::ascii_lower(*enc) != "identity";
        std::error_code ec;
        fs::create_directories(upgrade_dir(ctx), ec);
        part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (part.fd < 0) {
          open_error = errno;
          return false;
        }
        last_event = std::chrono::steady_clock::now();
        return true;
      },
      [&](std::string_view chunk) {
        if (chunk.empty()) return true;
        if (!util::write_all(part.fd, chunk)) {
          write_error = os_error(errno);
          return false;
        }
        hash.update(chunk);
        written += chunk.size();
        const auto now = std::chrono::steady_clock::now();
        if (now - last_event >= kProgressEvery) {
          const double secs = std::chrono::duration<double>(now - last_event).count();
          uint64_t speed = 0;
          if (secs > 0) {
            const double s = static_cast<double>(written - at_last_event) / secs;
            speed = s >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(s);
          }
          at_last_event = written;
          last_event = now;
          ctx.events.emit("update-progress", Json{{"downloaded", written},
                                                  {"file", file},
                                                  {"speed", speed},
                                                  {"state", "downloading"},
                                                  {"total", total},
                                                  {"version", release.version}});
        }
        return true;
      },
      stop);

  if (!res) return fail("下载失败: {}", res.error());
  if (res->status < 200 || res->status > 299) return fail("下载失败: HTTP {}", net::status_line(res->status));
  if (open_error) return fail("写入失败: {}", os_error(*open_error));
  if (write_error) return fail("写入失败: {}", *write_error);
  if (::close(part.fd) != 0) {
    part.fd = -1;
    return fail("写入失败: {}", os_error(errno));
  }
  part.fd = -1;
  if (written == 0) return fail("下载失败: 内容为空");
  if (total > 0 && !encoded && written != total) return fail("下载失败: 内容不完整");

  auto signature = fetch_signature(*client, url, stop);
  if (!signature) return fail(std::move(signature.error()));
  const auto digest = hash.finish();
  const std::string line = signed_line(release.version, util::to_hex(security::bytes_of(digest)));
  if (!*signature || !security::ed25519_verify(*key, line, **signature)) return fail(std::string(kBadSignature));

  // Kept beside the archive: the install checks it again.
  if (auto kept = util::write_atomic(signature_path(path), **signature, util::default_file_mode()); !kept)
    return fail("写入失败: {}", kept.error());
  std::error_code ec;
  fs::rename(part.path, path, ec);
  if (ec) return fail("写入失败: {}", ec.message());
  part.keep = true;

  auto saved = save_state(ctx, Json{{"file", file},
                                    {"state", "downloaded"},
                                    {"time", util::now_ts()},
                                    {"version", release.version}});
  if (!saved) return fail(std::move(saved.error()));

  audit::record(ctx, "local-app", "app.update.download", release.version, Json{{"bytes", written}, {"file", file}},
                true);
  return json_status("downloaded", release, path);
}

}  // namespace update
