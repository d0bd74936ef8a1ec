#include "assets/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "assets/table.hpp"
#include "net/url.hpp"

namespace assets {

namespace local_files_parts {

namespace fs = std::filesystem;

bool under(const fs::path& real, const fs::path& root) {
  auto r = root.begin(), p = real.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == real.end() || *p != *r) return false;
  }
  return true;
}

std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return real;
}

struct Range {
  uint64_t first = 0, last = 0;  // inclusive
};

bool number(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n". nullopt: no usable range (the whole file answers);
// a range with first > last: unsatisfiable.
std::optional<Range> parse_range(std::string_view h, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!h.starts_with(kUnit)) return std::nullopt;
  h.remove_prefix(kUnit.size());
  if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole file
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!number(b, y)) return std::nullopt;
    if (y == 0 || size == 0) return Range{1, 0};
    return Range{size - std::min(y, size), size - 1};
  }
  if (!number(a, x)) return std::nullopt;
  if (b.empty()) y = size ? size - 1 : 0;
  else if (!number(b, y) || y < x) return std::nullopt;
  if (x >= size) return Range{1, 0};
  return Range{x, std::min(y, size - 1)};
}

Response status(int code) {
  Response r;
  r.status = code;
  r.type = "text/plain";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

bool read_at(int fd, uint64_t at, size_t n, std::string& out) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace local_files_parts

std::string file_url(std::string_view path) {
  // Appended piece by piece: GCC 12 misreads `std::string(scheme) + "..."` as an overflow.
  std::string out(kAssetScheme);
  out.append("://localhost/").append(net::percent_encode(path));
  return out;
}

LocalFiles::LocalFiles(std::function<std::vector<std::filesystem::path>()> roots) : roots_(std::move(roots)) {}

void LocalFiles::announce(const std::filesystem::path& file) {
  auto real = local_files_parts::real_path(file);
  if (!real) return;
  std::lock_guard g(mu_);
  announced_.insert(std::move(*real));
}

void LocalFiles::note_event(std::string_view name, const nlohmann::json& payload) {
  if (name != "chat-image" && name != "chat-video" && name != "file-preview") return;
  if (!payload.is_object()) return;
  auto it = payload.find("path");
  if (it == payload.end() || !it->is_string()) return;
  const auto& p = it->get_ref<const std::string&>();
  if (!p.empty()) announce(p);
}

bool LocalFiles::allowed(const std::filesystem::path& real) const {
  using namespace local_files_parts;
  {
    std::lock_guard g(mu_);
    if (announced_.contains(real)) return true;
  }
  if (!roots_) return false;
  for (const auto& root : roots_()) {
    if (root.empty()) continue;
    auto r = real_path(root);
    if (r && under(real, *r)) return true;
  }
  return false;
}

Response LocalFiles::serve(std::string_view path, std::string_view range) const {
  using namespace local_files_parts;
  std::string p = percent_decode(path);
  // "/%2Fhome%2Fa" decodes to "//home/a"; "/home/a" stays as it is.
  if (p.starts_with("//")) p.erase(0, 1);
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) return status(403);
  // ".." folds as in any address; links are then resolved.
  const std::filesystem::path asked = std::filesystem::path(p).lexically_normal();
  auto real = real_path(asked);
  if (!real) {
    // A missing file under a root is "not found"; anywhere else the answer does not tell.
    auto parent = real_path(asked.parent_path());
    return status(parent && allowed(*parent) ? 404 : 403);
  }
  if (!allowed(*real)) return status(403);
  int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status(404);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return status(404);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Response r;
  std::string head;
  (void)read_at(fd, 0, static_cast<size_t>(std::min<uint64_t>(size, 16)), head);
  r.type = std::string(content_type(real->string(), head));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Access-Control-Allow-Origin", "qav://app");
  r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
  if (r.type == "text/html" || r.type == "image/svg+xml")
    r.headers.emplace_back("Content-Security-Policy", std::string(kPreviewPolicy));
  auto want = range.empty() ? std::nullopt : parse_range(range, size);
  bool ok = true;
  if (want && want->first > want->last) {
    ::close(fd);
    Response bad = status(416);
    bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return bad;
  }
  if (want) {
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(want->first) + "-" + std::to_string(want->last) +
                                                "/" + std::to_string(size));
    ok = read_at(fd, want->first, static_cast<size_t>(want->last - want->first + 1), r.body);
  } else {
    ok = read_at(fd, 0, static_cast<size_t>(size), r.body);
  }
  ::close(fd);
  if (!ok) return status(404);
  return r;
}

}  // namespace assets
