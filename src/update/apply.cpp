// Installing a staged update: the archive checked again, unpacked beside the install folder
// (so that the swap stays on one file system), the new folder swapped in, the old one kept as
// "<folder>.old".
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "app/version.hpp"
#include "audit/audit.hpp"
#include "guardian/process.hpp"
#include "security/hash.hpp"
#include "security/signature.hpp"
#include "state/ctx.hpp"
#include "update/update.hpp"
#include "update/version.hpp"
#include "util/ids.hpp"
#include "util/utf8.hpp"

namespace update {

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kSearchDepth = 4;

// Everything scripts/package.sh put into an install folder before its marker listed the entries
// itself ("entries"). A folder that holds anything else is not QAV's alone (the package spread
// into a prefix such as ~/.local): moving it aside, and later removing that backup, would take
// other programs' files with it.
constexpr std::array<std::string_view, 12> kInstallEntries = {
    "qav-bundle.json",
    "bin",
    "bin/qav",
    "bin/libqav-desktop.so",
    "share",
    "share/applications",
    "share/applications/qav.desktop",
    "share/icons",
    "share/icons/hicolor",
    "share/icons/hicolor/scalable",
    "share/icons/hicolor/scalable/apps",
    "share/icons/hicolor/scalable/apps/qav.svg",
};

std::string text_member(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::error_code system_rename(const fs::path& from, const fs::path& to, bool exchange) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), exchange ? RENAME_EXCHANGE : 0) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

void start_detached(const fs::path& program) { (void)guardian::spawn_detached(program, {}, {guardian::Stream::Own, guardian::Stream::Own, guardian::Stream::Own}); }

// Whether the archive is the one the release's key signed for `version`.
bool signature_holds(const fs::path& archive, std::string_view version, std::string_view public_key) {
  auto key = security::ed25519_public_key(public_key);
  if (!key) return false;
  std::ifstream sig_in(signature_path(archive), std::ios::binary);
  const std::string signature((std::istreambuf_iterator<char>(sig_in)), std::istreambuf_iterator<char>());
  if (signature.size() != 64) return false;
  std::ifstream in(archive, std::ios::binary);
  if (!in) return false;
  security::Sha256Stream hash;
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) hash.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return false;
  const auto digest = hash.finish();
  return security::ed25519_verify(*key, signed_line(version, util::to_hex(security::bytes_of(digest))), signature);
}

