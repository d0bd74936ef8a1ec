#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/dynlib.hpp"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
namespace urls = boost::urls;

// libcurl, opened on the first request (util/dynlib.hpp): a start does not load it and the
// libraries it brings.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  std::string error;  // why libcurl cannot be used; empty when it can
};

const CurlApi& curl_api() {
  static const CurlApi api = [] {
    CurlApi api;
    auto lib = util::open_library("libcurl.so.4");
    if (!lib) {
      api.error = lib.error();
      return api;
    }
    if (!(
        util::bind_symbol(*lib, api.global_init, "curl_global_init") &&
        util::bind_symbol(*lib, api.easy_init, "curl_easy_init") &&
        util::bind_symbol(*lib, api.easy_cleanup, "curl_easy_cleanup") &&
        util::bind_symbol(*lib, api.easy_setopt, "curl_easy_setopt") &&
        util::bind_symbol(*lib, api.easy_getinfo, "curl_easy_getinfo") &&
        util::bind_symbol(*lib, api.easy_strerror, "curl_easy_strerror") &&
        util::bind_symbol(*lib, api.multi_init, "curl_multi_init") &&
        util::bind_symbol(*lib, api.multi_cleanup, "curl_multi_cleanup") &&
        util::bind_symbol(*lib, api.multi_add_handle, "curl_multi_add_handle") &&
        util::bind_symbol(*lib, api.multi_remove_handle, "curl_multi_remove_handle") &&
        util::bind_symbol(*lib, api.multi_perform, "curl_multi_perform") &&
        util::bind_symbol(*lib, api.multi_poll, "curl_multi_poll") &&
        util::bind_symbol(*lib, api.multi_wakeup, "curl_multi_wakeup") &&
        util::bind_symbol(*lib, api.multi_info_read, "curl_multi_info_read") &&
        util::bind_symbol(*lib, api.multi_strerror, "curl_multi_strerror") &&
        util::bind_symbol(*lib, api.slist_append, "curl_slist_append") &&
        util::bind_symbol(*lib, api.slist_free_all, "curl_slist_free_all") &&
        util::bind_symbol(*lib, api.share_init, "curl_share_init") &&
        util::bind_symbol(*lib, api.share_setopt, "curl_share_setopt") &&
        util::bind_symbol(*lib, api.share_cleanup, "curl_share_cleanup")))
      api.error = "libcurl.so.4 lacks a function this program uses";
    return api;
  }();
  return api;
}

// Loads and initialises libcurl once; the error text when it cannot be used.
std::optional<std::string> global_init() {
  static const std::optional<std::string> result = []() -> std::optional<std::string> {
    const CurlApi& api = curl_api();
    if (!api.error.empty()) return api.error;
    if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) return std::string(api.easy_strerror(rc));
    return std::nullopt;
  }();
  return result;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

void remove_headers(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
}

// RFC 9110 token characters: what a method or a header name may consist of.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// ---- URLs ----

// Percent-encodes what may not stand in a URL as written (spaces, non-ASCII, a lone '%', ...), as
// browsers do with what they are given, so that a sloppy Location header still resolves.
std::string encode_lenient(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool keep = c > 0x20 && c < 0x7f && !std::strchr("\"<>\\^`{|}", c);
    if (c == '%') keep = i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(const urls::url_view_base& u) {
  Origin o{lower(u.scheme()), lower(u.encoded_host()), 0};
  o.port = u.has_port() && u.port_number() != 0 ? u.port_number() : (o.scheme == "https" ? 443 : 80);
  return o;
}

bool allowed_scheme(const urls::url_view_base& u) {
  return iequals(u.scheme(), "http") || iequals(u.scheme(), "https");
}

// The URL as errors show it: without user information and with the values of query parameters
// that usually carry keys blanked, since error texts reach the user and the logs.
std::string display_url(std::string_view s) {
  auto parsed = urls::parse_uri_reference(s);
  if (!parsed) return std::string(s);
  static constexpr std::array<std::string_view, 5> kSecret = {"key", "api_key", "apikey", "access_token",
                                                              "token"};
  auto secret = [](std::string_view k) {
    return std::any_of(kSecret.begin(), kSecret.end(), [&](std::string_view n) { return iequals(k, n); });
  };
  bool redact = parsed->has_userinfo();
  for (auto p : parsed->params()) redact = redact || (secret(p.key) && p.has_value);
  if (!redact) return std::string(s);
  urls::url u(*parsed);
  if (u.has_userinfo()) u.remove_userinfo();
  auto params = u.params();
  for (auto it = params.begin(); it != params.end(); ++it) {
    auto p = *it;
    if (secret(p.key) && p.has_value) it = params.set(it, "***");
  }
  return std::string(u.buffer());
}

// ---- one transfer ----

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_api().easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl_api().multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_api().slist_free_all(l); }
};

