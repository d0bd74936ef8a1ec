#pragma once
// How the app's own scheme ("qav://app/...") answers, free of any toolkit, so that the window's
// scheme handler and an HTTP server (the UI test mode) answer the same way:
//
//   assets::Response r = assets::serve(assets::Table::embedded(), path);
//
// `path` is the request's path after the host, without query or fragment ("/", "/settings",
// "/assets/index-X.js", still percent-encoded). The order:
//   1. percent-decode (UTF-8; invalid sequences become U+FFFD) and drop one leading "/";
//      empty means "index.html";
//   2. the first present of "/"+p, "/"+p+".html", "/"+p+"/index.html", "/index.html";
//   3. none of them (a table without a page): status 404, empty body.
// Every answer carries Content-Type, "X-Content-Type-Options: nosniff" and the page policy
// below as Content-Security-Policy. Paths are table keys only, never file names, so no form of
// "../" can reach anything but the table.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace assets {

class Table;

struct Response {
  int status = 200;
  std::string type;  // Content-Type
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;

  // The first header of that name (ASCII case-insensitive), or "".
  std::string_view header(std::string_view name) const;
};

inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: qav-asset:; media-src qav-asset:; font-src 'self' data:; "
    "connect-src 'self' qav-asset:; frame-src qav-asset:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

Response serve(const Table& table, std::string_view path);

// Percent-decodes `s` as UTF-8; invalid sequences become U+FFFD.
std::string percent_decode(std::string_view s);

}  // namespace assets
