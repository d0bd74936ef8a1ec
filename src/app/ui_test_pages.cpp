#include "app/ui_test_pages.hpp"

#include <fstream>
#include <sstream>

#include "net/url.hpp"

namespace app::ui_pages {

FileLookup folder(std::filesystem::path dir) {
  return [dir = std::move(dir)](std::string_view key) -> std::optional<std::string> {
    if (key.empty() || key.front() != '/') return std::nullopt;
    std::filesystem::path rel(std::string(key.substr(1)));
    for (const auto& part : rel)
      if (part == "..") return std::nullopt;
    std::error_code ec;
    auto full = dir / rel;
    if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
    std::ifstream in(full, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
  };
}

std::optional<Page> serve(const FileLookup& files, std::string_view request_path) {
  std::string path = net::percent_decode(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string tries[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : tries) {
    if (auto body = files(key)) {
      std::string mime = content_type(key, *body);
      return Page{std::move(mime), std::move(*body)};
    }
  }
  return std::nullopt;
}

std::string content_type(std::string_view key, std::string_view body) {
  auto starts = [&](std::string_view magic) { return body.substr(0, magic.size()) == magic; };
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  if (starts(std::string_view("\x00\x01\x00\x00", 4)) || starts("OTTO")) return "font/ttf";
  if (starts("\x89PNG")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF8")) return "image/gif";
  if (starts("RIFF") && body.substr(8, 4) == "WEBP") return "image/webp";
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  if (ext == "mp4") return "video/mp4";
  if (ext == "webm") return "video/webm";
  if (ext == "pdf") return "application/pdf";
  return "application/octet-stream";
}

}  // namespace app::ui_pages
