// Installing a staged update: install folders made by scripts/package.sh in temporary folders
// (their bin/qav a stub that records its start), signed archives staged as the download leaves
// them, and archives written with libarchive that try to get out of the unpacking folder.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit/log.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "support/update_keys.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "update/update.hpp"
#include "util/ids.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStaged = "99.0.0";

std::string apl_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void apl_write(const fs::path& p, std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// One entry of a test archive.
struct TarEntry {
  std::string path;
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice } kind = File;
  std::string content;  // a file's bytes, a link's target
  int mode = 0644;
};

// A gzip-compressed pax archive of `entries`, written with libarchive.
void write_tar_gz(const fs::path& out, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.content.c_str());
        break;
      case TarEntry::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.content.c_str());
        break;
      case TarEntry::CharDevice:
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
    }
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == TarEntry::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A shell script that appends a line to `log` each time it starts.
std::string stub_program(const fs::path& log, std::string_view tag) {
  return "#!/bin/sh\necho \"" + std::string(tag) + " ${QAV_RESTART_OF:-}\" >> '" + log.string() + "'\n";
}

// The entries of an install folder under `prefix` ("QAV" at the top level).
std::vector<TarEntry> bundle_entries(const std::string& prefix, const std::string& version, const std::string& program,
                                     const std::string& platform = "linux-x64") {
  return {{prefix, TarEntry::Dir, "", 0755},
          {prefix + "/qav-bundle.json", TarEntry::File,
           Json{{"name", "QAV"}, {"version", version}, {"platform", platform}}.dump()},
          {prefix + "/bin", TarEntry::Dir, "", 0755},
          {prefix + "/bin/qav", TarEntry::File, program, 0755}};
}

class UpdateApply : public ::testing::Test {
 public:
  void SetUp() override {
    if (!testsupport::UpdateKeys::get().ok()) GTEST_SKIP() << "no openssl command";
    fs::create_directories(data());
    ctx = state::Ctx::load_from(data());
    // The running install folder, as the packaging script makes it.
    apl_write(root->path() / "old-qav", stub_program(starts(), "old"), fs::perms::owner_all);
    make_folder(root->path() / "inst", "0.6.22", root->path() / "old-qav");
    options.current_version = "0.6.22";
    options.executable = install() / "bin" / "qav";
    options.public_key = testsupport::UpdateKeys::get().public_key();
    options.start = [this](const fs::path& p) { started.push_back(p); };
  }

  fs::path data() const { return root->path() / "data"; }
  fs::path install() const { return root->path() / "inst" / "QAV"; }
  fs::path upgrade() const { return data() / "upgrade"; }
  fs::path starts() const { return root->path() / "starts.log"; }

  // scripts/package.sh with `program` as bin/qav; the archive's path.
  static fs::path make_folder(const fs::path& out, const std::string& version, const fs::path& program,
                              bool sign = false) {
    std::vector<std::string> argv{"bash", std::string(QAV_SOURCE_DIR) + "/scripts/package.sh", "--out", out.string(),
                                  "--version", version, "--binary", program.string()};
    if (sign) {
      argv.push_back("--key");
      argv.push_back(testsupport::UpdateKeys::get().key_path().string());
    }
    auto r = testsupport::run_process(argv, {}, 60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out / ("QAV_" + version + "_linux-x64.tar.gz");
  }

  // Stages `archive` as the download does: in "upgrade" with its signature and the record.
  void stage(const fs::path& archive, const std::string& version = kStaged, bool sign = true) {
    fs::create_directories(upgrade());
    const fs::path staged = upgrade() / archive.filename();
    fs::copy_file(archive, staged, fs::copy_options::overwrite_existing);
    if (sign) {
      const auto digest = security::sha256(apl_read(staged));
      apl_write(update::signature_path(staged),
                testsupport::UpdateKeys::get().sign(update::signed_line(version, util::to_hex(security::bytes_of(digest)))));
    }
    record(Json{{"file", archive.filename().string()}, {"state", "downloaded"}, {"time", "t"}, {"version", version}});
  }
  void record(const Json& j) { apl_write(upgrade() / "state.json", j.dump(2)); }

  // The new release as the packaging script signs it.
  fs::path release(const std::string& version = kStaged) {
    apl_write(root->path() / "new-qav", stub_program(starts(), "new"), fs::perms::owner_all);
    return make_folder(root->path() / "pkg", version, root->path() / "new-qav", true);
  }
  // A test archive of `entries`.
  fs::path custom(const std::vector<TarEntry>& entries) {
    const fs::path p = root->path() / "custom" / "QAV_99.0.0_linux-x64.tar.gz";
    fs::create_directories(p.parent_path());
    write_tar_gz(p, entries);
    return p;
  }

  std::string marker_version(const fs::path& folder) {
    auto j = Json::parse(apl_read(folder / "qav-bundle.json"), nullptr, false);
    return j.is_object() ? j.value("version", "") : "";
  }
  std::vector<audit::AuditEntry> applies() {
    std::vector<audit::AuditEntry> out;
    const auto entries = ctx->audit.lock()->entries;
    for (const auto& e : entries)
      if (e.action == "app.update.apply") out.push_back(e);
    return out;
  }
  Result<std::string> apply(bool relaunch = false) { return update::apply_update(*ctx, relaunch, options); }
  // A case of a table starts from its own install folder and data directory.
  void fresh() {
    ctx.reset();
    root = std::make_unique<qav_test::TempDir>();
    started.clear();
    options = {};
    SetUp();
  }

  std::unique_ptr<qav_test::TempDir> root = std::make_unique<qav_test::TempDir>();
  std::shared_ptr<state::Ctx> ctx;
  update::ApplyOptions options;
  std::vector<fs::path> started;
};

}  // namespace

