#include "update/update.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "state/ctx.hpp"
#include "util/utf8.hpp"

namespace update {

Result<LatestInfo> fetch_latest() { return fail(std::string(kNoReleaseInfo)); }

Result<nlohmann::json> download_update(state::Ctx&) {
  // The download starts with the release check; its error is the answer unchanged.
  auto latest = fetch_latest();
  if (!latest) return fail(std::move(latest.error()));
  return fail(std::string(kNoReleaseInfo));
}

std::optional<nlohmann::json> read_state(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "upgrade" / "state.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(text)) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> read_state(state::Ctx& ctx) { return read_state(ctx.data_dir); }

}  // namespace update
