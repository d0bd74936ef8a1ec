#include "plugins/plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace plugins {

fs::path plugins_dir(const fs::path& data_dir) { return data_dir / "toolhomes" / "plugins"; }

std::expected<Plugin, std::string> read_manifest(std::string_view text) {
  auto r = util::json::read_text<Plugin>(util::json::Text::copy(text));
  if (!r) return std::unexpected(util::json::error_text(r.error()));
  return std::move(*r);
}

std::optional<std::string> read_small_file(const fs::path& path, size_t cap, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > cap) {
      if (why) *why = fmt::format("larger than {} MiB", cap >> 20);
    } else {
      // Read to the cap and one byte past it: a file that grew meanwhile is refused as well.
      std::string buf(static_cast<size_t>(st.st_size) + 1, '\0');
      size_t got = 0;
      for (;;) {
        if (got == buf.size()) buf.resize(cap + 1);
        const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n == 0) out = std::move(buf.erase(got));
          break;
        }
        got += static_cast<size_t>(n);
        if (got > cap) {
          if (why) *why = fmt::format("larger than {} MiB", cap >> 20);
          break;
        }
      }
    }
  }
  ::close(fd);
  return out;
}

ScanResult scan(const fs::path& dir) {
  ScanResult out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || kind_ec) continue;  // follows links
    const std::string folder = it->path().filename().string();
    if (!util::is_valid_utf8(folder)) continue;
    std::string why;
    auto text = read_small_file(it->path() / "plugin.json", kMaxManifestBytes, &why);
    if (!why.empty()) {
      out.errors.push_back(folder + ": plugin.json is " + why);
      continue;
    }
    if (!text || !util::is_valid_utf8(*text)) {
      out.errors.push_back(folder + ": plugin.json missing or unreadable");
      continue;
    }
    auto p = read_manifest(*text);
    if (!p) {
      out.errors.push_back(folder + ": " + p.error());
      continue;
    }
    p->id = folder;
    if (util::trim(p->name).empty()) p->name = folder;
    out.plugins.push_back(std::move(*p));
  }
  std::ranges::stable_sort(out.plugins, [](const Plugin& a, const Plugin& b) { return a.id < b.id; });
  return out;
}

namespace {

// Whether `path` is `base` or lies below it; both already free of links, "." and "..".
bool lies_within(const fs::path& path, const fs::path& base) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The text of a code file inside `folder`, or none; `refused` says why a path was not looked at.
std::optional<std::string> read_code_file(const fs::path& folder, const std::string& file, std::string* refused) {
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path given(file);
  const fs::path real = fs::weakly_canonical(given.is_absolute() ? given : base / given, ec);
  if (ec) return std::nullopt;
  // A manifest may name only its own files: anything else could copy keys or other private files
  // into the tool list, which other programs are shown.
  if (!lies_within(real, base)) {
    if (refused) *refused = "file `" + file + "` is outside the plug-in folder";
    return std::nullopt;
  }
  std::string why;
  auto text = read_small_file(real, kMaxCodeFileBytes, &why);
  if (!why.empty() && refused) *refused = "file `" + file + "` is " + why;
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> resolve_code(const fs::path& folder, const std::optional<std::string>& file,
                                        const std::optional<std::string>& code, std::string* refused) {
  if (file) {
    if (auto text = read_code_file(folder, *file, refused)) return text;
  }
  if (code && !util::trim(*code).empty()) return code;
  return std::nullopt;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // One "_" per character: skip the continuation bytes of a multi-byte one.
    ++i;
    if (c >= 0xC0)
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::string tool_id(std::string_view plugin_id, std::string_view name) {
  return "plugin::" + std::string(plugin_id) + "::" + sanitize(name);
}

std::string tool_name(std::string_view plugin_id, std::string_view name) {
  return "p_" + sanitize(plugin_id) + "_" + sanitize(name);
}

bool is_disabled(const std::vector<std::string>& disabled, std::string_view id) {
  return std::ranges::find(disabled, id) != disabled.end();
}

std::string prompt_fragment(const std::vector<Plugin>& list, const std::vector<std::string>& disabled) {
  std::string body;
  for (const auto& p : list) {
    if (is_disabled(disabled, p.id)) continue;
    for (const auto& prompt : p.prompts) {
      const std::string_view text = util::trim(prompt);
      if (!text.empty()) body += fmt::format("### Plugin `{}`\n{}\n", p.name, text);
    }
  }
  return body.empty() ? std::string() : "\n## Plugin instructions\n" + body;
}

Json job_listing(const PluginJob& job) { return Json{{"name", job.name}, {"schedule", job.schedule}}; }

Json listing(const Plugin& p, const std::vector<std::string>& disabled) {
  Json tools = Json::array();
  for (const auto& t : p.tools) tools.push_back(t.name);
  Json jobs = Json::array();
  for (const auto& j : p.jobs) jobs.push_back(job_listing(j));
  return Json{{"id", p.id},
              {"name", p.name},
              {"version", p.version},
              {"description", p.description},
              {"enabled", !is_disabled(disabled, p.id)},
              {"tools", std::move(tools)},
              {"prompts", p.prompts.size()},
              {"skills", p.skills.size()},
              {"memories", p.memories.size()},
              {"jobs", std::move(jobs)}};
}

}  // namespace plugins
