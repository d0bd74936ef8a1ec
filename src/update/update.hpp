#pragma once
// The self-update service as the rest of the program sees it: the newest release, the download
// of its archive, and the staged-update state in the data directory's "upgrade" folder. The
// release feed is not part of this build: the release check and the download answer the
// service's own failure text until it is. Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace update {

// The failure of the release check when no release information can be had.
inline constexpr std::string_view kNoReleaseInfo = "暂时无法获取最新版本信息";
// The answer of a download while another one runs.
inline constexpr std::string_view kDownloadBusy = "更新已在下载中，请稍候";

// The newest release as the feed describes it.
struct LatestInfo {
  std::string version;
  std::string notes;
  std::string url;
};

// The newest release, or kNoReleaseInfo.
Result<LatestInfo> fetch_latest();

// Downloads and stages the newest release's archive: {"file", "notes", "state", "url",
// "version"}, or the release check's error text. Blocks until done.
Result<nlohmann::json> download_update(state::Ctx& ctx);

// "upgrade/state.json" of the data directory, parsed; none when it is missing, unreadable, not
// UTF-8 or not JSON. Reads nothing else.
std::optional<nlohmann::json> read_state(const std::filesystem::path& data_dir);
std::optional<nlohmann::json> read_state(state::Ctx& ctx);

}  // namespace update
