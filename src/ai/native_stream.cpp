// The streamed native rounds, the entry point with its fallback, and the round
// raced against the user's stop.
#include <map>
#include <unordered_map>

#include "ai/bodies.hpp"
#include "ai/convert.hpp"
#include "ai/native_detail.hpp"
#include "ai/native_round.hpp"
#include "ai/oneshot.hpp"
#include "ai/sse.hpp"
#include "util/json.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace ai {

using namespace native_detail;

namespace {

// The working state every protocol stream keeps.
struct StreamState {
  std::string text;
  std::string reasoning;
  TokenUsage usage;
  std::string stop_reason;
  bool stopped = false;   // the callback answered false
  bool saw_data = false;  // a "data:" line arrived
  bool done = false;      // the family's completion marker arrived
  std::optional<std::string> upstream_error;  // an error event in the stream
};

// Appends a non-empty piece to `acc` and hands it to the sink; false when the sink said stop
// (the state is then marked stopped).
bool emit(const NativeSink& sink, StreamState& st, NativeEvent::Kind kind, std::string& acc, std::string_view piece) {
  if (piece.empty()) return true;
  acc.append(piece);
  if (!sink(NativeEvent{kind, piece})) {
    st.stopped = true;
    return false;
  }
  return true;
}

// The text of an error object met in a stream: its "message" when that is a non-empty string,
// else the object's compact JSON.
std::string error_text(const Json& error) {
  if (const std::string* m = nonempty_str(member(&error, "message"))) return *m;
  return util::json::dump(error);
}

// Sends `req` and feeds each "data:" payload to `on_payload` (true: go on, false: stop reading),
// marking st.saw_data first. nullopt when the reader succeeded (body end or stop), else the
// round's error.
std::optional<NativeErr> run_stream(const net::HttpClient& client, const net::Request& req, StreamState& st,
                                    const std::function<bool(std::string_view)>& on_payload, std::stop_token stop) {
  SseFailure failed;
  auto r = read_sse(
      client, req,
      [&](std::string_view payload) {
        if (stop.stop_requested()) return false;
        st.saw_data = true;
        return on_payload(payload);
      },
      stop, &failed);
  if (stop.stop_requested()) return cancelled();
  if (r) return std::nullopt;
  if (r.error() == net::kCancelled) return cancelled();
  if (failed.status != 0 && (failed.status < 200 || failed.status > 299)) {
    // A body that could not be read whole counts as empty.
    bool whole = r.error() == http_error(failed.status, failed.body);
    return native_err_from_resp(failed.status, whole ? std::string_view(failed.body) : std::string_view());
  }
  return NativeErr::other(r.error());  // "请求失败: {}" or "流读取失败: {}"
}

// The checks every stream makes once the reader has succeeded, before its own: the stop
// marker, an upstream error, a body without "data:" lines.
std::optional<NativeErr> common_checks(const StreamState& st) {
  if (st.stopped) return NativeErr::other(std::string(kStreamStop));
  if (st.upstream_error) return NativeErr::other(fmt::format("上游返回错误: {}", *st.upstream_error));
  if (!st.saw_data) return NativeErr::other("端点未返回 SSE 流");
  return std::nullopt;
}

NativeRound build_round(StreamState& st, std::vector<NativeToolCall> calls) {
  NativeRound r;
  r.text = std::move(st.text);
  r.reasoning = std::move(st.reasoning);
  r.calls = std::move(calls);
  r.usage = st.usage;
  apply_truncation(r, st.stop_reason);
  return r;
}

}  // namespace

// ---- OpenAI-compatible -------------------------------------------------------------------------

