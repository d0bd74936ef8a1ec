#pragma once
// Three helpers of the window that reach outside without touching any store: whether a TCP port
// could be listened on, a web page reduced to its title and text, and an uploaded document
// turned into text. Each call is independent; any thread. All of them block (a bind, a fetch
// of up to 30 s, a parse on the blocking pool) and belong on a task of their own.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace commands {

// Binds a listening TCP socket on host:port (address reuse on) and closes it at once; it never
// connects. A host name is resolved and each address tried until one binds. Answers {"addr",
// "available": true}, or {"addr", "available": false, "reason": "端口已被占用"} when the port is
// taken; other failures are "检测 {addr} 失败: {system text}".
Result<util::json::Json> check_port(std::string_view host, uint16_t port);

// The largest page body read; a longer one fails with "读取网页失败: ...".
inline constexpr size_t kMaxPageBytes = size_t{8} << 20;
// The User-Agent of page fetches.
inline constexpr std::string_view kPageUserAgent = "Mozilla/5.0 (compatible; QAV/1.0; +https://github.com/qav-app/qav)";

// GETs an http(s) page (30 s in all, at most 10 redirects, http and https only), decodes it by
// the charset its Content-Type names (UTF-8 otherwise) and answers {"text", "title"}.
Result<util::json::Json> fetch_webpage(std::string_view url, std::stop_token stop = {});

// Bytes in the named charset as UTF-8; an unknown or absent charset reads as UTF-8. Invalid
// sequences become U+FFFD.
std::string decode_charset(std::string_view bytes, std::string_view charset);

// The charset parameter of a Content-Type value ("" when none).
std::string content_type_charset(std::string_view content_type);

// The text of an uploaded document, extracted on the blocking pool: {"text"} or the
// extraction's own message.
Result<util::json::Json> extract_file(std::string_view filename, std::string_view data);

}  // namespace commands
