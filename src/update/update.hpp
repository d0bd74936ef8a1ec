#pragma once
// The self-update service as the rest of the program sees it: the release check, the choice of
// the archive for this platform, its download into the data directory's "upgrade" folder, and
// the staged-update state there. Any thread; the check and the download block for as long as
// their requests take (the caller runs them on a thread of its own).
//
// Where releases come from and whom to trust are build settings (update::Settings::from_build):
// the "latest.json" mirrors, the release base on the releases host, the releases API, the
// trusted download hosts and the public key that signs archives; all empty unless the build sets
// them. `QAV_FAKE_UPDATE_URL` adds a "latest.json" address of its own and lets archives come
// from a loopback server over plain http; it never turns the signature check off.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/unpack.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace update {

// The failure of the release check when no release information can be had.
inline constexpr std::string_view kNoReleaseInfo = "暂时无法获取最新版本信息";
// The answer of a download while another one runs.
inline constexpr std::string_view kDownloadBusy = "更新已在下载中，请稍候";
// No archive address for this platform.
inline constexpr std::string_view kNoPlatformAsset = "当前平台暂不支持自动更新，请手动下载";
// The archive's signature is missing, malformed or does not match (or no key is built in).
inline constexpr std::string_view kBadSignature = "更新包签名无效";
// The platform key in a release's "assets" map.
inline constexpr std::string_view kPlatformKey = "linux-x64";
// The User-Agent of the releases API and of archive downloads.
inline constexpr std::string_view kUserAgent = "QAV-Agent";

// The newest release as a source describes it.
struct LatestInfo {
  std::string version;  // without leading "v"s
  std::string notes;
  std::string url;  // the release page, else the project's page
  // The "assets" member of a "latest.json" exactly as it stood (null included); none when the
  // document had no such member and for an answer of the releases API.
  std::optional<nlohmann::json> assets = std::nullopt;

  bool operator==(const LatestInfo&) const = default;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// One remembered answer of the release check, kept for a minute; one slot for every caller.
class ReleaseCache {
 public:
  // The entry when it was stored fewer than 60 whole seconds before `now`.
  std::optional<LatestInfo> fresh(std::chrono::steady_clock::time_point now) const;
  void store(LatestInfo info, std::chrono::steady_clock::time_point now);
  // The entry whatever its age (for tests and diagnostics).
  std::optional<LatestInfo> peek() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<LatestInfo, std::chrono::steady_clock::time_point>> entry_;
};

// The process-wide cache every caller shares.
ReleaseCache& LATEST_CACHE();

// Where releases come from and how they are checked. from_build() gives the build's settings and
// the current `QAV_FAKE_UPDATE_URL`; tests replace members.
struct Settings {
  // `QAV_FAKE_UPDATE_URL`: whether it is set at all, and its value when that is valid UTF-8.
  bool fake_set = false;
  std::optional<std::string> fake_url;
  // "latest.json" addresses after the override, in order of priority.
  std::vector<std::string> mirrors;
  // The latest-release document of the releases API ("" = not asked).
  std::string releases_api;
  // Scheme, host and repository path on the releases host; archives lie under
  // "<release_base>/releases/download/v{version}/". Also the default release page.
  std::string release_base;
  // Hosts an archive address in "assets" may name (exact, no port).
  std::vector<std::string> trusted_hosts;
  // Base64 of the Ed25519 key that signs archives (raw or DER SubjectPublicKeyInfo).
  std::string public_key;

  std::chrono::milliseconds check_timeout{6000};
  std::chrono::milliseconds download_timeout{600000};
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
  ReleaseCache* cache = nullptr;  // null: LATEST_CACHE()

