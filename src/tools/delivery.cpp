#include "tools/delivery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "ai/records.hpp"
#include "config/config.hpp"
#include "registry/params.hpp"
#include "sandbox/sandbox.hpp"
#include "security/hash.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "worker/bridge.hpp"

namespace tools {

namespace {

namespace fs = std::filesystem;
using util::json::Json;

std::string note_param(const Json& params) {
  const std::string* n = registry::params::text(params, "note");
  return n ? *n : std::string();
}

std::string errno_text(int e) { return std::system_category().message(e); }

// The path a tool may look at: unchanged without a workspace root, else folded into it (or the
// sandbox's refusal).
Result<fs::path> confined(state::Ctx& ctx, const std::string& path) {
  if (!sandbox::effective_root(ctx)) return fs::path(path);
  return sandbox::resolve_path(ctx, path);
}

// The metadata of what `path` leads to, links followed.
std::optional<struct stat> stat_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

Result<Json> send_file(state::Ctx& ctx, const Json& params) {
  const std::string* raw = registry::params::text(params, "path");
  if (!raw) return fail("Missing parameter: path");
  const std::string note = note_param(params);
  const std::string normalized = util::normalize_user_path(*raw);
  auto p = confined(ctx, normalized);
  if (!p) return fail(p.error());
  const auto st = stat_of(*p);
  if (!st) return fail("File not found: {}", *raw);
  if (S_ISDIR(st->st_mode)) return fail("`{}` is a directory; send_file only accepts a single file", p->string());
  if (!S_ISREG(st->st_mode)) return fail("`{}` is not a regular file; send_file only accepts a single file", p->string());

  std::error_code ec;
  fs::path shown = fs::canonical(*p, ec);
  if (ec) shown = *p;
  std::string name = p->filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) name = p->string();
  return Json{{"sent", true},
              {"path", util::clean_display_path(shown)},
              {"name", std::move(name)},
              {"bytes", static_cast<uint64_t>(st->st_size)},
              {"note", note}};
}

Result<Json> view_image(state::Ctx& ctx, const Json& params) {
  if (!ctx.config.lock()->tool_viewimage) return fail(std::string(kViewImageOff));
  const std::string* raw = registry::params::text(params, "path");
  if (!raw) return fail("Missing parameter: path");
  const std::string note = note_param(params);
  auto p = confined(ctx, *raw);
  if (!p) return fail(p.error());
  const auto st = stat_of(*p);
  if (!st) return fail("File not found: {}", *raw);
  if (S_ISDIR(st->st_mode)) return fail("`{}` is a directory; view_image requires a single image file", *raw);
  if (!S_ISREG(st->st_mode)) return fail("`{}` is not a regular file; view_image requires a single image file", *raw);

  // The extension of the file name: after its last dot, when that leaves something.
  std::string ext;
  const std::string fname = p->filename().string();
  if (auto dot = fname.rfind('.'); dot != std::string::npos && dot + 1 < fname.size()) {
    std::string_view e = std::string_view(fname).substr(dot + 1);
    if (util::is_valid_utf8(e)) ext = util::ascii_lower(e);
  }
  const std::string_view mime = image_mime(ext);
  if (mime.empty()) return fail("Unsupported image format `.{}`; supported: png/jpg/jpeg/webp/gif/bmp", ext);
  const auto size = static_cast<uint64_t>(st->st_size);
  if (size > kViewImageMaxBytes) return fail("Image too large ({} MB); limit is 20 MB", size / 1048576);

  int err = 0;
  auto bytes = util::read_file(*p, &err);
  if (!bytes) return fail("Failed to read: {}", errno_text(err));
  return Json{{"seen", true},
              {"path", *raw},
              {"mime", mime},
              {"bytes", size},
              {"note", note},
              {"data_url", fmt::format("data:{};base64,{}", mime, security::base64_encode(*bytes))}};
}

bool session_exists(state::Ctx& ctx, const std::string& id) { return ctx.sessions.lock()->get_mut(id) != nullptr; }

// Creates "diag_<local time with milliseconds>.mmd" (a suffix when two calls share the
// millisecond) and writes the source into it.
Result<fs::path> save_diagram(const fs::path& dir, std::string_view code) {
  using namespace std::chrono;
  const auto at = system_clock::now();
  auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  const std::string stem = fmt::format("diag_{}{:03}", util::format_local(at, "%Y%m%d_%H%M%S"), ms);
  for (int n = 0;; ++n) {
    const fs::path path = dir / (n == 0 ? stem + ".mmd" : fmt::format("{}_{}.mmd", stem, n));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && n < 10000) continue;
      return fail("Failed to save the diagram: {}", errno_text(errno));
    }
    size_t off = 0;
    int e = 0;
    while (off < code.size()) {
      const ssize_t w = ::write(fd, code.data() + off, code.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        e = errno;
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
      ::unlink(path.c_str());
      return fail("Failed to save the diagram: {}", errno_text(e));
    }
    return path;
  }
}

