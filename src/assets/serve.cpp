#include "assets/serve.hpp"

#include "assets/table.hpp"
#include "util/utf8.hpp"

namespace assets {

namespace serve_parts {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace serve_parts

std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = serve_parts::lower(k[i]) == serve_parts::lower(name[i]);
    if (same) return v;
  }
  return {};
}

std::string percent_decode(std::string_view s) {
  using serve_parts::hex;
  std::string raw;
  raw.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(s[i]);
    }
  }
  return util::lossy_utf8(raw);
}

Response serve(const Table& table, std::string_view path) {
  std::string p = percent_decode(path);
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";
  const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"};
  Response r;
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Content-Security-Policy", std::string(kPagePolicy));
  for (const auto& c : candidates) {
    const Entry* e = table.find(c);
    if (!e) continue;
    auto body = brotli_decode(e->blob);
    if (!body) continue;  // a damaged file counts as absent
    r.type = std::string(e->type);
    r.body = std::move(*body);
    return r;
  }
  r.status = 404;
  r.type = "text/plain";
  return r;
}

}  // namespace assets