TEST_F(UpdateApply, InstallsSwapsAndKeepsTheOldFolder) {
  stage(release());
  // A backup of an earlier update is replaced.
  apl_write(root->path() / "inst" / "QAV.old" / "qav-bundle.json",
            R"({"name": "QAV", "version": "0.0.1", "platform": "linux-x64"})");
  apl_write(root->path() / "inst" / "QAV.old" / "bin" / "qav", "#!/bin/sh\n", fs::perms::owner_all);

  auto done = apply(true);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "更新完成");
  EXPECT_EQ(marker_version(install()), kStaged);
  EXPECT_NE(apl_read(install() / "bin" / "qav").find("new"), std::string::npos);
  EXPECT_EQ(marker_version(root->path() / "inst" / "QAV.old"), "0.6.22");
  EXPECT_EQ(started, (std::vector<fs::path>{install() / "bin" / "qav"}));
  // Nothing of the unpacking is left beside the install.
  EXPECT_FALSE(fs::exists(root->path() / "inst" / ".QAV.update"));
  // The record says installed; the archive stays until the new version runs.
  EXPECT_EQ(update::read_state(*ctx).value_or(Json())["state"], "installed");
  ASSERT_EQ(applies().size(), 1u);
  EXPECT_EQ(applies()[0].target, kStaged);
  EXPECT_EQ(applies()[0].actor, "local-app");
  EXPECT_EQ(applies()[0].detail, (Json{{"via", "app-bundle"}}));
  EXPECT_TRUE(applies()[0].ok);

  // Once per process: a second apply installs nothing over the backup.
  auto again = apply(true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "没有已下载的更新");
  EXPECT_EQ(marker_version(root->path() / "inst" / "QAV.old"), "0.6.22");
  EXPECT_EQ(started.size(), 1u);

  // The new version running: the staged files go.
  options.current_version = kStaged;
  EXPECT_FALSE(apply());
  EXPECT_FALSE(fs::exists(upgrade()));
}

