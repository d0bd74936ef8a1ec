#include "tools/file_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "registry/backends.hpp"
#include "registry/params.hpp"
#include "sandbox/sandbox.hpp"
#include "state/ctx.hpp"
#include "syntax/syntax.hpp"
#include "util/fs.hpp"
#include "util/ids.hpp"
#include "util/utf8.hpp"

namespace tools {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr size_t kNulProbeBytes = 8192;
constexpr uint64_t kDefaultLimit = 200;
constexpr uint64_t kMaxLimit = 2000;

// ---- file work ----------------------------------------------------------------------------------

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The whole content of a regular file of at most kMaxFileBytes. Opened without blocking, so a
// FIFO is refused instead of waiting for a writer.
Result<std::string> read_regular(const fs::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail("{}", os_error(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("{}", os_error(errno));
  if (S_ISDIR(st.st_mode)) return fail("{}", os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return fail("`{}` is not a regular file; use shell commands for devices, pipes and sockets",
                util::lossy_utf8(path.string()));
  }
  auto too_large = [&] {
    return fail("`{}` is larger than 20 MB; use shell commands (head, tail, grep, sed -n) for files this large",
                util::lossy_utf8(path.string()));
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return too_large();
  std::string data;
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > kMaxFileBytes) return too_large();  // grew while being read
      data.resize(std::min(data.size() * 2 + 4096, kMaxFileBytes + 1));
    }
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}", os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxFileBytes) return too_large();
  data.resize(got);
  return data;
}


// Writes straight into the file (created or truncated): for a folder where no temporary file
// may be created, though the file itself may be written.
Result<void> write_in_place(const fs::path& path, std::string_view data, mode_t mode) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail("{}", os_error(errno));
  if (!util::write_all(fd.get(), data)) return fail("{}", os_error(errno));
  if (::close(fd.release()) != 0) return fail("{}", os_error(errno));
  return {};
}

// Replaces the file's content through a temporary file in its folder and a rename. An existing
// file keeps its permission bits (and owner, where allowed); a link is followed, so the file it
// names is replaced and the link stays.
Result<void> replace_file(const fs::path& given, std::string_view data) {
  fs::path path = given;
  struct stat lst{};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::error_code ec;
    fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (!ec) path = target;
  }
  mode_t mode = util::default_file_mode();
  struct stat st{};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return fail("{}", os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) {
      return fail("`{}` is not a regular file", util::lossy_utf8(path.string()));
    }
    mode = st.st_mode & 07777;
  }
  fs::path tmp = path.parent_path() / fmt::format(".{}.qav-{}.tmp", path.filename().string(), util::uuid_simple());
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM) return write_in_place(path, data, mode);
    return fail("{}", os_error(err));
  }
  ScopedFd fd(raw);
  int err = 0;
  if (!util::write_all(fd.get(), data)) err = errno;
  if (err == 0 && exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    (void)::fchown(fd.get(), st.st_uid, st.st_gid);  // best effort: only a privileged process may
  }
  if (err == 0 && ::fchmod(fd.get(), mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail("{}", os_error(err));
  }
  return {};
}

// One lock per file among the tools of a context, so that a read-change-write of one call does
// not interleave with another's on the same file.
class PathLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) key = sandbox::fold(fs::absolute(path, ec));
    std::lock_guard g(mu_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    auto& slot = locks_[key.string()];
    auto m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
    return m;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// Holds the lock of one file for a scope.
class FileGuard {
 public:
  FileGuard(PathLocks& locks, const fs::path& path) : m_(locks.lock_for(path)), g_(*m_) {}

 private:
  std::shared_ptr<std::mutex> m_;
  std::lock_guard<std::mutex> g_;
};

// ---- text ---------------------------------------------------------------------------------------

size_t count_occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string replace_first(std::string_view text, std::string_view from, std::string_view to) {
  size_t hit = text.find(from);
  if (hit == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, hit));
  out.append(to);
  out.append(text.substr(hit + from.size()));
  return out;
}