NativeResult native_round_openai_stream(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                                        const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                                        const std::vector<ToolExchange>& exchanges, const std::vector<Json>& defs,
                                        const NativeSink& sink, std::stop_token stop) {
  Json body = openai_native_body(p, msgs, images, exchanges, defs, cfg);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};

  struct Slot {
    std::string id, name, arguments;
  };
  StreamState st;
  size_t bad_lines = 0;
  std::map<uint64_t, Slot> table;
  std::unordered_map<std::string, uint64_t> slot_of_id;
  uint64_t next_free = 0;
  std::optional<uint64_t> last_used;

  auto merge = [&](const Json& e) {
    const std::string* id = nonempty_str(member(&e, "id"));
    uint64_t slot;
    if (auto index = uint_of(member(&e, "index"))) {
      slot = *index;  // an explicit index does not move the next free slot
      if (id) slot_of_id[*id] = slot;
    } else if (id) {
      auto [it, fresh] = slot_of_id.try_emplace(*id, next_free);
      if (fresh) ++next_free;
      slot = it->second;
    } else if (last_used) {
      slot = *last_used;
    } else {
      slot = next_free++;
    }
    last_used = slot;
    Slot& s = table[slot];
    if (id) s.id = *id;
    if (const std::string* name = nonempty_str(at(e, "/function/name"))) s.name += *name;
    if (const std::string* args = str(at(e, "/function/arguments"))) s.arguments += *args;
  };

  auto on_payload = [&](std::string_view payload) {
    if (payload == "[DONE]") {
      st.done = true;
      return false;
    }
    auto parsed = util::json::parse_limited(payload, util::json::kOutsideDepth);
    if (!parsed) {
      ++bad_lines;
      return true;
    }
    const Json& v = *parsed;
    if (const Json* e = member(&v, "error"); e && e->is_object()) {
      st.upstream_error = error_text(*e);
      return false;
    }
    if (const Json* u = member(&v, "usage"); u && u->is_object()) st.usage = usage_from_openai(v);
    if (const std::string* fr = nonempty_str(at(v, "/choices/0/finish_reason"))) st.stop_reason = *fr;
    bool contributed = false;
    if (const Json* delta = at(v, "/choices/0/delta")) {
      if (auto content = content_str(member(delta, "content")); content && !content->empty()) {
        contributed = true;
        if (!emit(sink, st, NativeEvent::Kind::Text, st.text, *content)) return false;
      }
      const Json* reasoning = member(delta, "reasoning_content");
      if (!reasoning) reasoning = member(delta, "reasoning");
      if (const std::string* r = nonempty_str(reasoning)) {
        contributed = true;
        if (!emit(sink, st, NativeEvent::Kind::Reasoning, st.reasoning, *r)) return false;
      }
      if (const Json* calls = member(delta, "tool_calls"); calls && calls->is_array() && !calls->empty()) {
        contributed = true;
        for (const Json& e : *calls) merge(e);
      }
    }
    if (!contributed) {
      if (auto found = fuzzy_walk(v, 0); found && !util::trim(*found).empty())
        if (!emit(sink, st, NativeEvent::Kind::Text, st.text, *found)) return false;
    }
    return true;
  };

  if (auto err = run_stream(client, openai_request(p, body), st, on_payload, stop)) return std::unexpected(*err);
  if (auto err = common_checks(st)) return std::unexpected(*err);
  if (st.text.empty() && st.reasoning.empty() && table.empty() && bad_lines > 0)
    return std::unexpected(NativeErr::other("流式响应体不可解析"));
  if (!st.done) return std::unexpected(NativeErr::other(std::string(kMissingMarker)));
  std::vector<NativeToolCall> calls;
  for (auto& [slot, s] : table) {
    if (s.name.empty()) continue;
    calls.push_back(call_from_text(s.id.empty() ? fmt::format("stream-{}", slot) : std::move(s.id), std::move(s.name),
                                   s.arguments));
  }
  return build_round(st, std::move(calls));
}

// ---- Anthropic-style ---------------------------------------------------------------------------