struct Callbacks {
  const std::function<bool(const Response&)>* on_head = nullptr;    // null or empty: go on
  const std::function<bool(std::string_view)>* on_chunk = nullptr;  // null: collect the body
};

// State shared with libcurl's callbacks during one hop.
struct HopState {
  Callbacks cb;
  std::stop_token stop;
  bool follow_redirects = false;

  Response response;
  bool head_done = false;
  bool redirect = false;        // the head is a redirect to follow: transfer ended on purpose
  bool caller_stopped = false;  // on_head or on_chunk answered false
  Clock::time_point last_byte = Clock::now();  // for the idle time-out
};

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  const size_t total = size * count;
  std::string_view line(data, total);
  st->last_byte = Clock::now();
  if (st->head_done) return total;  // trailers of a chunked body: not kept
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Response& r = st->response;

  if (line.starts_with("HTTP/")) {  // a new head begins (after 1xx ones): keep only this one
    r.headers.clear();
    r.reason.clear();
    r.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int status = 0;
      size_t i = 0;
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        status = status * 10 + (rest[i] - '0');
      r.status = status;
      r.reason = std::string(trim(rest.substr(i)));
    }
    return total;
  }

  if (line.empty()) {                                     // end of a head
    if (r.status >= 100 && r.status < 200) return total;  // interim response; the real one follows
    st->head_done = true;
    auto location = r.header("location");
    if (st->follow_redirects && is_followed_redirect(r.status) && location && !trim(*location).empty()) {
      st->redirect = true;
      return 0;  // the body of a redirect is of no interest; end the transfer here
    }
    if (st->cb.on_head && *st->cb.on_head && !(*st->cb.on_head)(r)) {
      st->caller_stopped = true;
      return 0;
    }
    return total;
  }

  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {  // obsolete line folding
    std::string& v = r.headers.back().value;
    if (!v.empty()) v.push_back(' ');
    v.append(trim(line));
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;  // not a header; ignore
  r.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return total;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  const size_t total = size * count;
  if (st->stop.stop_requested()) return 0;  // reported as cancelled
  st->last_byte = Clock::now();
  std::string_view chunk(data, total);
  if (st->cb.on_chunk) {
    if (*st->cb.on_chunk && !chunk.empty() && !(*st->cb.on_chunk)(chunk)) {
      st->caller_stopped = true;
      return 0;
    }
  } else {
    st->response.body.append(chunk);
  }
  return total;
}

std::string errno_text(long err) { return lower(std::strerror(static_cast<int>(err))); }

constexpr long kCurlDefaultConnectTimeoutMs = 300000;

// The short lower-case detail of a failed transfer.
std::string failure_detail(CURLcode rc, long os_errno, std::string_view errbuf, bool body_phase,
                           bool deadline_fired) {
  const std::string curl_text = lower(errbuf.empty() ? std::string_view(curl_api().easy_strerror(rc)) : errbuf);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      // Without low-speed limits the only time-outs are the total deadline and the connect one.
      return (body_phase || deadline_fired) ? "operation timed out" : "connect timed out";
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return "tcp connect error: connection refused";
      if (os_errno == ETIMEDOUT) return "tcp connect error: connection timed out";
      return "tcp connect error: " + (os_errno != 0 ? errno_text(os_errno) : curl_text);
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dns error: " + curl_text;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxy dns error: " + curl_text;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return "tls handshake failed: " + curl_text;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno == ECONNRESET) return "connection reset by peer";
      if (os_errno == EPIPE) return "broken pipe";
      if (os_errno == ETIMEDOUT) return "connection timed out";
      if (rc == CURLE_RECV_ERROR && body_phase) return "invalid message: " + curl_text;
      return curl_text;
    case CURLE_GOT_NOTHING:
      return "incomplete message: connection closed before message completed";
    case CURLE_PARTIAL_FILE:
      return "incomplete message: " + curl_text;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "http2 error: " + curl_text;
    case CURLE_WEIRD_SERVER_REPLY:
      return "invalid http response: " + curl_text;
    case CURLE_BAD_CONTENT_ENCODING:
      return "invalid content encoding: " + curl_text;
    default:
      return curl_text;
  }
}