  static Settings from_build();
};

// Replaces the build's public key in from_build() for the rest of the process: the UI test mode
// of development builds sets it, so that its suites can sign fake releases.
void set_public_key_override(std::string base64);

// The newest release: the cached answer when fresh; else the override and the mirrors asked
// together, the first answer in that order; else the releases API; else kNoReleaseInfo.
Result<LatestInfo> fetch_latest(const Settings& settings);
Result<LatestInfo> fetch_latest();

// Readers of the two documents (exposed for tests). `default_url` fills a missing "url".
// A "latest.json" without a text "version", or whose version is empty after its "v"s, is none.
std::optional<LatestInfo> read_latest_json(const nlohmann::json& doc, std::string_view default_url);
// The releases API's latest release; none when "tag_name" gives no version. Notes are the
// body's first 300 characters.
std::optional<LatestInfo> read_release_doc(const nlohmann::json& doc, std::string_view default_url);

// The version order of the apply step: (major, minor, patch) of the leading digits.
std::tuple<uint64_t, uint64_t, uint64_t> ver_tuple(std::string_view version);

// The archive to fetch for the release {"version", "assets"}: its file name in "upgrade" and its
// address; none when neither the assets nor the version give a usable one.
struct Asset {
  std::string file;
  std::string url;
  bool operator==(const Asset&) const = default;
};
std::optional<Asset> pick_asset(const nlohmann::json& release, const Settings& settings);
std::optional<Asset> pick_asset(const nlohmann::json& release);

// The line an archive's signature covers.
std::string signed_line(std::string_view version, std::string_view sha256_hex);

// "upgrade/state.json" of the data directory, parsed; none when it is missing, unreadable, not
// UTF-8 or not JSON. Reads nothing else.
std::optional<nlohmann::json> read_state(const std::filesystem::path& data_dir);
std::optional<nlohmann::json> read_state(state::Ctx& ctx);
// Writes the record as "upgrade/state.json" (pretty, keys sorted), replacing the file whole.
// Error: "写入失败: {}".
Result<void> save_state(state::Ctx& ctx, const nlohmann::json& value);

// The answer of a download: {"file": path or "", "notes", "state", "url", "version"}.
nlohmann::json json_status(std::string_view state, const LatestInfo& release,
                           const std::optional<std::filesystem::path>& file);

// The address of an archive's signature: ".sig" added to the path of the archive's address, its
// query kept after it ("…/a.tar.gz?t=1" gives "…/a.tar.gz.sig?t=1").
std::string signature_url(std::string_view url);
// The same without the query ("…/a.tar.gz?t=1" gives "…/a.tar.gz.sig"): where the signature is
// asked for when signature_url(url) is refused.
std::string signature_url_without_query(std::string_view url);

// The signature file of a staged archive: "<file>.sig" beside it, the raw 64 bytes.
std::filesystem::path signature_path(const std::filesystem::path& archive);

// True while a transfer runs in this process.
extern std::atomic<bool> DL_BUSY;

// Downloads, checks and stages the newest release's archive when it is newer than this build:
// the status object, or the error text. Emits "update-progress"; on success writes
// "upgrade/state.json" and audits "app.update.download". One transfer at a time per process
// (kDownloadBusy). Stopping `stop` abandons the transfer.
Result<nlohmann::json> download_update(state::Ctx& ctx, const Settings& settings, std::stop_token stop = {});
Result<nlohmann::json> download_update(state::Ctx& ctx);

// The transfer proper, called by download_update while it holds DL_BUSY: the body goes to
// "<file>.part" and replaces `path` only when complete and signed.
Result<nlohmann::json> stream_to_file(state::Ctx& ctx, const std::string& url, const std::filesystem::path& path,
                                      const std::string& file, const LatestInfo& release, const Settings& settings,
                                      std::stop_token stop = {});

// Applying a staged update: the answers of apply_update.
inline constexpr std::string_view kApplied = "更新完成";
inline constexpr std::string_view kNothingStaged = "没有已下载的更新";
inline constexpr std::string_view kArchiveMissing = "更新包文件缺失";
inline constexpr std::string_view kNoBundleInArchive = "解包内容中未找到 QAV 安装目录";
inline constexpr std::string_view kNotInstallFolder = "当前运行的不是安装目录结构";
inline constexpr std::string_view kSwapRolledBack = "换装失败（已回滚）";
// The file that marks an install folder: {"name", "version", "platform", "entries"}, the last
// the folder's entries as the package made them (missing in folders of older packages).
inline constexpr std::string_view kBundleMarker = "qav-bundle.json";

struct ApplyOptions {
  std::string current_version;                       // the running version
  std::optional<std::filesystem::path> executable;  // none: the running executable
  std::string public_key;                            // as Settings::public_key
  UnpackLimits limits;
  // Moves `from` onto `to`, or exchanges the two when `exchange`; the error, or none.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to, bool exchange)>
      rename;
  // Starts the installed program; none: detached, with this process's environment and streams.
  std::function<void(const std::filesystem::path& program)> start;
  // Called once the archive is unpacked, before the swap (tests change folders there).
  std::function<void()> unpacked;

  // This build's version and key, the running executable, the system's renames.
  static ApplyOptions from_build();
};

// Installs the staged update in place of the running install folder, keeping the replaced one
// beside it as "<folder>.old"; with `relaunch`, starts the installed "bin/qav". Answers kApplied
// or the failure's text. The install folder must be QAV's own: its marker names QAV and this
// platform, its "bin/qav" is the running program (the same file), and it holds nothing but the
// entries its marker lists; a backup already in the way must be such a folder too, checked again
// just before it is removed, entry by entry. Anything else is refused ("拒绝更新：…") and left as
// it is. One apply at a time per process; after a success the record's "state" is "installed",
// so a second apply answers kNothingStaged. The unpacking folder is gone after every failure (an
// unpacked release is never left beside the install) and after a success, unless the replaced
// folder could not be moved out of it to the backup's place. After a swap that
// could not be undone it is "rollback_failed" and the archive is removed: nothing more is
// installed until a new download. `installed`, when given, receives the installed program's path
// on success.
Result<std::string> apply_update(state::Ctx& ctx, bool relaunch, const ApplyOptions& options,
                                 std::filesystem::path* installed = nullptr);
Result<std::string> apply_update(state::Ctx& ctx, bool relaunch);

// The install folder of an executable: the nearest of its ancestors that holds the marker.
std::optional<std::filesystem::path> running_bundle(const std::filesystem::path& executable);
// The first install folder below `root` (breadth first, names in order, at most 4 levels, links
// not followed) whose marker names `version` and this platform and whose "bin/qav" is an
// executable file.
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& root, std::string_view version);

}  // namespace update