TEST_F(UpdateApply, EdgeCases) {
  struct Case {
    std::string name;
    std::function<void(UpdateApply&)> arrange;
    std::string want;  // the answer, or its beginning when it ends in "…"
    bool installs = false;
    bool upgrade_kept = true;
  };
  const std::string discard = "暂存更新版本 {} 不高于当前 0.6.22，已丢弃（防降级保护）";
  auto discarded = [&](const std::string& v) {
    std::string s = discard;
    return s.replace(s.find("{}"), 2, v);
  };
  const std::vector<Case> cases = {
      {"no record", [](UpdateApply&) {}, "没有已下载的更新"},
      {"another state",
       [](UpdateApply& t) {
         t.stage(t.release());
         t.record(Json{{"file", "QAV_99.0.0_linux-x64.tar.gz"}, {"state", "pending"}, {"version", kStaged}});
       },
       "没有已下载的更新"},
      {"equal version", [](UpdateApply& t) { t.stage(t.release("0.6.22"), "0.6.22"); }, discarded("0.6.22"), false, false},
      {"lower version", [](UpdateApply& t) { t.stage(t.release("0.5.0"), "0.5.0"); }, discarded("0.5.0"), false, false},
      {"missing version",
       [](UpdateApply& t) { t.record(Json{{"file", "x.tar.gz"}, {"state", "downloaded"}}); },
       discarded(""), false, false},
      // The download's order: a fourth number counts, so this is newer and installs.
      {"fourth number", [](UpdateApply& t) { t.stage(t.release("0.6.22.1"), "0.6.22.1"); }, "更新完成", true},
      {"missing archive",
       [](UpdateApply& t) {
         t.record(Json{{"file", "QAV_99.0.0_linux-x64.tar.gz"}, {"state", "downloaded"}, {"version", kStaged}});
       },
       "更新包文件缺失"},
      {"unsigned archive", [](UpdateApply& t) { t.stage(t.release(), kStaged, false); }, "更新包签名无效"},
      {"signed for another version",
       [](UpdateApply& t) {
         auto a = t.release();
         t.stage(a, "98.0.0");
         t.record(Json{{"file", a.filename().string()}, {"state", "downloaded"}, {"version", kStaged}});
       },
       "更新包签名无效"},
      {"no archive",
       [](UpdateApply& t) {
         apl_write(t.root->path() / "junk" / "QAV_99.0.0_linux-x64.tar.gz", "this is no archive");
         t.stage(t.root->path() / "junk" / "QAV_99.0.0_linux-x64.tar.gz");
       },
       "解包失败: …"},
      {"nested bundle",
       [](UpdateApply& t) {
         auto e = bundle_entries("outer/inner/QAV", kStaged, stub_program(t.starts(), "new"));
         e.insert(e.begin(), {{"outer", TarEntry::Dir, "", 0755}, {"outer/inner", TarEntry::Dir, "", 0755}});
         t.stage(t.custom(e));
       },
       "更新完成", true},
      {"no bundle",
       [](UpdateApply& t) {
         t.stage(t.custom({{"QAV", TarEntry::Dir, "", 0755}, {"QAV/bin", TarEntry::Dir, "", 0755},
                           {"QAV/bin/qav", TarEntry::File, "#!/bin/sh\n", 0755}}));
       },
       "解包内容中未找到 QAV 安装目录"},
      {"bundle too deep",
       [](UpdateApply& t) { t.stage(t.custom(bundle_entries("a/b/c/d/QAV", kStaged, "#!/bin/sh\n"))); },
       "解包内容中未找到 QAV 安装目录"},
      {"marker of another version",
       [](UpdateApply& t) { t.stage(t.custom(bundle_entries("QAV", "98.0.0", "#!/bin/sh\n"))); },
       "解包内容中未找到 QAV 安装目录"},
      {"running from the build tree",
       [](UpdateApply& t) {
         t.stage(t.release());
         t.options.executable = QAV_BINARY;
       },
       "当前运行的不是安装目录结构"},
      {"swap refused, rolled back",
       [](UpdateApply& t) {
         t.stage(t.release());
         t.options.rename = [](const fs::path& from, const fs::path& to, bool exchange) -> std::error_code {
           if (exchange) return std::make_error_code(std::errc::invalid_argument);
           if (from.filename() == "QAV" && from.parent_path().filename().string().starts_with(".QAV"))
             return std::make_error_code(std::errc::permission_denied);
           std::error_code ec;
           fs::rename(from, to, ec);
           return ec;
         };
       },
       "换装失败（已回滚）"},
      {"no exchange, two renames",
       [](UpdateApply& t) {
         t.stage(t.release());
         t.options.rename = [](const fs::path& from, const fs::path& to, bool exchange) -> std::error_code {
           if (exchange) return std::make_error_code(std::errc::invalid_argument);
           std::error_code ec;
           fs::rename(from, to, ec);
           return ec;
         };
       },
       "更新完成", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.arrange(*this);
    const auto before = apl_read(install() / "bin" / "qav");
    auto got = apply();
    const std::string text = got ? *got : got.error();
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    if (c.installs) {
      EXPECT_NE(apl_read(install() / "bin" / "qav"), before);
      EXPECT_EQ(marker_version(root->path() / "inst" / "QAV.old"), "0.6.22");
      EXPECT_FALSE(fs::exists(root->path() / "inst" / ".QAV.update"));
    } else {
      EXPECT_EQ(apl_read(install() / "bin" / "qav"), before);
      EXPECT_EQ(marker_version(install()), "0.6.22");
      EXPECT_TRUE(applies().empty());
    }
    if (!c.upgrade_kept) {
      EXPECT_FALSE(fs::exists(upgrade()));
    } else if (!c.installs && fs::exists(upgrade() / "state.json")) {
      // A failure leaves the record as it was.
      EXPECT_NE(update::read_state(*ctx).value_or(Json())["state"], "installed");
    }
    EXPECT_TRUE(started.empty());
  }
}

namespace {

// Every file and link under `dir` with its content (a link's target), and every folder.
std::map<std::string, std::string> apl_tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).generic_string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = apl_read(e.path());
    }
  }
  return out;
}

}  // namespace