struct HopResult {
  Response response;
  bool redirect = false;  // response is a redirect to follow (its body was not read)
};

// Runs one request without following redirects.
Result<HopResult> perform(const ClientOptions& opt, CURLSH* share, const Request& req,
                          std::optional<Clock::time_point> deadline, Callbacks cb, bool follow_redirects,
                          const std::stop_token& stop) {
  const std::string shown = display_url(req.url);
  auto sending_error = [&](std::string_view detail) {
    return fail("error sending request for url ({}): {}", shown, detail);
  };

  long timeout_ms = 0;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return sending_error("operation timed out");
    timeout_ms = static_cast<long>(left);
  }

  // Declared before the handles, so that they outlive them.
  HopState st;
  st.cb = cb;
  st.stop = stop;
  st.follow_redirects = follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Request headers: the caller's, plus blanks that keep libcurl from adding its own
  // form Content-Type and the 100-continue dance (one round trip lost, and not every server plays).
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_line = [&](const std::string& line) -> bool {
    curl_slist* next = curl_api().slist_append(header_list.get(), line.c_str());
    if (!next) return false;
    (void)header_list.release();
    header_list.reset(next);
    return true;
  };
  bool lines_ok = true;
  for (const Header& h : req.headers)
    lines_ok = lines_ok && add_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  if (!has_header(req.headers, "content-type")) lines_ok = lines_ok && add_line("Content-Type:");
  if (!has_header(req.headers, "expect")) lines_ok = lines_ok && add_line("Expect:");
  if (!lines_ok) return sending_error("out of memory");

  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_api().easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_api().multi_init());
  if (!easy || !multi) return sending_error("cannot create a transfer handle");

  CURL* h = easy.get();
  curl_api().easy_setopt(h, CURLOPT_URL, req.url.c_str());
  if (share) curl_api().easy_setopt(h, CURLOPT_SHARE, share);
  if (curl_api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK)
    return fail("builder error: this libcurl cannot restrict protocols to http and https");
  curl_api().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_api().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_api().easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_api().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy tunnel's head is not the response
  curl_api().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");           // advertise and decode what libcurl can
  curl_api().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_api().easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_api().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_api().easy_setopt(h, CURLOPT_WRITEDATA, &st);
  if (timeout_ms > 0) curl_api().easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (opt.connect_timeout.count() > 0)
    curl_api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  if (opt.no_proxy) {
    curl_api().easy_setopt(h, CURLOPT_PROXY, "");
    curl_api().easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  const std::string& m = req.method;
  const bool has_body = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_api().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_api().easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (m != "POST") curl_api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_api().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  if (curl_api().multi_add_handle(multi.get(), h) != CURLM_OK) return sending_error("cannot start the transfer");

  CURLcode done_code = CURLE_OK;
  bool done = false;
  bool cancelled = false;
  bool idle_fired = false;
  std::string multi_error;
  {
    // Wakes the poll below as soon as the caller asks to stop, also on an idle connection.
    CURLM* mh = multi.get();
    std::stop_callback wake(stop, [mh] { curl_api().multi_wakeup(mh); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_api().multi_perform(mh, &running);
      if (mc != CURLM_OK) {
        multi_error = lower(curl_api().multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_api().multi_info_read(mh, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          done = true;
          done_code = msg->data.result;
        }
      }
      if (done) break;
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      // libcurl shortens the wait to its own timers; the bound is only a safety net (and the
      // idle time-out's clock).
      int wait_ms = 5000;
      if (opt.idle_timeout.count() > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(st.last_byte + opt.idle_timeout - Clock::now());
        if (left.count() <= 0) {
          idle_fired = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
      }
      mc = curl_api().multi_poll(mh, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        multi_error = lower(curl_api().multi_strerror(mc));
        break;
      }
    }
  }
  // Removing an unfinished transfer closes its connection, so the server sees the end at once.
  curl_api().multi_remove_handle(multi.get(), h);

  if (done && (st.caller_stopped || st.redirect)) {
    Response head = std::move(st.response);
    head.body.clear();
    head.url = req.url;
    return HopResult{std::move(head), st.redirect};
  }
  if (cancelled || (done && done_code != CURLE_OK && stop.stop_requested()))
    return fail(std::string(kCancelled));
  if (!multi_error.empty()) return sending_error(multi_error);
  if (idle_fired) {
    const std::string detail =
        fmt::format("operation timed out (no data for {} ms)", static_cast<int64_t>(opt.idle_timeout.count()));
    if (st.head_done) return fail("error decoding response body: {}", detail);
    return sending_error(detail);
  }

  if (done_code != CURLE_OK) {
    long os_errno = 0;
    curl_api().easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    // Which time-out fired, the total deadline or the connect one? Told apart by which is shorter and
    // whether the connection was up, not by reading clocks (libcurl may round by a millisecond).
    bool deadline_fired = st.head_done;
    if (done_code == CURLE_OPERATION_TIMEDOUT && timeout_ms > 0) {
      curl_off_t connect_us = 0;
      curl_api().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
      const long connect_limit_ms = opt.connect_timeout.count() > 0
                                        ? static_cast<long>(opt.connect_timeout.count())
                                        : kCurlDefaultConnectTimeoutMs;
      deadline_fired = deadline_fired || connect_us > 0 || timeout_ms <= connect_limit_ms;
    }
    std::string detail = failure_detail(done_code, os_errno, errbuf, st.head_done, deadline_fired);
    if (st.head_done) return fail("error decoding response body: {}", detail);
    return sending_error(detail);
  }

  if (!st.head_done) {
    // Every HTTP response has a head; should libcurl ever end without one, report it, do not guess.
    return sending_error("incomplete message: connection closed before message completed");
  }
  Response out = std::move(st.response);
  out.url = req.url;
  return HopResult{std::move(out), false};
}

Result<Response> run(const ClientOptions& opt, CURLSH* share, Request req, Callbacks cb, std::stop_token stop) {
  if (auto err = global_init()) return fail("builder error: cannot initialise libcurl: {}", lower(*err));
  if (stop.stop_requested()) return fail(std::string(kCancelled));

  auto builder_error = [&](std::string_view detail) {
    return fail("builder error for url ({}): {}", display_url(req.url), detail);
  };
  if (!is_token(req.method)) return builder_error("invalid http method");
  for (const Header& h : req.headers) {
    if (!is_token(h.name) || h.value.find_first_of("\r\n", 0, 3) != std::string::npos)
      return builder_error(fmt::format("invalid header \"{}\"", h.name));
  }
  req.url = encode_lenient(trim(req.url));
  auto parsed = urls::parse_uri(req.url);
  if (!parsed) return builder_error("invalid url");
  if (!allowed_scheme(*parsed))
    return builder_error(fmt::format("unsupported url scheme \"{}\"", lower(parsed->scheme())));
  if (parsed->encoded_host().empty()) return builder_error("url has no host");
  urls::url current(*parsed);

  std::optional<Clock::time_point> deadline;
  if (opt.timeout.count() > 0) deadline = Clock::now() + opt.timeout;

  for (int redirects = 0;; ++redirects) {
    auto hop = perform(opt, share, req, deadline, cb, opt.max_redirects > 0, stop);
    if (!hop) return std::unexpected(std::move(hop.error()));
    if (!hop->redirect) return std::move(hop->response);

    const Response& r = hop->response;
    auto redirect_error = [&](std::string_view detail) {
      return fail("error following redirect for url ({}): {}", display_url(req.url), detail);
    };
    if (redirects >= opt.max_redirects) return redirect_error("too many redirects");

    const std::string location = encode_lenient(trim(*r.header("location")));
    auto ref = urls::parse_uri_reference(location);
    if (!ref) return redirect_error(fmt::format("invalid location \"{}\"", display_url(location)));
    urls::url next;
    if (!urls::resolve(current, *ref, next))
      return redirect_error(fmt::format("invalid location \"{}\"", display_url(location)));
    if (!allowed_scheme(next))
      return redirect_error(fmt::format("redirect to unsupported url scheme \"{}\"", lower(next.scheme())));
    if (next.encoded_host().empty()) return redirect_error("redirect to a url without host");
    next.remove_fragment();

    if (!(origin_of(next) == origin_of(current))) {
      for (const std::string& name : opt.credential_headers) remove_headers(req.headers, name);
    }
    const bool to_get = (r.status == 303 && req.method != "GET" && req.method != "HEAD") ||
                        ((r.status == 301 || r.status == 302) && req.method == "POST");
    if (to_get) {
      req.method = "GET";
      req.body.clear();
      for (std::string_view name :
           {"content-type", "content-length", "content-encoding", "transfer-encoding"})
        remove_headers(req.headers, name);
    }
    current = std::move(next);
    req.url = std::string(current.buffer());
  }
}

}  // namespace

// libcurl's shared connection cache, locked for the calls that use it at once.
struct HttpClient::ConnectionCache {
  CURLSH* share = nullptr;
  std::mutex mu[CURL_LOCK_DATA_LAST];

  ConnectionCache() {
    share = curl_api().share_init();
    if (!share) return;
    curl_api().share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
      static_cast<ConnectionCache*>(u)->mu[d].lock();
    });
    curl_api().share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* u) {
      static_cast<ConnectionCache*>(u)->mu[d].unlock();
    });
    curl_api().share_setopt(share, CURLSHOPT_USERDATA, this);
    if (curl_api().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_api().share_cleanup(share);
      share = nullptr;
    }
  }
  ~ConnectionCache() {
    if (share) curl_api().share_cleanup(share);
  }
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;
};

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpClient::HttpClient() : options_(std::make_shared<const ClientOptions>()) {}