NativeResult native_round_claude_stream(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                                        const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                                        const std::vector<ToolExchange>& exchanges, const std::vector<Json>& defs,
                                        const NativeSink& sink, std::stop_token stop) {
  Json body = claude_native_body(p, msgs, images, exchanges, defs, cfg);
  body["stream"] = true;

  struct Blk {
    std::string type, text, id, name, input;
  };
  StreamState st;
  std::map<uint64_t, Blk> blocks;

  auto on_payload = [&](std::string_view payload) {
    auto parsed = util::json::parse_limited(payload, util::json::kOutsideDepth);
    if (!parsed) return true;
    const Json& v = *parsed;
    const std::string* type = str(member(&v, "type"));
    if (!type) return true;
    auto index = [&] { return uint_of(member(&v, "index")).value_or(0); };
    if (*type == "message_start") {
      const Json* u = at(v, "/message/usage");
      auto prompt = uint_of(member(u, "input_tokens"));
      auto read = uint_of(member(u, "cache_read_input_tokens"));
      auto write = uint_of(member(u, "cache_creation_input_tokens"));
      st.usage.prompt_tokens = prompt.value_or(0);
      st.usage.cache_read_tokens = read.value_or(0);
      st.usage.cache_write_tokens = write.value_or(0);
      // Decision of issue 8: the stream reports whether the cache counters were given.
      st.usage.cache_known = read.has_value() || write.has_value();
    } else if (*type == "content_block_start") {
      Blk& b = blocks[index()];
      const Json* cb = member(&v, "content_block");
      auto field = [&](const char* key) {
        const std::string* s = str(member(cb, key));
        return s ? *s : std::string();
      };
      b.type = field("type");
      b.id = field("id");
      b.name = field("name");
    } else if (*type == "content_block_delta") {
      const Json* delta = member(&v, "delta");
      if (!delta) return true;
      Blk& b = blocks[index()];
      const std::string* dtype = str(member(delta, "type"));
      if (!dtype) return true;
      if (*dtype == "text_delta") {
        if (const std::string* t = str(member(delta, "text")))
          if (!emit(sink, st, NativeEvent::Kind::Text, b.text, *t)) return false;
      } else if (*dtype == "thinking_delta") {
        if (const std::string* t = str(member(delta, "thinking")))
          if (!emit(sink, st, NativeEvent::Kind::Reasoning, b.text, *t)) return false;
      } else if (*dtype == "input_json_delta") {
        if (const std::string* j = str(member(delta, "partial_json"))) b.input += *j;
      }
    } else if (*type == "message_delta") {
      const std::string* sr = str(at(v, "/delta/stop_reason"));
      st.stop_reason = sr ? *sr : std::string();
      st.usage.completion_tokens = uint_of(at(v, "/usage/output_tokens")).value_or(0);
    } else if (*type == "message_stop") {
      st.done = true;
      return false;
    } else if (*type == "error") {
      // Decision of issue 8: a mid-stream error event ends the round as an error.
      const Json* e = member(&v, "error");
      st.upstream_error = e && e->is_object() ? error_text(*e) : util::json::dump(v);
      return false;
    }
    return true;
  };

  if (auto err = run_stream(client, claude_request(p, body), st, on_payload, stop)) return std::unexpected(*err);
  if (auto err = common_checks(st)) return std::unexpected(*err);
  if (!st.done) return std::unexpected(NativeErr::other(std::string(kMissingMarker)));
  std::vector<NativeToolCall> calls;
  for (auto& [index, b] : blocks) {
    if (b.type == "text") {
      st.text += b.text;
    } else if (b.type == "thinking") {
      st.reasoning += b.text;
    } else if (b.type == "tool_use" && !b.name.empty()) {
      calls.push_back(call_from_text(std::move(b.id), std::move(b.name), b.input));
    }
  }
  return build_round(st, std::move(calls));
}

// ---- Gemini-style ------------------------------------------------------------------------------

NativeResult native_round_gemini_stream(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                                        const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                                        const std::vector<ToolExchange>& exchanges, const std::vector<Json>& defs,
                                        const NativeSink& sink, std::stop_token stop) {
  Json body = gemini_native_body(msgs, images, exchanges, defs, cfg);
  StreamState st;
  std::vector<NativeToolCall> calls;

  auto on_payload = [&](std::string_view payload) {
    auto parsed = util::json::parse_limited(payload, util::json::kOutsideDepth);
    if (!parsed) return true;
    const Json& v = *parsed;
    if (const Json* e = member(&v, "error"); e && e->is_object()) {
      // Decision of issue 8: an error payload ends the round as an error.
      st.upstream_error = error_text(*e);
      return false;
    }
    if (const Json* parts = at(v, "/candidates/0/content/parts"); parts && parts->is_array()) {
      for (const Json& part : *parts) {
        if (const std::string* t = nonempty_str(member(&part, "text"))) {
          const Json* thought = member(&part, "thought");
          bool is_thought = thought && thought->is_boolean() && thought->get<bool>();
          if (!emit(sink, st, is_thought ? NativeEvent::Kind::Reasoning : NativeEvent::Kind::Text,
                    is_thought ? st.reasoning : st.text, *t))
            return false;
        }
        if (const Json* fc = member(&part, "functionCall")) {
          if (const std::string* name = nonempty_str(member(fc, "name"))) {
            const Json* args = member(fc, "args");
            calls.push_back(
                {fmt::format("gemini-{}", calls.size()), *name, args ? *args : Json::object(), std::nullopt});
          }
        }
      }
    }
    if (const Json* u = member(&v, "usageMetadata"); u && u->is_object()) st.usage = usage_from_gemini(v);
    if (const std::string* fr = str(at(v, "/candidates/0/finishReason"))) {
      st.stop_reason = *fr;
      // Decision of issue 8: a finish reason is the Gemini-style completion marker.
      if (!fr->empty()) st.done = true;
    }
    // A prompt refused outright ends the stream with a block reason and no candidate.
    if (nonempty_str(at(v, "/promptFeedback/blockReason"))) st.done = true;
    return true;
  };

  if (auto err = run_stream(client, gemini_request(p, body, true), st, on_payload, stop)) return std::unexpected(*err);
  if (auto err = common_checks(st)) return std::unexpected(*err);
  if (!st.done) return std::unexpected(NativeErr::other(std::string(kMissingMarker)));
  return build_round(st, std::move(calls));
}