Result<Json> draw_diagram(state::Ctx& ctx, const Json& params, const std::optional<std::string>& session_id) {
  if (!ctx.config.lock()->tool_diagram) return fail(std::string(kDiagramOff));
  const std::string* raw = registry::params::text(params, "code");
  const std::string_view code = raw ? util::trim(*raw) : std::string_view();
  if (code.empty()) return fail("Missing parameter: code (mermaid diagram source)");
  if (code.size() > kDiagramMaxBytes) return fail("Diagram code too large (limit 200 KB)");
  const std::string* title_param = registry::params::text(params, "title");
  const std::string title = title_param ? *title_param : std::string();
  if (!session_id) return fail("draw_diagram requires a chat session to deliver the diagram to");
  // A diagram for a session that no longer exists would be shown nowhere and stored nowhere.
  if (!session_exists(ctx, *session_id)) return fail("会话不存在");

  auto path = save_diagram(ctx.image_dir(), code);
  if (!path) return fail(path.error());
  const std::string shown = path->string();
  worker::emit_ui(ctx, "chat-mermaid",
                  Json{{"session", *session_id}, {"code", code}, {"title", title}, {"path", shown}});

  ai::ChatMessage msg = ai::ChatMessage::assistant("");
  msg.diagram = Json{{"code", code}, {"path", shown}, {"title", title}};
  bool stored = false;
  {
    auto store = ctx.sessions.lock();
    if (auto* s = store->get_mut(*session_id)) {
      s->messages.push_back(std::move(msg));
      s->touch();
      stored = true;
    }
  }
  session::persist(ctx);
  if (!stored) return fail("会话不存在");
  return Json{{"delivered", true}, {"path", shown}, {"note", kDiagramNote}};
}

}  // namespace

std::string_view image_mime(std::string_view extension) {
  const std::string e = util::ascii_lower(extension);
  if (e == "png") return "image/png";
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "gif") return "image/gif";
  if (e == "bmp") return "image/bmp";
  if (e == "webp") return "image/webp";
  return {};
}

registry::BuiltinHandler send_file_handler() {
  return [](state::Ctx& ctx, const Json& params, const std::string&, const std::optional<std::string>&,
            std::stop_token) { return send_file(ctx, params); };
}

registry::BuiltinHandler view_image_handler() {
  return [](state::Ctx& ctx, const Json& params, const std::string&, const std::optional<std::string>&,
            std::stop_token) { return view_image(ctx, params); };
}

registry::BuiltinHandler draw_diagram_handler() {
  return [](state::Ctx& ctx, const Json& params, const std::string&, const std::optional<std::string>& session_id,
            std::stop_token) { return draw_diagram(ctx, params, session_id); };
}

void install_delivery_tools(state::Ctx& ctx) {
  ctx.backends.set_builtin("send_file", send_file_handler());
  ctx.backends.set_builtin("view_image", view_image_handler());
  ctx.backends.set_builtin("draw_diagram", draw_diagram_handler());
}

}  // namespace tools
