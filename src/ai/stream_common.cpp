#include "ai/stream_common.hpp"

#include "ai/bodies.hpp"
#include "ai/sse.hpp"

namespace ai::detail {

Json parse_event(std::string_view payload) {
  auto v = util::json::parse_limited(payload, util::json::kOutsideDepth);
  return v ? std::move(*v) : Json(Json::value_t::discarded);
}

Calls finished_calls(const std::vector<PartialCall>& partial) {
  Calls calls;
  for (const auto& c : partial) {
    if (c.name.empty()) continue;
    auto args = parse_arguments(c.args);
    calls.emplace_back(c.name, args ? std::move(*args) : Json{{std::string(kInvalidArgsKey), c.args}});
  }
  return calls;
}

Result<void> send_and_read(const net::HttpClient& client, std::string url, std::vector<net::Header> headers,
                           const Json& body, const SseHandler& handler, const std::stop_token& stop) {
  headers.push_back({"Content-Type", "application/json"});
  net::Request req{"POST", std::move(url), std::move(headers), util::json::dump(body)};
  auto r = read_sse(client, req, handler, stop);
  if (!r && (r.error() == net::kCancelled || stop.stop_requested())) return fail(std::string(kStreamStop));
  return r;
}

Result<Answer> finish_answer(std::string reply, const Calls& calls, const TokenUsage& usage, bool completed,
                             std::string_view finish_reason) {
  append_calls_as_text(reply, calls);
  if (reply.empty()) return fail("流式无内容");
  if (!completed) return fail(std::string(kMissingMarker));
  if (finish_truncated(finish_reason)) reply = fmt::format("{}\n\n{}", reply, kTruncationNotice);
  return Answer{std::move(reply), usage};
}

}  // namespace ai::detail