size_t digits(size_t n) {
  size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

// ---- the tools ----------------------------------------------------------------------------------

// The sandboxed path, which read_file and edit also require to be UTF-8.
Result<fs::path> resolve(state::Ctx& ctx, const std::string& given, bool need_utf8) {
  auto path = sandbox::resolve_path(ctx, given);
  if (!path) return fail("{}", path.error());
  if (need_utf8 && !util::is_valid_utf8(path->string())) {
    return fail("工作区路径含非 UTF-8 字符：{}", util::lossy_utf8(path->string()));
  }
  return path;
}

Result<Json> read_file_tool(state::Ctx& ctx, const Json& params) {
  const std::string* given = registry::params::text(params, "path");
  if (!given) return fail("Missing parameter: path");
  auto path = resolve(ctx, *given, true);
  if (!path) return fail("{}", path.error());
  auto bytes = read_regular(*path);
  if (!bytes) return fail("Failed to read: {}", bytes.error());
  if (std::string_view(*bytes).substr(0, kNulProbeBytes).find('\0') != std::string_view::npos) {
    return fail(
        "`{}` looks like a binary file (NUL byte found); use view_image for pictures or shell commands for other "
        "binary data",
        path->string());
  }
  const auto lines = split_lines(util::lossy_utf8(*bytes));
  const uint64_t total = lines.size();
  uint64_t offset = registry::params::count(params, "offset").value_or(1);
  if (offset == 0) offset = 1;
  uint64_t limit = registry::params::count(params, "limit").value_or(kDefaultLimit);
  limit = std::clamp<uint64_t>(limit, 1, kMaxLimit);
  const uint64_t start = std::min(total, offset - 1);
  const uint64_t end = std::min(total, start + limit);
  const size_t width = digits(total);
  std::string content;
  for (uint64_t i = start; i < end; ++i) {
    content += fmt::format("{:>{}}→{}\n", i + 1, width, lines[i].text);
  }
  const bool truncated = start + limit < total;
  Json out = Json::object();
  out["content"] = std::move(content);
  out["next_offset"] = truncated ? Json(end + 1) : Json(nullptr);
  out["offset"] = start + 1;
  out["path"] = path->string();
  out["returned"] = end - start;
  out["total_lines"] = total;
  out["truncated"] = truncated;
  return out;
}

Result<Json> write_file_tool(state::Ctx& ctx, PathLocks& locks, const Json& params) {
  const std::string* given = registry::params::text(params, "path");
  if (!given) return fail("Missing parameter: path");
  const std::string* content = registry::params::text(params, "content");
  const std::string_view data = content ? std::string_view(*content) : std::string_view();
  auto path = resolve(ctx, *given, false);
  if (!path) return fail("{}", path.error());
  if (path->has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);  // a failure shows in the write below
  }
  FileGuard guard(locks, *path);
  if (auto w = replace_file(*path, data); !w) return fail("Failed to write: {}", w.error());
  Json out = Json::object();
  out["bytes"] = data.size();
  out["path"] = util::lossy_utf8(path->string());
  return out;
}

Result<Json> edit_lines(state::Ctx& ctx, const fs::path& path, uint64_t first, uint64_t last,
                        const std::string& replacement, const std::optional<std::string>& session_id,
                        std::stop_token stop, PathLocks& locks) {
  Json out = Json::object();
  {
    FileGuard guard(locks, path);
    auto bytes = read_regular(path);
    if (!bytes) return fail("Failed to read: {}", bytes.error());
    if (!util::is_valid_utf8(*bytes)) return fail("Failed to read: the file is not valid UTF-8 text");
    auto lines = split_lines(*bytes);
    const uint64_t total = lines.size();
    if (first < 1 || first > last || last > total) {
      return fail("invalid line range {}-{}; file has {} lines (1-based, from read_file output)", first, last, total);
    }
    // New lines take the file's usual line break; untouched lines keep their own.
    size_t crlf = 0;
    for (const auto& l : lines) crlf += l.eol == "\r\n";
    const std::string style = crlf * 2 > total ? "\r\n" : "\n";
    const bool ended_with_break = !lines.back().eol.empty();
    const std::string last_eol = ended_with_break ? lines.back().eol : "";

    auto fresh = split_lines(replacement);
    for (auto& l : fresh) l.eol = style;
    lines.erase(lines.begin() + static_cast<ptrdiff_t>(first - 1), lines.begin() + static_cast<ptrdiff_t>(last));
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(first - 1), fresh.begin(), fresh.end());
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      text += lines[i].text;
      if (i + 1 < lines.size()) {
        text += lines[i].eol.empty() ? style : lines[i].eol;
      } else if (ended_with_break) {
        text += lines[i].eol.empty() ? last_eol : lines[i].eol;
      }
    }
    if (auto w = replace_file(path, text); !w) return fail("Failed to write back: {}", w.error());
    out["mode"] = "line_range";
    out["path"] = path.string();
    out["replaced_lines"] = last - first + 1;
    out["total_lines"] = lines.size();
  }
  auto finding = syntax::check(ctx, path.string(), std::move(stop));
  return syntax::annotate(ctx, session_id, path.string(), finding, std::move(out));
}