// The package unpacked into a prefix (tar --strip-components=1 into ~/.local) beside other
// programs' files: the program runs from there, but the folder is not QAV's alone. Nothing is
// moved or removed, at the first apply or the next, and the answer says why.
TEST_F(UpdateApply, APackageSpreadIntoAPrefixIsRefusedAndItsNeighboursStay) {
  const fs::path local = root->path() / "home" / ".local";
  apl_write(local / "bin" / "other-tool", "#!/bin/sh\necho other\n", fs::perms::owner_all);
  apl_write(local / "share" / "other" / "notes.txt", "keep me");
  apl_write(local / "lib" / "python3" / "site.py", "x = 1\n");
  fs::create_directories(local / "share" / "applications");
  fs::create_symlink("../../bin/other-tool", local / "share" / "applications" / "other-link");
  const auto r = testsupport::run_process(
      {"tar", "-C", local.string(), "--strip-components=1", "-xzf",
       (root->path() / "inst" / "QAV_0.6.22_linux-x64.tar.gz").string()},
      {}, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(marker_version(local), "0.6.22");
  options.executable = local / "bin" / "qav";
  stage(release());
  const auto before = apl_tree(root->path() / "home");

  const std::string refused = "拒绝更新：" + local.string() + " 不是 QAV 的安装目录（其中有不属于 QAV 的 ";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto got = apply(true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(refused)) << got.error();
    EXPECT_EQ(apl_tree(root->path() / "home"), before);
    EXPECT_TRUE(applies().empty());
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(update::read_state(*ctx).value_or(Json())["state"], "downloaded");
  }
}

// What an install folder must be, and the backup in its way: each refusal leaves every file where
// it was.
TEST_F(UpdateApply, OnlyQavsOwnFolderIsReplacedAndOnlyItsOwnBackupRemoved) {
  struct Case {
    std::string name;
    std::function<void(UpdateApply&)> arrange;
    std::function<std::string(UpdateApply&)> want;
  };
  auto folder_refused = [](const std::string& why) {
    return [why](UpdateApply& t) { return "拒绝更新：" + t.install().string() + " 不是 QAV 的安装目录（" + why + "）"; };
  };
  auto backup_refused = [](UpdateApply& t) {
    return "拒绝更新：备份位置 " + (t.root->path() / "inst" / "QAV.old").string() + " 已有不属于 QAV 的内容";
  };
  const std::vector<Case> cases = {
      {"another program's marker",
       [](UpdateApply& t) {
         apl_write(t.install() / "qav-bundle.json", R"({"name": "Other", "version": "1.0", "platform": "linux-x64"})");
       },
       folder_refused("qav-bundle.json 未注明 QAV linux-x64")},
      {"another platform's marker",
       [](UpdateApply& t) {
         apl_write(t.install() / "qav-bundle.json", R"({"name": "QAV", "version": "0.6.22", "platform": "macos-x64"})");
       },
       folder_refused("qav-bundle.json 未注明 QAV linux-x64")},
      {"running another copy of the program",
       [](UpdateApply& t) {
         fs::create_directories(t.install() / "tools");
         fs::copy_file(t.install() / "bin" / "qav", t.install() / "tools" / "qav");
         t.options.executable = t.install() / "tools" / "qav";
       },
       folder_refused("其中的 bin/qav 不是正在运行的程序")},
      {"a stranger's file", [](UpdateApply& t) { apl_write(t.install() / "bin" / "notes.txt", "mine"); },
       folder_refused("其中有不属于 QAV 的 bin/notes.txt")},
      {"a backup without a marker",
       [](UpdateApply& t) { apl_write(t.root->path() / "inst" / "QAV.old" / "photos" / "a.jpg", "jpeg"); },
       backup_refused},
      {"a backup that is a file", [](UpdateApply& t) { apl_write(t.root->path() / "inst" / "QAV.old", "a file"); },
       backup_refused},
      {"a marked backup with a stranger's file",
       [](UpdateApply& t) {
         const fs::path old = t.root->path() / "inst" / "QAV.old";
         apl_write(old / "qav-bundle.json", R"({"name": "QAV", "version": "0.6.0", "platform": "linux-x64"})");
         apl_write(old / "diary.txt", "private");
       },
       backup_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    stage(release());
    c.arrange(*this);
    const auto before = apl_tree(root->path() / "inst");
    auto got = apply(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want(*this));
    EXPECT_EQ(apl_tree(root->path() / "inst"), before);
    EXPECT_TRUE(applies().empty());
    EXPECT_TRUE(started.empty());
  }
}

TEST_F(UpdateApply, FailedMoveBackIsReportedAndAudited) {
  stage(release());
  options.rename = [](const fs::path& from, const fs::path& to, bool exchange) -> std::error_code {
    if (exchange) return std::make_error_code(std::errc::invalid_argument);
    // Only the first move (the running folder to the backup) goes through.
    if (to.filename() != "QAV.old") return std::make_error_code(std::errc::read_only_file_system);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  auto got = apply();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("换装失败，回滚失败: ")) << got.error();
  ASSERT_EQ(applies().size(), 1u);
  EXPECT_FALSE(applies()[0].ok);
  EXPECT_EQ(applies()[0].detail["backup"], (root->path() / "inst" / "QAV.old").string());
  EXPECT_EQ(marker_version(root->path() / "inst" / "QAV.old"), "0.6.22");

  // The process now runs from the backup. The update is no longer staged, so its next quit
  // installs nothing, into the backup or anywhere.
  EXPECT_EQ(update::read_state(*ctx).value_or(Json())["state"], "rollback_failed");
  EXPECT_FALSE(fs::exists(upgrade() / "QAV_99.0.0_linux-x64.tar.gz"));
  options.rename = nullptr;
  options.executable = root->path() / "inst" / "QAV.old" / "bin" / "qav";
  const auto before = apl_tree(root->path() / "inst");
  auto later = apply();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "没有已下载的更新");
  EXPECT_EQ(apl_tree(root->path() / "inst"), before);
  EXPECT_EQ(applies().size(), 1u);
}

