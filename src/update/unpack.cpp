#include "update/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "util/dynlib.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

// The part of libarchive used here, looked up when the first archive is unpacked.
struct ArchiveApi {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_support_filter_gzip) support_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) support_tar = nullptr;
  decltype(&::archive_read_open_filename) open_filename = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_read_data_block) data_block = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_write_disk_new) disk_new = nullptr;
  decltype(&::archive_write_disk_set_options) disk_options = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
  decltype(&::archive_write_data_block) write_block = nullptr;
  decltype(&::archive_write_finish_entry) finish_entry = nullptr;
  decltype(&::archive_write_close) write_close = nullptr;
  decltype(&::archive_write_free) write_free = nullptr;
  decltype(&::archive_entry_pathname) pathname = nullptr;
  decltype(&::archive_entry_set_pathname) set_pathname = nullptr;
  decltype(&::archive_entry_filetype) filetype = nullptr;
  decltype(&::archive_entry_size) size = nullptr;
  decltype(&::archive_entry_symlink) symlink = nullptr;
  decltype(&::archive_entry_hardlink) hardlink = nullptr;
  decltype(&::archive_entry_set_hardlink) set_hardlink = nullptr;
  decltype(&::archive_entry_perm) perm = nullptr;
  decltype(&::archive_entry_set_perm) set_perm = nullptr;
};

Result<const ArchiveApi*> archive_api() {
  static const Result<ArchiveApi> loaded = []() -> Result<ArchiveApi> {
    auto lib = util::open_library("libarchive.so.13");
    if (!lib) return fail(lib.error());
    ArchiveApi a;
    void* l = *lib;
    const bool ok =
        util::bind_symbol(l, a.read_new, "archive_read_new") &&
        util::bind_symbol(l, a.support_gzip, "archive_read_support_filter_gzip") &&
        util::bind_symbol(l, a.support_tar, "archive_read_support_format_tar") &&
        util::bind_symbol(l, a.open_filename, "archive_read_open_filename") &&
        util::bind_symbol(l, a.next_header, "archive_read_next_header") &&
        util::bind_symbol(l, a.data_block, "archive_read_data_block") &&
        util::bind_symbol(l, a.read_free, "archive_read_free") &&
        util::bind_symbol(l, a.error_string, "archive_error_string") &&
        util::bind_symbol(l, a.disk_new, "archive_write_disk_new") &&
        util::bind_symbol(l, a.disk_options, "archive_write_disk_set_options") &&
        util::bind_symbol(l, a.write_header, "archive_write_header") &&
        util::bind_symbol(l, a.write_block, "archive_write_data_block") &&
        util::bind_symbol(l, a.finish_entry, "archive_write_finish_entry") &&
        util::bind_symbol(l, a.write_close, "archive_write_close") &&
        util::bind_symbol(l, a.write_free, "archive_write_free") &&
        util::bind_symbol(l, a.pathname, "archive_entry_pathname") &&
        util::bind_symbol(l, a.set_pathname, "archive_entry_set_pathname") &&
        util::bind_symbol(l, a.filetype, "archive_entry_filetype") &&
        util::bind_symbol(l, a.size, "archive_entry_size") &&
        util::bind_symbol(l, a.symlink, "archive_entry_symlink") &&
        util::bind_symbol(l, a.hardlink, "archive_entry_hardlink") &&
        util::bind_symbol(l, a.set_hardlink, "archive_entry_set_hardlink") &&
        util::bind_symbol(l, a.perm, "archive_entry_perm") && util::bind_symbol(l, a.set_perm, "archive_entry_set_perm");
    if (!ok) return fail("libarchive.so.13 lacks a function this program uses");
    return a;
  }();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

struct Reader {
  const ArchiveApi& api;
  archive* a;
  ~Reader() { api.read_free(a); }
};
struct Writer {
  const ArchiveApi& api;
  archive* a;
  ~Writer() { api.write_free(a); }
};

std::string error_of(const ArchiveApi& api, archive* a) {
  const char* e = api.error_string(a);
  return e && *e ? std::string(e) : std::string("unknown error");
}

// A relative path without "..", "." only as a whole part: where it may land inside the folder.
bool inside_path(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  for (const auto& part : fs::path(p))
    if (part == "..") return false;
  return true;
}

// A symbolic link at `link` (relative to the folder) pointing at `target`: does it stay inside?
bool link_stays_inside(std::string_view link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  fs::path where = fs::path(link).parent_path() / fs::path(target);
  for (const auto& part : where) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

}  // namespace

Result<void> unpack_archive(const fs::path& archive_path, const fs::path& into, const UnpackLimits& limits) {
  auto loaded = archive_api();
  if (!loaded) return fail(loaded.error());
  const ArchiveApi& api = **loaded;
  const auto deadline = std::chrono::steady_clock::now() + limits.max_time;

  std::error_code ec;
  // Entries are written by absolute path: the folder's own path must hold no link, or the check
  // against writing through links would refuse every entry.
  const fs::path root = fs::canonical(into, ec);
  if (ec) return fail("{}", ec.message());

  Reader in{api, api.read_new()};
  Writer out{api, api.disk_new()};
  if (!in.a || !out.a) return fail("out of memory");
  api.support_gzip(in.a);
  api.support_tar(in.a);
  // Without ARCHIVE_EXTRACT_PERM the process's umask applies and no set-id bit is restored.
  api.disk_options(out.a, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (api.open_filename(in.a, archive_path.c_str(), 65536) != ARCHIVE_OK) return fail(error_of(api, in.a));

  uint64_t entries = 0;
  uint64_t bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = api.next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(error_of(api, in.a));
    if (++entries > limits.max_entries) return fail("条目超过 {} 个", limits.max_entries);
    if (std::chrono::steady_clock::now() > deadline) return fail("解包超时");

    const char* name_c = api.pathname(entry);
    const std::string name = name_c ? name_c : "";
    if (!inside_path(name)) return fail("包内路径不安全: {}", name);
    const auto type = api.filetype(entry);
    const char* hard = api.hardlink(entry);
    if (hard) {
      if (!inside_path(hard)) return fail("链接指向包外: {}", name);
      api.set_hardlink(entry, (root / hard).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = api.symlink(entry);
      if (!target || !link_stays_inside(name, target)) return fail("链接指向包外: {}", name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("包内含特殊文件: {}", name);
    }
    const int64_t size = api.size(entry);
    if (size > 0) {
      bytes += static_cast<uint64_t>(size);
      if (bytes > limits.max_bytes) return fail("解包内容超过 {} 字节", limits.max_bytes);
    }
    api.set_perm(entry, api.perm(entry) & 0777);
    api.set_pathname(entry, (root / name).c_str());

    if (api.write_header(out.a, entry) < ARCHIVE_WARN) return fail(error_of(api, out.a));
    if (type == AE_IFREG && !hard) {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = api.data_block(in.a, &buf, &len, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return fail(error_of(api, in.a));
        // A block past the declared size would escape the byte count.
        if (offset < 0 || static_cast<uint64_t>(offset) + len > static_cast<uint64_t>(size < 0 ? 0 : size))
          return fail("包内条目大小不符: {}", name);
        if (api.write_block(out.a, buf, len, offset) < ARCHIVE_WARN) return fail(error_of(api, out.a));
        if (std::chrono::steady_clock::now() > deadline) return fail("解包超时");
      }
    }
    if (api.finish_entry(out.a) < ARCHIVE_WARN) return fail(error_of(api, out.a));
  }
  if (api.write_close(out.a) < ARCHIVE_WARN) return fail(error_of(api, out.a));
  return {};
}

}  // namespace update
