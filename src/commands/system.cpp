#include "commands/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "audit/audit.hpp"
#include "commands/system_seams.hpp"
#include "config/config.hpp"
#include "crash/crash.hpp"
#include "extract/codec.hpp"
#include "platform/open.hpp"
#include "platform/shell.hpp"
#include "state/ctx.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace fs = std::filesystem;
using util::json::Json;

namespace {

// Why no relaunch under another user is made: the agent, its tools and its HTTP API would all
// run with root's rights.
constexpr std::string_view kNoRootRelaunch = "本平台不以 root 身份运行桌面应用";

Result<void> store_elevated(state::Ctx& ctx, bool enabled) {
  return ctx.change_config([&](config::Config& c) {
    c.elevated = enabled;
    c.revision += 1;
  });
}

}  // namespace

bool is_elevated() { return ::geteuid() == 0; }

Json get_elevation(state::Ctx& ctx) {
  const bool enabled = ctx.config.with([](const config::Config& c) { return c.elevated; });
  return Json{{"active", is_elevated()}, {"enabled", enabled}};
}

Result<void> relaunch_with_elevation(const fs::path&, const std::string&, bool elevate) {
  if (elevate) return fail("提权启动失败: {}", kNoRootRelaunch);
  return fail("降权启动失败: {}", kNoRootRelaunch);
}

Result<Json> set_elevation(state::Ctx& ctx, bool enabled, const std::function<void(int)>& exit) {
  const bool current = is_elevated();
  if (enabled == current) {
    if (auto r = store_elevated(ctx, enabled); !r) return fail(std::move(r.error()));
    return Json{{"active", current}, {"enabled", enabled}};
  }
  const std::string target = enabled ? "true" : "false";
  audit::record(ctx, "local-app", "settings.elevation", target, Json{{"enabled", enabled}, {"was_active", current}},
                true);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("无法定位可执行文件: {}", ec.message());
  Result<void> relaunched;
  try {
    auto job = util::Pool::global().start(
        [exe, dir = util::lossy_utf8(ctx.data_dir.native()), enabled] {
          return relaunch_with_elevation(exe, dir, enabled);
        });
    relaunched = job.take();
  } catch (const crash::Panic& p) {
    return fail("重启任务失败: {}", p.message());
  } catch (const std::exception& e) {
    return fail("重启任务失败: {}", e.what());
  }
  if (!relaunched) {
    audit::record(ctx, "local-app", "settings.elevation", target, Json{{"error", relaunched.error()}}, false);
    seams::guardian_arm(ctx);
    return fail(relaunched.error());
  }
  if (auto r = store_elevated(ctx, enabled); !r) return fail(std::move(r.error()));
  seams::guardian_expect_exit(ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (exit) exit(0);
  return Json{{"active", enabled}, {"enabled", enabled}};
}

namespace {

// Runs the opener on `target` and turns its outcome into the command's answer.
Result<void> open_with_opener(const fs::path& target) {
  auto run = platform::xdg_open(target.native(), kOpenerWait);
  if (!run) return fail("打开失败: {}", run.error());
  if (run->finished && !run->success) {
    const std::string err = std::string(util::trim(util::lossy_utf8(run->err)));
    if (!err.empty()) return fail("打开失败: {}", err);
    return fail("打开失败: {}", fmt::format("系统拒绝打开 {}", util::lossy_utf8(target.native())));
  }
  return {};
}

// Shows `path` in the file manager; without one on the session bus, opens its folder.
Result<void> reveal_path(const fs::path& path) {
  if (platform::show_in_file_manager(path)) return {};
  const fs::path parent = path.parent_path();
  return open_with_opener(parent.empty() || parent == path ? path : parent);
}

// Files the opener might run rather than show: executables and desktop entries.
bool opener_might_run(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  if (util::ascii_lower(path.extension().native()) == ".desktop") return true;
  using fs::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

}  // namespace

Result<void> open_path(state::Ctx& ctx, std::string_view path, bool reveal) {
  const std::string normalized = util::normalize_user_path(path);
  fs::path p(normalized);
  std::error_code ec;
  if (!fs::exists(p, ec) && p.is_relative()) p = ctx.data_dir / p;
  if (!fs::exists(p, ec)) return fail("路径不存在: {}", normalized);
  if (auto canon = fs::canonical(p, ec); !ec) p = std::move(canon);
  if (reveal || opener_might_run(p)) return reveal_path(p);
  return open_with_opener(p);
}

Result<void> open_external(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("仅支持 http(s) 链接");
  auto run = platform::xdg_open(std::string(url), std::chrono::milliseconds(0));
  if (!run) return fail("打开浏览器失败: {}", run.error());
  return {};
}

namespace {

// Writes `bytes` to `path`, created or truncated; the error is the system's text alone.
Result<void> write_saved_bytes(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::strerror(errno));
  const bool ok = util::write_all(fd, bytes);
  const int err = errno;
  ::close(fd);
  if (!ok) return fail(std::strerror(err));
  return {};
}

// Shows the save dialog on the window's thread and waits for its outcome.
platform::SaveChoice ask_save_path(const UiRunner& on_ui, const std::string& name, std::stop_token stop) {
  struct Wait {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<platform::SaveChoice> choice;
  };
  auto wait = std::make_shared<Wait>();
  on_ui([wait, name] {
    platform::save_dialog("保存为", name, [wait](platform::SaveChoice c) {
      {
        std::lock_guard lock(wait->mu);
        wait->choice = std::move(c);
      }
      wait->cv.notify_all();
    });
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, stop, [&] { return wait->choice.has_value(); });
  if (!wait->choice) return fail("save dialog abandoned");
  return std::move(*wait->choice);
}

}  // namespace

Result<std::optional<std::string>> save_file_as(const UiRunner& on_ui, std::string_view source,
                                                const std::optional<std::string>& suggested_name, std::stop_token stop) {
  const bool data_url = source.starts_with("data:");
  const fs::path file(source);
  std::error_code ec;
  if (!data_url && !fs::exists(file, ec)) return fail("文件不存在: {}", source);
  std::string name = "image.png";
  if (!data_url && !file.filename().empty()) name = util::lossy_utf8(file.filename().native());
  if (suggested_name) name = *suggested_name;
  auto chosen = ask_save_path(on_ui, name, std::move(stop));
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  const fs::path dest = **chosen;
  if (data_url) {
    std::string_view payload = source.substr(5);
    if (const size_t comma = payload.rfind(','); comma != std::string_view::npos) payload.remove_prefix(comma + 1);
    auto bytes = extract::decode_base64(payload);
    if (!bytes) return fail(bytes.error());
    if (auto w = write_saved_bytes(dest, *bytes); !w) return fail(w.error());
  } else {
    fs::copy_file(file, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
  }
  return std::optional<std::string>(util::lossy_utf8(dest.native()));
}

}  // namespace commands
