#include "commands/install_cli.hpp"

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace install_cli_parts {

std::optional<fs::path> link_target() {
  if (const char* img = std::getenv("APPIMAGE"); img && *img) {
    std::error_code ec;
    if (fs::is_regular_file(img, ec)) return fs::path(img);
  }
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self;
}

bool under_usr(const fs::path& dir) {
  auto it = dir.begin();
  return it != dir.end() && *it == "/" && ++it != dir.end() && *it == "usr";
}

}  // namespace install_cli_parts

Result<nlohmann::json> install_cli_into(const fs::path& dir, const fs::path& target) {
  using namespace install_cli_parts;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建目录 {} 失败: {}", dir.string(), ec.message());
  const fs::path link = dir / "qav";
  auto st = fs::symlink_status(link, ec);
  if (!ec && fs::exists(st)) {
    // Only an earlier link is ours to replace; a real file there is some other program.
    if (!fs::is_symlink(st)) return fail("创建符号链接失败: {}", std::make_error_code(std::errc::file_exists).message());
    fs::remove(link, ec);
  }
  fs::create_symlink(target, link, ec);
  if (ec) return fail("创建符号链接失败: {}", ec.message());
  std::string hint = under_usr(dir) ? "" : fmt::format("请确保 {} 在 PATH 中（写入 shell 配置后重开终端）", dir.string());
  return nlohmann::json{{"hint", hint}, {"path", link.string()}};
}

Result<nlohmann::json> install_cli_impl(state::Ctx& ctx) {
  using namespace install_cli_parts;
  auto target = link_target();
  if (!target) return fail("无法定位可执行文件");
  Result<nlohmann::json> done;
  bool system_dir = false;
  const char* custom = std::getenv("QAV_CLI_DIR");
  std::string_view custom_dir = custom ? util::trim(custom) : std::string_view{};
  if (!custom_dir.empty() && util::is_valid_utf8(custom_dir)) {
    std::error_code ec;
    fs::create_directories(fs::path(custom_dir), ec);
    if (ec) return fail("创建目录失败: {}", ec.message());
    done = install_cli_into(fs::path(custom_dir), *target);
  } else {
    done = install_cli_into("/usr/local/bin", *target);
    system_dir = done.has_value();
    if (!done) {
      const char* home = std::getenv("HOME");
      if (!home) return fail("无法确定用户主目录");
      done = install_cli_into(fs::path(home) / ".local" / "bin", *target);
    }
  }
  if (!done) return done;
  std::string hint = system_dir ? "" : (*done)["hint"].get<std::string>();
  audit::record(ctx, "local-user", "cli.install", (*done)["path"].get<std::string>(), nlohmann::json{{"hint", hint}}, true);
  return done;
}

}  // namespace commands
