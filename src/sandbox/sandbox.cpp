#include "sandbox/sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "config/config.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"

namespace sandbox {

namespace {

// As many links as the kernel follows in one lookup before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

struct Parts {
  bool absolute = false;
  std::vector<std::string> names;
};

Parts split_folded(const fs::path& p) {
  Parts out;
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s == "/") {
      out.absolute = true;
      out.names.clear();
    } else if (s.empty() || s == ".") {
      continue;
    } else if (s == "..") {
      if (!out.names.empty()) out.names.pop_back();
    } else {
      out.names.push_back(s);
    }
  }
  return out;
}

fs::path join(const Parts& parts) {
  fs::path out = parts.absolute ? fs::path("/") : fs::path();
  for (const auto& n : parts.names) out /= n;
  return out;
}

bool within(const Parts& path, const Parts& root) {
  if (path.absolute != root.absolute || path.names.size() < root.names.size()) return false;
  return std::equal(root.names.begin(), root.names.end(), path.names.begin());
}

bool blank(std::string_view s) { return util::trim(s).empty(); }

// Where an absolute, folded path really leads: its existing part with every symbolic link
// followed (a link whose target is missing too), the rest as written. None when the links loop.
std::optional<Parts> real_location(const fs::path& absolute) {
  std::deque<std::string> todo;
  for (auto& n : split_folded(absolute).names) todo.push_back(std::move(n));
  Parts cur{.absolute = true, .names = {}};
  int links = 0;
  bool missing = false;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!cur.names.empty()) cur.names.pop_back();
      continue;
    }
    cur.names.push_back(name);
    if (missing) continue;
    const std::string here = join(cur).string();
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      missing = true;  // nothing below exists: the rest is taken as written
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return std::nullopt;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    cur.names.pop_back();
    const fs::path t(target);
    if (t.is_absolute()) cur.names.clear();
    std::vector<std::string> names;
    for (const auto& c : t) {
      const std::string s = c.string();
      if (s != "/") names.push_back(s);
    }
    todo.insert(todo.begin(), names.begin(), names.end());
  }
  return cur;
}

fs::path make_absolute(const fs::path& p) {
  if (p.is_absolute()) return p;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path("/") / p : cwd / p;
}

std::unexpected<std::string> refusal(std::string_view path, const fs::path& root) {
  return fail("路径 `{}` 越出工作区沙箱 `{}`；文件操作只允许在工作区内进行", path, root.string());
}

std::string as_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

}  // namespace

fs::path fold(const fs::path& p) { return join(split_folded(p)); }

std::optional<fs::path> effective_root(const std::optional<fs::path>& override_root,
                                       const std::optional<std::string>& configured_root) {
  if (override_root && !blank(override_root->native())) return override_root;
  if (configured_root && !blank(*configured_root)) return fs::path(*configured_root);
  return std::nullopt;
}

Result<fs::path> resolve_path(const std::optional<fs::path>& root, std::string_view path) {
  if (!root) return fs::path(path);
  const fs::path given(path);
  const fs::path candidate = given.is_absolute() ? given : *root / given;
  const Parts folded = split_folded(candidate);
  if (!within(folded, split_folded(*root))) return refusal(path, *root);
  auto real_path = real_location(make_absolute(join(folded)));
  auto real_root = real_location(make_absolute(fold(*root)));
  if (!real_path || !real_root || !within(*real_path, *real_root)) return refusal(path, *root);
  return join(folded);
}

Result<std::optional<std::string>> resolve_cwd(const std::optional<fs::path>& root,
                                               const std::optional<std::string>& dir) {
  if (dir && !blank(*dir)) {
    auto p = resolve_path(root, *dir);
    if (!p) return fail(p.error());
    return std::optional<std::string>(as_text(*p));
  }
  if (root) return std::optional<std::string>(as_text(*root));
  return std::optional<std::string>();
}

std::optional<fs::path> effective_root(state::Ctx& ctx) {
  // The two locks are taken one after the other, never together.
  auto own = ctx.workspace_override.get();
  if (own && !blank(own->native())) return own;
  auto configured = ctx.config.with([](const config::Config& c) { return c.workspace_root; });
  return effective_root(std::nullopt, configured);
}

Result<fs::path> resolve_path(state::Ctx& ctx, std::string_view path) {
  return resolve_path(effective_root(ctx), path);
}

Result<std::optional<std::string>> resolve_cwd(state::Ctx& ctx, const std::optional<std::string>& dir) {
  return resolve_cwd(effective_root(ctx), dir);
}

}  // namespace sandbox