// ---- Entry point -------------------------------------------------------------------------------

NativeResult chat_native_round_stream(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                      const std::vector<std::string>& images,
                                      const std::vector<ToolExchange>& exchanges, const NativeCallback& cb,
                                      std::stop_token stop) {
  auto snap = take_snapshot(ctx);
  if (!snap) return std::unexpected(std::move(snap.error()));
  if (stop.stop_requested()) return std::unexpected(cancelled());
  const auto& s = *snap;

  bool streamed = false;
  NativeSink wrapper = [&](NativeEvent ev) {
    if (stop.stop_requested()) return false;  // a dropped round sends nothing more
    streamed = true;
    if (cb) cb(ev);
    return true;
  };
  const std::string& proto = s.provider.protocol;
  NativeResult r = proto == "claude"
                       ? native_round_claude_stream(s.client, s.provider, s.cfg, msgs, images, exchanges, s.defs, wrapper, stop)
                   : proto == "gemini"
                       ? native_round_gemini_stream(s.client, s.provider, s.cfg, msgs, images, exchanges, s.defs, wrapper, stop)
                       : native_round_openai_stream(s.client, s.provider, s.cfg, msgs, images, exchanges, s.defs, wrapper, stop);
  if (stop.stop_requested()) return std::unexpected(cancelled());
  if (r || r.error().is_unsupported() || r.error().message == kStreamStop || streamed) return r;

  // The stream failed before its first delta: one non-streamed round instead.
  NativeResult fallback = chat_native_round(ctx, msgs, images, exchanges, stop);
  if (stop.stop_requested()) return std::unexpected(cancelled());
  if (fallback && cb) {
    if (!fallback->reasoning.empty()) cb(NativeEvent{NativeEvent::Kind::Reasoning, fallback->reasoning});
    if (!fallback->text.empty()) cb(NativeEvent{NativeEvent::Kind::Text, fallback->text});
  }
  return fallback;
}

// ---- The round raced against the user's stop ---------------------------------------------------

std::optional<NativeResult> chat_native_round_interruptible(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                                            const std::vector<std::string>& images,
                                                            const std::vector<ToolExchange>& exchanges,
                                                            const NativeCallback& cb, std::stop_token interrupt) {
  std::stop_source round;
  std::stop_callback relay(interrupt, [&round] { round.request_stop(); });
  if (round.stop_requested()) return std::nullopt;
  NativeResult r = chat_native_round_stream(ctx, msgs, images, exchanges, cb, round.get_token());
  if (round.stop_requested()) return std::nullopt;
  return r;
}

std::optional<NativeResult> chat_native_round_interruptible(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                                            const std::vector<std::string>& images,
                                                            const std::vector<ToolExchange>& exchanges,
                                                            const NativeCallback& cb, std::function<bool()> interrupted,
                                                            std::chrono::milliseconds poll) {
  if (interrupted && interrupted()) return std::nullopt;
  std::stop_source round;
  util::Task watcher;
  if (interrupted) {
    watcher = util::spawn("round-watch", [round, interrupted = std::move(interrupted), poll](std::stop_token st) mutable {
      while (util::sleep_for(st, poll)) {
        if (interrupted()) {
          round.request_stop();
          return;
        }
      }
    });
  }
  NativeResult r = chat_native_round_stream(ctx, msgs, images, exchanges, cb, round.get_token());
  watcher.request_stop();
  watcher.wait();
  if (round.stop_requested()) return std::nullopt;
  return r;
}

}  // namespace ai
