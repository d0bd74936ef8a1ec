// The rounds every provider operation runs: build the family's request, then read the reply
// whole or decode its stream, and turn the neutral reply into a text-protocol answer or a
// native round.
#include "ai/round.hpp"

#include <charconv>

#include "ai/adapter.hpp"
#include "ai/bodies.hpp"
#include "ai/native_round.hpp"
#include "ai/oneshot.hpp"
#include "ai/params.hpp"
#include "ai/settings_store.hpp"
#include "ai/sse.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace ai {

std::optional<Protocol> protocol_named(std::string_view name) {
  if (name == "openai") return Protocol::OpenAI;
  if (name == "claude") return Protocol::Claude;
  if (name == "gemini") return Protocol::Gemini;
  return std::nullopt;
}

Protocol protocol_of(const Provider& p) { return protocol_named(p.protocol).value_or(Protocol::OpenAI); }

net::Request build_request(const RoundInput& in) { return adapter::adapter_for(in.protocol).build_request(in); }

namespace adapter {

const Adapter& adapter_for(Protocol p) {
  switch (p) {
    case Protocol::Claude: return kClaude;
    case Protocol::Gemini: return kGemini;
    case Protocol::OpenAI: break;
  }
  return kOpenAi;
}

bool StreamState::emit(TokenKind kind, std::string_view piece) {
  if (stopped) return false;
  if (kind == TokenKind::Text) reply.text.append(piece);
  if (kind == TokenKind::Thinking) reply.reasoning.append(piece);
  // A stop asked for between two pieces of one chunk must not let the next piece out.
  if (in_.stop.stop_requested() || (in_.on_piece && !in_.on_piece(kind, piece))) stopped = true;
  return !stopped;
}

net::Request post(std::string url, std::vector<net::Header> headers, const Json& body,
                  const util::json::Spliced* spliced) {
  headers.push_back({"Content-Type", "application/json"});
  return net::Request{"POST", std::move(url), std::move(headers), spliced ? spliced->write(body) : util::json::dump(body)};
}

Json declaration(const Json& def, const char* schema_key) {
  auto member_or_null = [&](const char* key) {
    auto it = def.find(key);
    return it == def.end() ? Json(nullptr) : *it;
  };
  return {{"name", member_or_null("name")}, {"description", member_or_null("description")},
          {schema_key, member_or_null("parameters")}};
}

std::optional<uint64_t> output_limit(const AiConfig& cfg) {
  if (cfg.max_output_tokens && *cfg.max_output_tokens > 0) return *cfg.max_output_tokens;
  return std::nullopt;
}

const Json* member(const Json* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

const Json* at(const Json& v, std::string_view pointer) {
  const Json* cur = &v;
  while (cur && !pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    size_t end = pointer.find('/');
    std::string_view seg = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (cur->is_object()) {
      cur = member(cur, seg);
    } else if (cur->is_array()) {
      size_t i = 0;
      auto [p, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), i);
      if (ec != std::errc() || p != seg.data() + seg.size() || seg.empty() || i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

const std::string* str(const Json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

const std::string* nonempty_str(const Json* v) {
  const std::string* s = str(v);
  return s && !s->empty() ? s : nullptr;
}

std::optional<uint64_t> uint_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

Json parse_event(std::string_view payload) {
  auto v = util::json::parse_limited(payload, util::json::kOutsideDepth);
  return v ? std::move(*v) : Json(Json::value_t::discarded);
}

NativeErr cancelled() { return NativeErr::other(std::string(net::kCancelled)); }

std::string error_text(const Json& error) {
  if (const std::string* m = nonempty_str(member(&error, "message"))) return *m;
  return util::json::dump(error);
}

Result<Snapshot> take_snapshot(state::Ctx& ctx, std::string_view no_provider, uint64_t timeout_secs,
                               std::chrono::milliseconds stream_idle) {
  // One copy of the settings, so that the provider and the parameters come from one version.
  AiConfig cfg = ctx.ai_config.get();
  auto provider = cfg.active_provider();
  if (!provider) return fail(std::string(no_provider));
  if (provider->api_key.empty()) return fail("提供方「{}」未填写 API Key", provider->name);
  auto client = http_client_for(provider->base_url, timeout_secs);
  if (!client) return fail(client.error());
  // Streams have no total deadline, only the idle one.
  net::ClientOptions stream_options = client->options();
  stream_options.timeout = std::chrono::milliseconds(0);
  stream_options.idle_timeout = stream_idle;
  auto stream_client = net::HttpClient::build(stream_options);
  if (!stream_client) return fail(stream_client.error());
  Protocol protocol = protocol_of(*provider);
  return Snapshot{protocol, std::move(*provider), std::move(cfg), std::move(*client), std::move(*stream_client)};
}

}  // namespace adapter

using namespace adapter;

namespace {

// Sends the request and reads the reply whole, by the rules of the text protocol
// (read_json_resp) or of native rounds (read_json_native, which also tells Unsupported apart
// and treats a stop as the round's cancellation).
std::expected<Json, NativeErr> fetch(const net::HttpClient& client, const RoundInput& in) {
  const bool native = in.tools.has_value();
  auto reply = send_lenient(client, build_request(in), in.stop);
  if (native && (in.stop.stop_requested() || (!reply && reply.error() == net::kCancelled))) return std::unexpected(cancelled());
  if (!reply) return std::unexpected(NativeErr::other(fmt::format("请求失败: {}", reply.error())));
  // An answer that asks to be retried later says how long to wait.
  auto waited = [&](NativeErr e) {
    if (reply->retry_after) e.message = mark_retry_after(e.message, *reply->retry_after);
    return std::unexpected(std::move(e));
  };
  if (native) {
    auto v = read_json_native(reply->status, reply->body);
    if (!v) return waited(std::move(v.error()));
    return v;
  }
  auto v = read_json_resp(reply->status, reply->body);
  if (!v) return waited(NativeErr::other(v.error()));
  return std::move(*v);
}

// Sends the streamed request and feeds each "data:" payload to the family's decoder. nullopt
// when the body was read (to its end or until the decoder or the caller stopped); else the
// reader's error: "请求失败: {}", the error reply ("HTTP {}: {}", Unsupported where it points at
// tool calling), "流读取失败: {}", or net::kCancelled after a stop.
std::optional<NativeErr> read_stream(const net::HttpClient& client, const RoundInput& in, StreamState& st) {
  auto decoder = adapter_for(in.protocol).decoder(in.tools.has_value());
  SseFailure failed;
  auto r = read_sse(
      client, build_request(in),
      [&](std::string_view payload) {
        if (in.stop.stop_requested()) {
          st.stopped = true;
          return false;
        }
        st.saw_data = true;
        return decoder->on_event(payload, st);
      },
      in.stop, &failed, in.after_read);
  if (!r) {
    if (r.error() == net::kCancelled || in.stop.stop_requested()) return cancelled();
    if (failed.status != 0 && (failed.status < 200 || failed.status > 299)) {
      // A body that could not be read whole counts as empty.
      bool whole = r.error() == http_error(failed.status, failed.body);
      NativeErr e = native_err_from_resp(failed.status, whole ? std::string_view(failed.body) : std::string_view());
      // An answer that asks to be retried later says how long to wait.
      if (failed.retry_after) e.message = mark_retry_after(e.message, *failed.retry_after);
      return e;
    }
    return NativeErr::other(r.error());
  }
  decoder->finish(st);
  return std::nullopt;
}

// The text-protocol answer: the native calls as one text line, then the truncation notice.
Result<Answer> answer_of(Reply r, std::string_view empty_error) {
  std::vector<std::pair<std::string, Json>> calls;
  for (auto& c : r.calls)
    calls.emplace_back(std::move(c.name), c.invalid_arguments ? Json{{std::string(kInvalidArgsKey), *c.invalid_arguments}}
                                                              : std::move(c.arguments));
  append_calls_as_text(r.text, calls);
  if (r.text.empty()) return fail(std::string(empty_error));
  if (finish_truncated(r.finish_reason)) r.text = fmt::format("{}\n\n{}", r.text, kTruncationNotice);
  return Answer{std::move(r.text), r.usage};
}

NativeRound round_of(Reply r) {
  NativeRound out{std::move(r.text), std::move(r.reasoning), std::move(r.calls), r.usage};
  if (finish_truncated(r.finish_reason)) {
    out.text += "\n\n";
    out.text += kTruncationNotice;
    out.truncated = true;
  }
  return out;
}

}  // namespace

Result<Answer> text_round(const net::HttpClient& client, const RoundInput& in) {
  const Adapter& family = adapter_for(in.protocol);
  if (!in.stream) {
    auto reply = fetch(client, in);
    if (!reply) return fail(std::move(reply.error().message));
    return answer_of(family.read_reply(*reply, false), family.missing_text);
  }
  StreamState st(in);
  if (auto err = read_stream(client, in, st))
    return fail(err->message == net::kCancelled ? std::string(kStreamStop) : std::move(err->message));
  if (st.stopped) return fail(std::string(kStreamStop));
  if (st.upstream_error) return fail("上游返回错误: {}", *st.upstream_error);
  auto answer = answer_of(std::move(st.reply), "流式无内容");
  if (answer && !st.completed) return fail(std::string(kMissingMarker));
  return answer;
}

NativeResult native_round(const net::HttpClient& client, const RoundInput& in) {
  if (!in.tools) {
    RoundInput with_tools = in;
    with_tools.tools.emplace();
    return native_round(client, with_tools);
  }
  const Adapter& family = adapter_for(in.protocol);
  if (!in.stream) {
    auto reply = fetch(client, in);
    if (!reply) return std::unexpected(std::move(reply.error()));
    NativeRound r = round_of(family.read_reply(*reply, true));
    if (r.text.empty() && r.calls.empty())
      if (auto found = fuzzy_text(*reply)) r.text = std::move(*found);
    return r;
  }
  StreamState st(in);
  auto err = read_stream(client, in, st);
  if (in.stop.stop_requested()) return std::unexpected(cancelled());
  if (err) return std::unexpected(std::move(*err));
  if (st.stopped) return std::unexpected(NativeErr::other(std::string(kStreamStop)));
  if (st.upstream_error) return std::unexpected(NativeErr::other(fmt::format("上游返回错误: {}", *st.upstream_error)));
  if (!st.saw_data) return std::unexpected(NativeErr::other("端点未返回 SSE 流"));
  if (st.failure) return std::unexpected(NativeErr::other(std::move(*st.failure)));
  if (!st.completed) return std::unexpected(NativeErr::other(std::string(kMissingMarker)));
  return round_of(std::move(st.reply));
}

}  // namespace ai