// The marker of `dir` when it is a plain file holding a JSON object.
std::optional<Json> read_marker(const fs::path& dir) {
  std::error_code ec;
  const fs::path marker = dir / kBundleMarker;
  if (!fs::is_regular_file(fs::symlink_status(marker, ec))) return std::nullopt;
  std::ifstream in(marker, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Whether the marker of `dir` says QAV for this platform.
bool names_qav(const fs::path& dir) {
  auto marker = read_marker(dir);
  return marker && text_member(*marker, "name") == "QAV" && text_member(*marker, "platform") == kPlatformKey;
}

// What `dir` may hold: the entries its own marker lists (a folder of any release is judged by
// what that release put there), else those of kInstallEntries. The marker itself always.
std::set<std::string> own_entries(const fs::path& dir) {
  std::set<std::string> out{std::string(kBundleMarker)};
  const auto marker = read_marker(dir);
  const Json* listed = marker && marker->contains("entries") ? &marker->at("entries") : nullptr;
  if (listed && listed->is_array() &&
      std::all_of(listed->begin(), listed->end(), [](const Json& e) { return e.is_string(); })) {
    for (const auto& e : *listed) out.insert(e.get_ref<const std::string&>());
  } else {
    out.insert(kInstallEntries.begin(), kInstallEntries.end());
  }
  return out;
}

// Why `dir` is not a folder of QAV's own files alone (links are not followed: a link is one
// entry); none when it is one.
std::optional<std::string> foreign_entry(const fs::path& dir) {
  const auto own = own_entries(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (!own.contains(rel)) return fmt::format("其中有不属于 QAV 的 {}", util::lossy_utf8(rel));
  }
  if (ec) return fmt::format("无法读取其内容: {}", ec.message());
  return std::nullopt;
}

// Whether `backup` may be removed: nothing is there, or a folder of QAV's own files alone.
bool backup_removable(const fs::path& backup) {
  std::error_code ec;
  const auto type = fs::symlink_status(backup, ec).type();
  if (type == fs::file_type::not_found) return true;
  return type == fs::file_type::directory && names_qav(backup) && !foreign_entry(backup);
}

// Removes the backup one listed entry at a time, deepest first, never a folder with its
// contents: what came into it after its check stays, and so does the backup (an error,
// "directory not empty").
std::error_code remove_backup(const fs::path& backup) {
  std::error_code ec;
  if (fs::symlink_status(backup, ec).type() == fs::file_type::not_found) return {};
  const auto own = own_entries(backup);
  std::vector<fs::path> listed;
  for (fs::recursive_directory_iterator it(backup, ec), end; it != end; it.increment(ec)) {
    if (ec) return ec;
    if (own.contains(it->path().lexically_relative(backup).generic_string())) listed.push_back(it->path());
  }
  if (ec) return ec;
  // A folder sorts before what it holds.
  std::sort(listed.begin(), listed.end(), std::greater<>());
  for (const auto& p : listed) {
    fs::remove(p, ec);
    if (ec) return ec;
  }
  fs::remove(backup, ec);
  return ec;
}

// Why `dir`, which holds the running `exe`, may not be replaced; none when it may.
std::optional<std::string> not_own_install(const fs::path& dir, const fs::path& exe) {
  if (!names_qav(dir)) return fmt::format("{} 未注明 QAV {}", kBundleMarker, kPlatformKey);
  const auto program = guardian::file_id(dir / "bin" / "qav");
  if (!program || program != guardian::file_id(exe)) return std::string("其中的 bin/qav 不是正在运行的程序");
  return foreign_entry(dir);
}

bool is_bundle(const fs::path& dir, std::string_view version) {
  auto marker = read_marker(dir);
  if (!marker || text_member(*marker, "platform") != kPlatformKey || text_member(*marker, "version") != version)
    return false;
  std::error_code ec;
  const fs::path program = dir / "bin" / "qav";
  const auto st = fs::symlink_status(program, ec);
  return !ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Removes the unpacking folder when the apply returns, unless kept.
class UnpackFolder {
 public:
  explicit UnpackFolder(fs::path dir) : dir_(std::move(dir)) {}
  UnpackFolder(const UnpackFolder&) = delete;
  UnpackFolder& operator=(const UnpackFolder&) = delete;
  ~UnpackFolder() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void keep() { dir_.clear(); }

 private:
  fs::path dir_;
};

std::mutex& apply_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

fs::path signature_path(const fs::path& archive) { return fs::path(archive).concat(".sig"); }

ApplyOptions ApplyOptions::from_build() {
  ApplyOptions o;
  o.current_version = std::string(app::kVersion);
  o.public_key = Settings::from_build().public_key;
  return o;
}

std::optional<fs::path> running_bundle(const fs::path& executable) {
  std::error_code ec;
  for (fs::path p = executable; !p.empty(); p = p.parent_path()) {
    if (fs::is_regular_file(fs::symlink_status(p / kBundleMarker, ec))) return p;
    if (p == p.root_path()) break;
  }
  return std::nullopt;
}

std::optional<fs::path> find_bundle(const fs::path& root, std::string_view version) {
  std::vector<fs::path> level{root};
  for (int depth = 0; depth < kSearchDepth && !level.empty(); ++depth) {
    std::vector<fs::path> next;
    for (const auto& dir : level) {
      std::vector<fs::path> children;
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (it->symlink_status(sec).type() == fs::file_type::directory) children.push_back(it->path());
      }
      std::sort(children.begin(), children.end());
      for (const auto& c : children)
        if (is_bundle(c, version)) return c;
      next.insert(next.end(), children.begin(), children.end());
    }
    level = std::move(next);
  }
  return std::nullopt;
}

Result<std::string> apply_update(state::Ctx& ctx, bool relaunch, const ApplyOptions& options, fs::path* installed) {
  std::lock_guard one_at_a_time(apply_lock());
  const std::function<std::error_code(const fs::path&, const fs::path&, bool)> rename =
      options.rename ? options.rename : system_rename;
  const fs::path upgrade = ctx.data_dir / "upgrade";

  // 1-2: a record that says "downloaded".
  const auto record = read_state(ctx);
  if (!record || !record->is_object()) return fail(std::string(kNothingStaged));
  const std::string staged = text_member(*record, "version");
  const std::string stage = text_member(*record, "state");
  if (stage != "downloaded") {
    // Installed earlier and running now: the staged files have served.
    std::error_code ec;
    if (stage == "installed" && !update::version_gt(staged, options.current_version)) fs::remove_all(upgrade, ec);
    return fail(std::string(kNothingStaged));
  }

  // 3-4: only a newer version is installed, in the order the download used.
  if (!update::version_gt(staged, options.current_version)) {
    std::error_code ec;
    fs::remove_all(upgrade, ec);
    return fail("暂存更新版本 {} 不高于当前 {}，已丢弃（防降级保护）", staged, options.current_version);
  }

  // 5: the archive, checked against its signature once more: the data directory is not the
  // release's, and the archive may have changed since it was downloaded.
  const std::string file = text_member(*record, "file");
  const fs::path archive = upgrade / file;
  std::error_code ec;
  if (file.empty() || !fs::exists(archive, ec)) return fail(std::string(kArchiveMissing));
  if (!signature_holds(archive, staged, options.public_key)) {
    // Never tried again: the next download fetches it anew.
    fs::remove(archive, ec);
    fs::remove(signature_path(archive), ec);
    return fail(std::string(kBadSignature));
  }

  // 6 and 10: the running install folder, found before unpacking because the new one is
  // unpacked beside it.
  fs::path exe;
  if (options.executable) {
    exe = *options.executable;
  } else {
    auto own = guardian::own_executable();
    if (!own) return fail("{}", std::strerror(ENOENT));
    exe = *own;
  }
  exe = fs::weakly_canonical(exe, ec);
  if (ec) return fail("{}", ec.message());
  const auto running = running_bundle(exe);
  if (!running) return fail(std::string(kNotInstallFolder));
  // Only QAV's own folder is moved aside, and only a backup that is one is removed.
  if (auto why = not_own_install(*running, exe))
    return fail("拒绝更新：{} 不是 QAV 的安装目录（{}）", util::lossy_utf8(running->string()), *why);
  const fs::path parent = running->parent_path();
  const std::string name = running->filename().string();
  const fs::path backup = parent / (name + ".old");
  const auto backup_refused = [&] {
    return fail("拒绝更新：备份位置 {} 已有不属于 QAV 的内容", util::lossy_utf8(backup.string()));
  };
  if (!backup_removable(backup)) return backup_refused();

  // 7: the unpacking folder, a hidden sibling of the install folder. A failure from here on
  // removes it: the release it holds stays only once swapped in.
  const fs::path extract = parent / ("." + name + ".update");
  fs::remove_all(extract, ec);
  ec.clear();
  UnpackFolder unpacking(extract);
  fs::create_directories(extract, ec);
  if (ec) return fail("{}", ec.message());
  ::chmod(extract.c_str(), 0700);

  // 8-9: unpack, then find the new install folder.
  if (auto unpacked = unpack_archive(archive, extract, options.limits); !unpacked)
    return fail("解包失败: {}", unpacked.error());
  if (options.unpacked) options.unpacked();
  const auto fresh = find_bundle(extract, staged);
  if (!fresh) return fail(std::string(kNoBundleInArchive));

  // 11-13: the swap; the earlier backup goes first, checked again: the unpack took its time.
  if (!backup_removable(backup)) return backup_refused();
  if (auto e = remove_backup(backup)) {
    if (e == std::errc::directory_not_empty) return backup_refused();
    return fail("备份失败: {}", e.message());
  }
  bool extract_spent = true;
  if (!rename(*fresh, *running, true)) {
    // The old folder now lies where the new one was; it becomes the backup (should that fail, it
    // goes with the unpacking folder at the next apply).
    extract_spent = !rename(*fresh, backup, false);
  } else {
    // A file system without exchange: two renames, the first one undone should the second fail.
    if (auto e = rename(*running, backup, false)) return fail("备份失败: {}", e.message());
    if (auto e = rename(*fresh, *running, false)) {
      if (auto back = rename(backup, *running, false)) {
        // This process now runs from the backup: a later quit would install into it. Nothing
        // more is installed until the user has put the folder right and downloads again.
        Json stopped = *record;
        stopped["state"] = "rollback_failed";
        (void)save_state(ctx, stopped);
        fs::remove(archive, ec);
        fs::remove(signature_path(archive), ec);
        audit::record(ctx, "local-app", "app.update.apply", staged,
                      Json{{"backup", util::lossy_utf8(backup.string())}, {"error", back.message()}, {"via", "app-bundle"}},
                      false);
        return fail("换装失败，回滚失败: {}", back.message());
      }
      return fail(std::string(kSwapRolledBack));
    }
  }
  // What is left of the unpacked archive, unless it holds the replaced install.
  if (extract_spent) fs::remove_all(extract, ec);
  unpacking.keep();

  // Installed: this process installs nothing more, whichever path asks.
  Json done = *record;
  done["state"] = "installed";
  (void)save_state(ctx, done);
  audit::record(ctx, "local-app", "app.update.apply", staged, Json{{"via", "app-bundle"}}, true);

  const fs::path program = *running / "bin" / "qav";
  if (installed) *installed = program;
  if (relaunch) {
    if (options.start) {
      options.start(program);
    } else {
      start_detached(program);
    }
  }
  return std::string(kApplied);
}

Result<std::string> apply_update(state::Ctx& ctx, bool relaunch) {
  return apply_update(ctx, relaunch, ApplyOptions::from_build());
}

}  // namespace update
