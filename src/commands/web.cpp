#include "commands/web.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

#include "config/config.hpp"
#include "extract/extract.hpp"
#include "net/http_client.hpp"
#include "net/status.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace commands {

using util::json::Json;

namespace {

// One bind attempt on one resolved address: 0, or the errno of the failure.
int try_listen(const addrinfo& ai) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return errno;
  const int one = 1;
  int err = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 || ::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0 ||
      ::listen(fd, 1) != 0)
    err = errno;
  ::close(fd);
  return err;
}

// Host text as a resolver takes it: trimmed, without the brackets of an IPv6 literal.
std::string bare_host(std::string_view host) {
  std::string_view h = util::trim(host);
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  return std::string(h);
}

}  // namespace

Result<Json> check_port(std::string_view host, uint16_t port) {
  const std::string addr = config::join_host_port(host, port);
  const std::string name = bare_host(host);
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list); rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail("检测 {} 失败: {}", addr, why);
  }
  int last = EADDRNOTAVAIL;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    last = try_listen(*ai);
    if (last == 0) break;
  }
  ::freeaddrinfo(list);
  if (last == 0) return Json{{"addr", addr}, {"available", true}};
  if (last == EADDRINUSE) return Json{{"addr", addr}, {"available", false}, {"reason", "端口已被占用"}};
  return fail("检测 {} 失败: {}", addr, std::strerror(last));
}

std::string content_type_charset(std::string_view content_type) {
  std::string_view rest = content_type;
  while (true) {
    const size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return {};
    rest.remove_prefix(semi + 1);
    std::string_view param = util::trim(rest.substr(0, rest.find(';')));
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::ascii_lower(util::trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = util::trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(util::trim(value));
  }
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
  std::string label = util::ascii_lower(util::trim(charset));
  // Browsers read these labels as the larger code page; pages labelled so rely on it.
  if (label == "gb2312" || label == "gb_2312-80" || label == "x-gbk" || label == "csgb2312" || label == "chinese")
    label = "gbk";
  else if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" || label == "l1")
    label = "windows-1252";
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return util::lossy_utf8(bytes);
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(label.c_str(), &status);
  if (U_FAILURE(status) || !conv) {
    if (conv) ucnv_close(conv);
    return util::lossy_utf8(bytes);
  }
  // Undecodable bytes become U+FFFD, the converter's substitute when decoding.
  status = U_ZERO_ERROR;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv, status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return util::lossy_utf8(bytes);
  std::string out;
  text.toUTF8String(out);
  return out;
}

Result<Json> fetch_webpage(std::string_view url, std::stop_token stop) {
  const std::string_view u = util::trim(url);
  if (!u.starts_with("http://") && !u.starts_with("https://")) return fail("请输入以 http:// 或 https:// 开头的网址");
  net::ClientOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.max_redirects = 10;
  auto client = net::HttpClient::build(opts);
  if (!client) return fail(client.error());
  net::Request req;
  req.url = std::string(u);
  req.headers.push_back({"User-Agent", std::string(kPageUserAgent)});
  bool head_seen = false, too_big = false;
  std::string body;
  auto res = client->stream(
      req, [&](const net::Response&) { return head_seen = true; },
      [&](std::string_view chunk) {
        if (body.size() + chunk.size() > kMaxPageBytes) {
          too_big = true;
          return false;
        }
        body.append(chunk);
        return true;
      },
      stop);
  if (!res) return head_seen ? fail("读取网页失败: {}", res.error()) : fail("请求失败: {}", res.error());
  if (res->status < 200 || res->status > 299) return fail("HTTP {}", net::status_line(res->status));
  if (too_big) return fail("读取网页失败: 网页超过上限 {} MB", kMaxPageBytes >> 20);
  const std::string html = decode_charset(body, content_type_charset(res->header("content-type").value_or("")));
  auto page = extract::html_to_text(html);
  if (!page) return fail(page.error());
  return Json{{"text", page->text}, {"title", page->title}};
}

Result<Json> extract_file(std::string_view filename, std::string_view data) {
  // Large workbooks parse for a while: the pool's thread does it, this task only waits.
  auto job = util::Pool::global().start(
      [name = std::string(filename), content = std::string(data)] { return extract::extract(name, content); });
  try {
    auto text = job.take();
    if (!text) return fail(text.error());
    return Json{{"text", *text}};
  } catch (const std::exception& e) {
    return fail("解析任务失败: {}", e.what());
  } catch (...) {
    return fail("解析任务失败: {}", "unknown error");
  }
}

}  // namespace commands
