#include "ai/sse.hpp"

#include "ai/usage.hpp"
#include "net/status.hpp"
#include "util/utf8.hpp"

namespace ai {

namespace {

// Hands each complete line of `buffer` + `chunk` to `fn` (as drain_complete_lines cleans it) and
// keeps the unfinished rest; stops early when `fn` answers false. A valid line is handed over
// in place, without a copy.
template <class Fn>
void for_complete_lines(std::string& buffer, std::string_view chunk, Fn fn) {
  // Only the new bytes can hold new line feeds: search from where the old tail ended.
  size_t from = buffer.size();
  buffer.append(chunk);
  size_t start = 0;
  std::string fixed;
  for (size_t nl = buffer.find('\n', from); nl != std::string::npos; nl = buffer.find('\n', start)) {
    std::string_view line = std::string_view(buffer).substr(start, nl - start);
    start = nl + 1;
    if (!util::is_valid_utf8(line)) {
      fixed = util::lossy_utf8(line);
      line = fixed;
    }
    if (!fn(util::trim(line))) break;
  }
  buffer.erase(0, start);
}

}  // namespace

std::vector<std::string> drain_complete_lines(std::string& buffer, std::string_view chunk) {
  std::vector<std::string> lines;
  for_complete_lines(buffer, chunk, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::optional<std::string_view> sse_payload(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  return util::trim(line.substr(5));
}

std::string http_error(int status, std::string_view body) {
  return fmt::format("HTTP {}: {}", net::status_line(status), util::cut_bytes_ellipsis(body, 400));
}

std::optional<std::chrono::milliseconds> retry_after_of_head(const net::Response& head) {
  if (head.status != 429 && head.status != 503) return std::nullopt;
  auto value = head.header("retry-after");
  if (!value) return std::nullopt;
  return parse_retry_after(*value);
}

Result<void> read_sse(const net::HttpClient& client, net::Request req, SseHandler handler,
                      std::stop_token stop, SseFailure* failed, const std::function<void()>& after_read) {
  std::string buffer;
  std::string error_body;
  int status = 0;
  std::optional<std::chrono::milliseconds> retry_after;
  bool stopped = false;
  std::optional<std::string> failure;
  auto on_head = [&](const net::Response& head) {
    status = head.status;
    retry_after = retry_after_of_head(head);
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (status < 200 || status > 299) {
      error_body.append(chunk);
      return true;
    }
    for_complete_lines(buffer, chunk, [&](std::string_view line) {
      auto payload = sse_payload(line);
      if (payload && !handler(*payload)) stopped = true;
      return !stopped;
    });
    if (after_read) after_read();
    if (stopped) return false;
    if (buffer.size() > kMaxSseLine) {
      failure = fmt::format("流读取失败: line longer than {} bytes", kMaxSseLine);
      return false;
    }
    return true;
  };
  auto r = client.stream(std::move(req), on_head, on_chunk, stop);
  if (failed) {
    failed->status = status;
    failed->body = error_body;
    failed->retry_after = retry_after;
  }
  if (failure) return fail(*failure);
  if (!r) {
    if (stopped) return {};
    if (r.error() == net::kCancelled) return fail(r.error());
    if (status == 0) return fail("请求失败: {}", r.error());
    if (status < 200 || status > 299) return fail(http_error(status, ""));
    return fail("流读取失败: {}", r.error());
  }
  if (status < 200 || status > 299) return fail(http_error(status, error_body));
  return {};
}

}  // namespace ai