Result<Json> edit_text(const fs::path& path, const std::string& old_given, const std::string& new_given,
                       bool every, PathLocks& locks) {
  if (old_given.empty()) return fail("old_string cannot be empty");
  FileGuard guard(locks, path);
  auto bytes = read_regular(path);
  if (!bytes) return fail("Failed to read: {}", bytes.error());
  if (!util::is_valid_utf8(*bytes)) return fail("Failed to read: the file is not valid UTF-8 text");
  const std::string& text = *bytes;
  std::string search = old_given;
  std::string replacement = new_given;
  size_t count = count_occurrences(text, search);
  if (count == 0) {
    // The model often writes line breaks other than the file's.
    const std::string lf = replace_all(old_given, "\r\n", "\n");
    if (lf != old_given && text.find(lf) != std::string::npos) {
      search = lf;
      replacement = replace_all(new_given, "\r\n", "\n");
      count = count_occurrences(text, search);
    } else if (text.find("\r\n") != std::string::npos && old_given.find('\n') != std::string::npos) {
      const std::string crlf = replace_all(lf, "\n", "\r\n");
      const size_t n = count_occurrences(text, crlf);
      if (n > 0) {
        search = crlf;
        replacement = replace_all(replace_all(new_given, "\r\n", "\n"), "\n", "\r\n");
        count = n;
      }
    }
  }
  if (count == 0) {
    std::string hint;
    // The lines hold their own text: `wanted` views it, so they live as long as it.
    const auto given_lines = split_lines(old_given);
    std::string_view wanted;
    for (const auto& l : given_lines) {
      if (!util::trim(l.text).empty()) {
        wanted = util::trim(l.text);
        break;
      }
    }
    if (!wanted.empty()) {
      const auto lines = split_lines(text);
      for (size_t i = 0; i < lines.size(); ++i) {
        if (util::trim(lines[i].text) == wanted) {
          hint = fmt::format(
              "; a line matching the first line exists near line {}; the difference may be in spaces/indentation or "
              "the following lines",
              i + 1);
          break;
        }
      }
    }
    return fail(
        "old_string not found; nothing replaced{}. Read the file first to get its current content, make old_string "
        "match the file exactly (including spaces and newlines), then retry or use a larger context snippet",
        hint);
  }
  if (count > 1 && !every) {
    return fail("old_string matched {} locations; provide more precise context or set replace_all=true", count);
  }
  const std::string changed = every ? replace_all(text, search, replacement) : replace_first(text, search, replacement);
  if (auto w = replace_file(path, changed); !w) return fail("Failed to write back: {}", w.error());
  Json out = Json::object();
  out["path"] = path.string();
  out["replaced"] = every ? count : 1;
  return out;
}

Result<Json> edit_tool(state::Ctx& ctx, PathLocks& locks, const Json& params,
                       const std::optional<std::string>& session_id, std::stop_token stop) {
  const std::string* given = registry::params::text(params, "path");
  if (!given) return fail("缺少参数 path");
  auto path = resolve(ctx, *given, true);
  if (!path) return fail("{}", path.error());
  const std::string* new_text = registry::params::text(params, "new_string");
  const std::string replacement = new_text ? *new_text : std::string();
  auto first = registry::params::count(params, "start_line");
  auto last = registry::params::count(params, "end_line");
  if (first && last) return edit_lines(ctx, *path, *first, *last, replacement, session_id, std::move(stop), locks);
  const std::string* old_text = registry::params::text(params, "old_string");
  if (!old_text) return fail("Missing parameter: old_string (or start_line+end_line)");
  return edit_text(*path, *old_text, replacement, registry::params::flag(params, "replace_all"), locks);
}

}  // namespace

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({std::string(text.substr(pos)), ""});
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
      lines.push_back({std::string(line), "\r\n"});
    } else {
      lines.push_back({std::string(line), "\n"});
    }
    pos = nl + 1;
  }
  return lines;
}

void install_file_tools(state::Ctx& ctx) {
  auto locks = std::make_shared<PathLocks>();
  ctx.backends.set_builtin("read_file", [](state::Ctx& c, const Json& params, const std::string&,
                                           const std::optional<std::string>&, std::stop_token) {
    return read_file_tool(c, params);
  });
  ctx.backends.set_builtin("write_file", [locks](state::Ctx& c, const Json& params, const std::string&,
                                                 const std::optional<std::string>&, std::stop_token) {
    return write_file_tool(c, *locks, params);
  });
  ctx.backends.set_builtin("edit", [locks](state::Ctx& c, const Json& params, const std::string&,
                                           const std::optional<std::string>& session_id, std::stop_token stop) {
    return edit_tool(c, *locks, params, session_id, std::move(stop));
  });
}

}  // namespace tools