Result<HttpClient> HttpClient::build(ClientOptions options) {
  if (options.timeout.count() < 0 || options.connect_timeout.count() < 0 || options.idle_timeout.count() < 0)
    return fail("builder error: negative time-out");
  if (options.max_redirects < 0) return fail("builder error: negative redirect limit");
  if (auto err = global_init()) return fail("builder error: cannot initialise libcurl: {}", lower(*err));
  std::shared_ptr<ConnectionCache> cache;
  if (options.reuse_connections) cache = std::make_shared<ConnectionCache>();
  return HttpClient(std::make_shared<const ClientOptions>(std::move(options)), std::move(cache));
}

Result<Response> HttpClient::send(const Request& request, std::stop_token stop) const {
  return run(*options_, cache_ ? cache_->share : nullptr, request, Callbacks{}, std::move(stop));
}

Result<Response> HttpClient::stream(const Request& request, std::function<bool(const Response& head)> on_head,
                                    std::function<bool(std::string_view chunk)> on_chunk,
                                    std::stop_token stop) const {
  return run(*options_, cache_ ? cache_->share : nullptr, request, Callbacks{&on_head, &on_chunk}, std::move(stop));
}

Result<Response> HttpClient::send(Request&& request, std::stop_token stop) const {
  return run(*options_, cache_ ? cache_->share : nullptr, std::move(request), Callbacks{}, std::move(stop));
}

Result<Response> HttpClient::stream(Request&& request, std::function<bool(const Response& head)> on_head,
                                    std::function<bool(std::string_view chunk)> on_chunk,
                                    std::stop_token stop) const {
  return run(*options_, cache_ ? cache_->share : nullptr, std::move(request), Callbacks{&on_head, &on_chunk},
             std::move(stop));
}

void preload() { (void)global_init(); }

}  // namespace net
