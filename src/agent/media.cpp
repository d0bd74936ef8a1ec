#include "agent/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "worker/bridge.hpp"

namespace agent {

namespace fs = std::filesystem;
using Json = util::json::Json;

namespace {

// Closes a file descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The text after the last '.', lower-cased; the whole text when it has none.
std::string last_extension(std::string_view path) {
  auto dot = path.rfind('.');
  return util::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

// "%Y%m%d_%H%M%S" and the milliseconds as three digits, local time.
std::string file_time() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{}{:03}", util::format_local(now, "%Y%m%d_%H%M%S"), ms < 0 ? ms + 1000 : ms);
}

// The image type the first bytes show, or none.
std::optional<std::string> sniff_image(std::string_view bytes) {
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("BM") && bytes.size() >= 14) return "image/bmp";
  if (starts("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return "image/webp";
  std::string_view text = bytes.substr(0, 4096);
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  text = util::trim_start(text);
  if (text.starts_with("<svg") || (text.starts_with("<?xml") && text.find("<svg") != std::string_view::npos))
    return "image/svg+xml";
  return std::nullopt;
}

// Whether `p` lies inside `root` (both already resolved).
bool inside(const fs::path& root, const fs::path& p) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The data URL of an image file a tool result names, or the error for "image_error".
Result<std::string> image_file_data_url(state::Ctx& ctx, std::string_view given) {
  const auto root = sandbox::effective_root(ctx);
  fs::path path{std::string(given)};
  if (path.is_relative()) {
    if (!root) return fail(std::string(kImageOutside));
    path = *root / path;
  }
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return fail(std::string(kImageUnreadable));
  std::vector<fs::path> roots;
  if (auto images = fs::weakly_canonical(ctx.image_dir(), ec); !ec) roots.push_back(images);
  if (root) {
    if (auto r = fs::weakly_canonical(*root, ec); !ec) roots.push_back(r);
  }
  bool allowed = false;
  for (const auto& r : roots) allowed = allowed || inside(r, real);
  if (!allowed) return fail(std::string(kImageOutside));

  Fd f{::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(std::string(kImageMissing));
    if (errno == ELOOP) return fail(std::string(kImageNotFile));
    return fail(std::string(kImageUnreadable));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(std::string(kImageUnreadable));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kImageNotFile));
  if (static_cast<uint64_t>(st.st_size) > kMaxToolImageBytes) return fail(std::string(kImageTooLarge));
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(f.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(kImageUnreadable));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  auto sniffed = sniff_image(bytes);
  if (!sniffed) return fail(std::string(kImageNotImage));
  std::string mime = image_mime_for(given);
  if (mime == "application/octet-stream") mime = *sniffed;
  return fmt::format("data:{};base64,{}", mime, security::base64_encode(bytes));
}

std::string join_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

std::string image_mime_for(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = util::ascii_lower(path.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

std::string media_extension(std::string_view mime) {
  auto slash = mime.rfind('/');
  std::string sub(slash == std::string_view::npos ? mime : mime.substr(slash + 1));
  if (sub == "jpeg") return "jpg";
  if (sub == "svg+xml") return "svg";
  if (sub == "quicktime") return "mov";
  if (sub == "x-matroska") return "mkv";
  return sub;
}

Result<fs::path> write_new_file(const fs::path& dir, std::string_view stem, std::string_view ext,
                                std::string_view bytes) {
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? fmt::format("{}.{}", stem, ext) : fmt::format("{}_{}.{}", stem, n, ext);
    const fs::path path = dir / name;
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (f.fd < 0) {
      if (errno == EEXIST) continue;
      return fail("{}: {}", path.string(), std::strerror(errno));
    }
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(f.fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int err = errno;
        std::error_code ec;
        fs::remove(path, ec);
        return fail("{}: {}", path.string(), std::strerror(err));
      }
      done += static_cast<size_t>(w);
    }
    return path;
  }
  return fail("{}: no free file name", (dir / stem).string());
}

void extract_tool_image(state::Ctx& ctx, std::string_view session_id, Json& result) {
  if (!result.is_object()) return;
  auto it = result.find("image");
  if (it == result.end() || !it->is_string()) return;
  const std::string image = it->get<std::string>();
  std::string data_url;
  std::string path;
  if (image.starts_with("data:")) {
    data_url = image;
  } else if (image.starts_with("b64:")) {
    data_url = "data:image/png;base64," + image.substr(4);
  } else {
    auto read = image_file_data_url(ctx, image);
    if (!read) {
      result["image_error"] = read.error();
      return;
    }
    data_url = std::move(*read);
    path = image;
  }
  worker::emit_ui(ctx, "chat-image", Json{{"data_url", std::move(data_url)}, {"path", path}, {"session", session_id}});
  result["image"] = kImageDelivered;
}

void emit_preview_card(state::Ctx& ctx, std::string_view session_id, std::string_view path) {
  const std::string ext = last_extension(path);
  std::string kind;
  if (ext == "md" || ext == "markdown") kind = "md";
  else if (ext == "htm" || ext == "html") kind = "html";
  else if (ext == "svg") kind = "svg";
  else return;
  worker::emit_ui(ctx, "file-preview", Json{{"kind", kind}, {"path", path}, {"session", session_id}});
}

std::string deliver_generated_media(state::Ctx& ctx, std::string_view session_id, std::span<const ai::Piece> items) {
  const fs::path dir = ctx.image_dir();
  std::vector<std::string> saved;
  for (const auto& [kind, text] : items) {
    constexpr std::string_view kMarker = ";base64,";
    if (!text.starts_with("data:")) continue;
    const auto at = text.find(kMarker);
    if (at == std::string::npos) continue;
    const std::string mime = text.substr(5, at - 5);
    auto bytes = security::base64_decode(std::string_view(text).substr(at + kMarker.size()));
    if (!bytes) continue;
    const bool video = kind == ai::TokenKind::Video;
    auto path = write_new_file(dir, fmt::format("{}_{}", video ? "vid" : "gen", file_time()), media_extension(mime), *bytes);
    if (!path) continue;
    const std::string shown = path->string();
    if (video) {
      worker::emit_ui(ctx, "chat-video", Json{{"mime", mime}, {"path", shown}, {"session", session_id}});
    } else {
      worker::emit_ui(ctx, "chat-image", Json{{"data_url", text}, {"path", shown}, {"session", session_id}});
    }
    saved.push_back(shown);
  }
  if (saved.empty()) return {};
  return fmt::format("\n\n[{} media file(s) delivered to the user and saved to: {}]", saved.size(), join_paths(saved));
}

std::string deliver_svg_blocks(state::Ctx& ctx, std::string_view session_id, std::string_view reply) {
  std::vector<std::string> saved;
  fs::path dir;
  size_t from = 0;
  while (true) {
    const size_t open = reply.find("<svg", from);
    if (open == std::string_view::npos) break;
    const size_t close = reply.find("</svg>", open);
    if (close == std::string_view::npos) break;
    const size_t end = close + 6;
    const std::string_view block = reply.substr(open, end - open);
    from = end;
    if (dir.empty()) dir = ctx.image_dir();
    auto path = write_new_file(dir, "diagram_" + file_time(), "svg", block);
    if (!path) continue;
    worker::emit_ui(ctx, "chat-image",
                    Json{{"data_url", "data:image/svg+xml;base64," + security::base64_encode(block)},
                         {"path", path->string()},
                         {"session", session_id}});
    saved.push_back(path->string());
  }
  if (saved.empty()) return {};
  return fmt::format("\n\n[{} SVG diagram(s) rendered in chat and saved to: {}]", saved.size(), join_paths(saved));
}

}  // namespace agent