// The unpack takes its time (up to minutes): a file put into the backup meanwhile is refused as
// one put there before the apply, and stays.
TEST_F(UpdateApply, AFileWrittenIntoTheBackupDuringTheUnpackStays) {
  stage(release());
  const fs::path old = root->path() / "inst" / "QAV.old";
  apl_write(old / "qav-bundle.json", R"({"name": "QAV", "version": "0.6.0", "platform": "linux-x64"})");
  apl_write(old / "bin" / "qav", "#!/bin/sh\n", fs::perms::owner_all);
  options.unpacked = [&] { apl_write(old / "bin" / "notes.txt", "mine"); };
  auto got = apply(true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "拒绝更新：备份位置 " + old.string() + " 已有不属于 QAV 的内容");
  EXPECT_EQ(apl_read(old / "bin" / "notes.txt"), "mine");
  EXPECT_EQ(marker_version(old), "0.6.0");
  EXPECT_EQ(marker_version(install()), "0.6.22");
  EXPECT_TRUE(applies().empty());
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(update::read_state(*ctx).value_or(Json())["state"], "downloaded");
}

// A refusal after the archive was unpacked leaves nothing of it beside the install: the hidden
// unpacking folder goes with the release it holds, and what the refusal protects stays.
TEST_F(UpdateApply, ARefusalAfterTheUnpackLeavesNothingUnpacked) {
  const auto old = [](UpdateApply& t) { return t.root->path() / "inst" / "QAV.old"; };
  // A backup of an earlier update, which the apply removes before its swap.
  const auto earlier_backup = [&](UpdateApply& t) {
    apl_write(old(t) / "qav-bundle.json", R"({"name": "QAV", "version": "0.6.0", "platform": "linux-x64"})");
    apl_write(old(t) / "bin" / "qav", "#!/bin/sh\n", fs::perms::owner_all);
  };
  // Renames that fail where `fails` says, after a failed exchange (a file system without it).
  using Fails = std::function<bool(const fs::path& from, const fs::path& to)>;
  const auto renames_failing = [](Fails fails) {
    return [fails](const fs::path& from, const fs::path& to, bool exchange) -> std::error_code {
      if (exchange) return std::make_error_code(std::errc::invalid_argument);
      if (fails(from, to)) return std::make_error_code(std::errc::permission_denied);
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
  };
  struct Case {
    std::string name;
    std::function<void(UpdateApply&)> arrange;
    std::string want;  // the answer, or its beginning when it ends in "…"
    std::function<void(UpdateApply&)> check = [](UpdateApply&) {};
    bool install_stays = true;
    bool needs_permissions = false;  // root passes over them
  };
  const std::vector<Case> cases = {
      {"the unpack fails midway",
       [](UpdateApply& t) {
         auto e = bundle_entries("QAV", kStaged, "#!/bin/sh\n");
         e.push_back({"QAV/../../escaped", TarEntry::File, "x"});
         t.stage(t.custom(e));
       },
       "解包失败: …"},
      {"no install folder in the archive",
       [](UpdateApply& t) { t.stage(t.custom(bundle_entries("QAV", "98.0.0", "#!/bin/sh\n"))); },
       "解包内容中未找到 QAV 安装目录"},
      {"a file written into the backup during the unpack",
       [&](UpdateApply& t) {
         t.stage(t.release());
         earlier_backup(t);
         t.options.unpacked = [&t, &old] { apl_write(old(t) / "bin" / "notes.txt", "mine"); };
       },
       "拒绝更新：备份位置 …",
       [&](UpdateApply& t) {
         EXPECT_EQ(apl_read(old(t) / "bin" / "notes.txt"), "mine");
         EXPECT_EQ(t.marker_version(old(t)), "0.6.0");
       }},
      {"the earlier backup cannot be removed",
       [&](UpdateApply& t) {
         t.stage(t.release());
         earlier_backup(t);
         fs::permissions(old(t) / "bin", fs::perms::owner_read | fs::perms::owner_exec);
       },
       "备份失败: …",
       [&](UpdateApply& t) {
         fs::permissions(old(t) / "bin", fs::perms::owner_all);
         EXPECT_TRUE(fs::exists(old(t) / "bin" / "qav"));
       },
       true, true},
      {"the install cannot be moved aside",
       [&](UpdateApply& t) {
         t.stage(t.release());
         t.options.rename = renames_failing(
             [](const fs::path& from, const fs::path&) { return from.parent_path().filename() == "inst"; });
       },
       "备份失败: …"},
      {"the swap rolled back",
       [&](UpdateApply& t) {
         t.stage(t.release());
         t.options.rename = renames_failing(
             [](const fs::path& from, const fs::path&) { return from.parent_path().filename() == ".QAV.update"; });
       },
       "换装失败（已回滚）"},
      {"the swap not rolled back",
       [&](UpdateApply& t) {
         t.stage(t.release());
         t.options.rename = renames_failing([](const fs::path&, const fs::path& to) { return to.filename() != "QAV.old"; });
       },
       "换装失败，回滚失败: …",
       [&](UpdateApply& t) { EXPECT_EQ(t.marker_version(old(t)), "0.6.22"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && ::geteuid() == 0) continue;
    fresh();
    c.arrange(*this);
    const auto before = apl_read(install() / "bin" / "qav");
    auto got = apply(true);
    ASSERT_FALSE(got);
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(got.error().starts_with(c.want.substr(0, c.want.size() - 3))) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
    EXPECT_FALSE(fs::exists(root->path() / "inst" / ".QAV.update"));
    if (c.install_stays) {
      EXPECT_EQ(apl_read(install() / "bin" / "qav"), before);
    }
    EXPECT_TRUE(started.empty());
    c.check(*this);
  }
}

// Each folder is judged by the entries its own marker lists, so a release that adds, drops or
// renames a file neither refuses an older backup nor lets a folder hold what its list lacks. A
// marker without a list is judged by the entries packages had before they listed them.
TEST_F(UpdateApply, EachFolderIsJudgedByTheEntriesItsOwnMarkerLists) {
  // The package lists exactly what it made.
  const auto made = apl_tree(install());
  auto marker = Json::parse(apl_read(install() / "qav-bundle.json"));
  std::set<std::string> listed;
  for (const auto& e : marker["entries"]) listed.insert(e.get<std::string>());
  std::set<std::string> present;
  for (const auto& [rel, content] : made) present.insert(rel);
  EXPECT_EQ(listed, present);

  const auto old = [](UpdateApply& t) { return t.root->path() / "inst" / "QAV.old"; };
  const auto old_marker = [&](UpdateApply& t, const Json& extra) {
    Json j{{"name", "QAV"}, {"version", "0.6.0"}, {"platform", "linux-x64"}};
    j.update(extra);
    apl_write(old(t) / "qav-bundle.json", j.dump());
    apl_write(old(t) / "bin" / "qav", "#!/bin/sh\n", fs::perms::owner_all);
  };
  const auto edit_install_list = [](UpdateApply& t, const std::function<void(Json&)>& edit) {
    auto j = Json::parse(apl_read(t.install() / "qav-bundle.json"));
    edit(j["entries"]);
    apl_write(t.install() / "qav-bundle.json", j.dump());
  };
  struct Case {
    std::string name;
    std::function<void(UpdateApply&)> arrange;
    std::string refused;  // the refusal's reason; empty when the update installs
  };
  const std::vector<Case> cases = {
      {"a backup of a release with an entry this one lacks",
       [&](UpdateApply& t) {
         old_marker(t, {{"entries", {"qav-bundle.json", "bin", "bin/qav", "share", "share/doc", "share/doc/README"}}});
         apl_write(old(t) / "share" / "doc" / "README", "old notes");
       },
       ""},
      {"a backup without a list", [&](UpdateApply& t) {
         old_marker(t, Json::object());
         apl_write(old(t) / "bin" / "libqav-desktop.so", "module");
       },
       ""},
      {"a backup holding what its own list lacks",
       [&](UpdateApply& t) {
         old_marker(t, {{"entries", {"qav-bundle.json", "bin", "bin/qav"}}});
         apl_write(old(t) / "bin" / "libqav-desktop.so", "module");
       },
       "backup"},
      {"an install folder with an entry of its own list",
       [&](UpdateApply& t) {
         apl_write(t.install() / "lib" / "helper.so", "helper");
         edit_install_list(t, [](Json& e) {
           e.push_back("lib");
           e.push_back("lib/helper.so");
         });
       },
       ""},
      {"an install folder holding what its own list lacks",
       [&](UpdateApply& t) {
         edit_install_list(t, [](Json& e) { e.erase(std::find(e.begin(), e.end(), "share/applications/qav.desktop")); });
       },
       "其中有不属于 QAV 的 share/applications/qav.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    stage(release());
    c.arrange(*this);
    const auto before = apl_tree(root->path() / "inst");
    auto got = apply();
    if (c.refused.empty()) {
      EXPECT_TRUE(got) << got.error();
      EXPECT_EQ(marker_version(install()), kStaged);
      EXPECT_EQ(marker_version(old(*this)), "0.6.22");
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(got ? *got : got.error(), c.refused == "backup"
                                 ? "拒绝更新：备份位置 " + old(*this).string() + " 已有不属于 QAV 的内容"
                                 : "拒绝更新：" + install().string() + " 不是 QAV 的安装目录（" + c.refused + "）");
      EXPECT_EQ(apl_tree(root->path() / "inst"), before);
    }
  }
}

TEST_F(UpdateApply, RelaunchStartsTheInstalledProgramOnce) {
  stage(release());
  options.start = nullptr;  // the real detached start
  auto done = apply(true);
  ASSERT_TRUE(done) << done.error();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (apl_read(starts()).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(apl_read(starts()), "new \n");
}

TEST_F(UpdateApply, HostileArchivesAreRefusedAndTheInstallUntouched) {
  const std::string escape = (root->path() / "escaped").string();
  struct Case {
    std::string name;
    std::function<fs::path(UpdateApply&)> archive;
  };
  const std::vector<Case> cases = {
      {"dot-dot", [&](UpdateApply& t) {
         auto e = bundle_entries("QAV", kStaged, "#!/bin/sh\n");
         e.push_back({"QAV/../../../escaped", TarEntry::File, "x"});
         return t.custom(e);
       }},
      {"absolute path", [&](UpdateApply& t) {
         auto e = bundle_entries("QAV", kStaged, "#!/bin/sh\n");
         e.push_back({escape, TarEntry::File, "x"});
         return t.custom(e);
       }},
      {"link out and a file through it", [&](UpdateApply& t) {
         fs::create_directories(t.root->path() / "outside");
         auto e = bundle_entries("QAV", kStaged, "#!/bin/sh\n");
         e.push_back({"QAV/door", TarEntry::Symlink, "../../../outside"});
         e.push_back({"QAV/door/escaped", TarEntry::File, "x"});
         return t.custom(e);
       }},
      {"absolute link", [&](UpdateApply& t) {
         auto e = bundle_entries("QAV", kStaged, "#!/bin/sh\n");
         e.push_back({"QAV/door", TarEntry::Symlink, (t.root->path() / "outside").string()});
         return t.custom(e);
       }},
      {"hard link out", [&](UpdateApply& t) {
         apl_write(t.root->path() / "secret", "s");
         auto e = bundle_entries("QAV", kStaged, "#!/bin/sh\n");
         e.push_back({"QAV/copy", TarEntry::Hardlink, "../../secret"});
         return t.custom(e);
       }},
      {"device file", [&](UpdateApply& t) {
         auto e = bundle_entries("QAV", kStaged, "#!/bin/sh\n");
         e.push_back({"QAV/null", TarEntry::CharDevice});
         return t.custom(e);
       }},
      {"another platform's marker",
       [&](UpdateApply& t) { return t.custom(bundle_entries("QAV", kStaged, "#!/bin/sh\n", "macos-x64")); }},
      {"2 GiB sparse entry", [&](UpdateApply& t) {
         // GNU tar stores the holes as a sparse map: a small archive that unpacks to 2 GiB.
         const fs::path src = t.root->path() / "sparse";
         fs::create_directories(src / "QAV" / "bin");
         apl_write(src / "QAV" / "qav-bundle.json",
                   Json{{"name", "QAV"}, {"version", kStaged}, {"platform", "linux-x64"}}.dump());
         apl_write(src / "QAV" / "bin" / "qav", "#!/bin/sh\n", fs::perms::owner_all);
         {
           std::ofstream big(src / "QAV" / "big", std::ios::binary);
         }
         fs::resize_file(src / "QAV" / "big", uint64_t{2} << 30);
         const fs::path out = t.root->path() / "custom" / "QAV_99.0.0_linux-x64.tar.gz";
         fs::create_directories(out.parent_path());
         auto r = testsupport::run_process({"tar", "-C", src.string(), "-S", "-czf", out.string(), "QAV"}, {}, 60s);
         EXPECT_EQ(r.exit_code, 0) << r.err;
         EXPECT_LT(fs::file_size(out), 1u << 20);
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const auto before = apl_read(install() / "bin" / "qav");
    stage(c.archive(*this));
    auto got = apply();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("解包失败: ") || got.error() == "解包内容中未找到 QAV 安装目录")
        << got.error();
    EXPECT_EQ(apl_read(install() / "bin" / "qav"), before);
    EXPECT_EQ(marker_version(install()), "0.6.22");
    EXPECT_FALSE(fs::exists(escape));
    EXPECT_FALSE(fs::exists(root->path() / "outside" / "escaped"));
    // Nor is what was unpacked before the refusal left beside the install.
    EXPECT_FALSE(fs::exists(root->path() / "inst" / ".QAV.update"));
    EXPECT_TRUE(applies().empty());
  }
}

TEST(UpdateUnpack, LimitsAndSetIdBits) {
  qav_test::TempDir dir;
  const fs::path a = dir.path() / "a.tar.gz";
  std::vector<TarEntry> entries{{"QAV", TarEntry::Dir, "", 0755}, {"QAV/tool", TarEntry::File, "abc", 04755}};
  for (int i = 0; i < 5; ++i) entries.push_back({"QAV/f" + std::to_string(i), TarEntry::File, "0123456789"});
  write_tar_gz(a, entries);

  fs::create_directories(dir.path() / "ok");
  ASSERT_TRUE(update::unpack_archive(a, dir.path() / "ok"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "ok" / "QAV" / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  struct Case {
    update::UnpackLimits limits;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.max_bytes = 40}, "解包内容超过 40 字节"},
      {{.max_entries = 3}, "条目超过 3 个"},
      {{.max_time = std::chrono::milliseconds(-1)}, "解包超时"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path into = dir.path() / std::to_string(n++);
    fs::create_directories(into);
    auto r = update::unpack_archive(a, into, c.limits);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST_F(UpdateApply, DataDirectoryOnTmpfsWithTheInstallOnDisk) {
  struct statfs shm {}, disk {};
  if (::statfs("/dev/shm", &shm) != 0 || ::statfs(root->path().c_str(), &disk) != 0 ||
      shm.f_type != 0x01021994 /* TMPFS_MAGIC */ || disk.f_type == shm.f_type)
    GTEST_SKIP() << "needs /dev/shm on tmpfs and the temporary folder elsewhere";
  char tmpl[] = "/dev/shm/qav-apply-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path shm_dir(tmpl);
  {
    auto shm_ctx = state::Ctx::load_from(shm_dir / "data");
    std::swap(ctx, shm_ctx);
    const fs::path archive = release();
    // Staged in the tmpfs data directory.
    const fs::path up = shm_dir / "data" / "upgrade";
    fs::create_directories(up);
    fs::copy_file(archive, up / archive.filename());
    fs::copy_file(update::signature_path(archive), update::signature_path(up / archive.filename()));
    apl_write(up / "state.json",
              Json{{"file", archive.filename().string()}, {"state", "downloaded"}, {"version", kStaged}}.dump());
    auto done = apply();
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(marker_version(install()), kStaged);
    std::swap(ctx, shm_ctx);
  }
  std::error_code ec;
  fs::remove_all(shm_dir, ec);
}

TEST_F(UpdateApply, ReadOnlyParentFailsBeforeUnpacking) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  stage(release());
  fs::permissions(root->path() / "inst", fs::perms::owner_read | fs::perms::owner_exec);
  auto got = apply();
  fs::permissions(root->path() / "inst", fs::perms::owner_all);
  ASSERT_FALSE(got);
  EXPECT_FALSE(fs::exists(root->path() / "inst" / ".QAV.update"));
  EXPECT_EQ(marker_version(install()), "0.6.22");
}
