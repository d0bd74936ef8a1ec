#include "fakes/fake_provider.hpp"

#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace fakes {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kProviderBodyLimit = 32 * 1024 * 1024;

std::string dump(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "Hello from the fake" → "Hello", " from", " the", " fake".
std::vector<std::string> word_chunks(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t next = text.find(' ', start + 1);
    if (next == std::string::npos) next = text.size();
    out.push_back(text.substr(start, next - start));
    start = next;
  }
  return out;
}

std::vector<std::string> chunks_of(const std::string& text, const std::vector<std::string>& given) {
  return given.empty() ? word_chunks(text) : given;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Cuts `s` into about `n` pieces, never inside a UTF-8 sequence.
std::vector<std::string> cut_in(const std::string& s, size_t n) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t step = std::max<size_t>(1, (s.size() + n - 1) / n);
  size_t start = 0;
  while (start < s.size()) {
    size_t end = std::min(s.size(), start + step);
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

std::vector<std::string> argument_fragments(const FakeToolCall& call) {
  if (!call.fragments.empty()) return call.fragments;
  return cut_in(call.arguments.dump(), 3);
}

// The OpenAI-compatible form of one generated medium.
ojson image_url_part(const std::string& url) { return {{"type", "image_url"}, {"image_url", {{"url", url}}}}; }

// The Gemini form of one generated medium: "data:video/mp4;base64,AAAA" → inlineData part.
ojson inline_data_part(const std::string& url) {
  size_t semi = url.find(';');
  size_t comma = url.find(',');
  std::string mime = semi == std::string::npos || !url.starts_with("data:") ? "image/png" : url.substr(5, semi - 5);
  std::string data = comma == std::string::npos ? url : url.substr(comma + 1);
  return {{"inlineData", {{"mimeType", mime}, {"data", data}}}};
}

// Waits `d`, watching the connection; false when the client went away meanwhile.
bool pause(std::chrono::milliseconds d, net::ChunkWriter& w) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (!w.client_connected()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(5),
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) +
            std::chrono::milliseconds(1)));
  }
  return w.client_connected();
}

// A streamed answer: its events (complete SSE texts) and where the completion marker begins.
struct EventStream {
  std::vector<std::string> events;
  size_t completion = 0;
};

}  // namespace

struct StreamLog {
  std::mutex mu;
  size_t abandoned = 0;
  std::optional<std::chrono::steady_clock::time_point> last;
  void note_abandoned() {
    std::lock_guard lock(mu);
    ++abandoned;
    last = std::chrono::steady_clock::now();
  }
};

namespace {

// The pieces in which the stream's bytes are written, each with the pause before it.
struct Piece {
  std::chrono::milliseconds pause_before{0};
  std::string data;
  bool held = false;  // waits for the reply's hold first
};

std::vector<Piece> pieces_of(const std::vector<std::string>& events, const FakeReply& reply) {
  std::vector<Piece> out;
  if (reply.split_bytes > 0 && reply.split_seed != 0) {
    std::string all;
    for (const auto& e : events) all += e;
    std::mt19937 rng(reply.split_seed);
    std::uniform_int_distribution<size_t> len(1, reply.split_bytes);
    for (size_t p = 0; p < all.size();) {
      size_t n = std::min(len(rng), all.size() - p);
      out.push_back({p > 0 ? reply.split_delay : std::chrono::milliseconds(0), all.substr(p, n)});
      p += n;
    }
    return out;
  }
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string& e = events[i];
    std::chrono::milliseconds before = i > 0 ? reply.chunk_delay : std::chrono::milliseconds(0);
    if (reply.stall.count() > 0 && i == reply.stall_after) before += reply.stall;
    if (reply.split_bytes == 0) {
      out.push_back({before, e, reply.hold.valid() && i == reply.stall_after});
      continue;
    }
    for (size_t p = 0; p < e.size(); p += reply.split_bytes) {
      out.push_back({(p == 0 ? before : std::chrono::milliseconds(0)) + (out.empty() ? std::chrono::milliseconds(0) : reply.split_delay),
                     e.substr(p, reply.split_bytes)});
    }
  }
  return out;
}

net::ServerResponse stream_response(EventStream s, const FakeReply& reply, std::string error_event,
                                    std::shared_ptr<StreamLog> log) {
  std::vector<std::string> events = std::move(s.events);
  if (reply.cut_off || !reply.stream_error.empty()) events.resize(s.completion);
  if (!reply.stream_error.empty()) events.push_back(std::move(error_event));
  auto res = net::ServerResponse::chunked(
      [pieces = pieces_of(events, reply), abort = reply.abort_connection, hold = reply.hold, log = std::move(log)](net::ChunkWriter& w) {
        for (const auto& piece : pieces) {
          if (piece.held) hold.wait();
          if (piece.pause_before.count() > 0 && !pause(piece.pause_before, w)) return log->note_abandoned();
          if (!w.write(piece.data)) return log->note_abandoned();
        }
        if (abort) w.abort();
      },
      "text/event-stream");
  res.headers.set("cache-control", "no-cache");
  return res;
}

// --- error bodies -----------------------------------------------------------------------------

std::string openai_error_type(int status) {
  switch (status) {
    case 401: return "invalid_request_error";
    case 403: return "permission_error";
    case 404: return "invalid_request_error";
    case 429: return "rate_limit_error";
    default: return status >= 500 ? "server_error" : "invalid_request_error";
  }
}

net::ServerResponse openai_error(int status, const std::string& message, std::string code = {},
                           std::string param = {}) {
  ojson err = {{"message", message},
               {"type", openai_error_type(status)},
               {"param", param.empty() ? ojson(nullptr) : ojson(param)},
               {"code", code.empty() ? ojson(nullptr) : ojson(code)}};
  net::ServerResponse r(status);
  r.headers.set("content-type", "application/json");
  r.body = dump(ojson{{"error", err}});
  return r;
}

std::string anthropic_error_type(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 402: return "billing_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 504: return "timeout_error";
    case 529: return "overloaded_error";
    default: return "api_error";
  }
}

ojson anthropic_error_json(int status, const std::string& message, uint64_t n) {
  return ojson{{"type", "error"},
               {"error", {{"type", anthropic_error_type(status)}, {"message", message}}},
               {"request_id", fmt::format("req_fake{:06d}", n)}};
}

net::ServerResponse anthropic_error(int status, const std::string& message, uint64_t n) {
  net::ServerResponse r(status);
  r.headers.set("content-type", "application/json");
  r.body = dump(anthropic_error_json(status, message, n));
  return r;
}

std::string gemini_status_name(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ABORTED";
    case 429: return "RESOURCE_EXHAUSTED";
    case 499: return "CANCELLED";
    case 501: return "UNIMPLEMENTED";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return status >= 500 ? "INTERNAL" : "FAILED_PRECONDITION";
  }
}

ojson gemini_error_json(int status, const std::string& message) {
  return ojson{{"error", {{"code", status}, {"message", message}, {"status", gemini_status_name(status)}}}};
}

net::ServerResponse gemini_error(int status, const std::string& message) {
  net::ServerResponse r(status);
  r.headers.set("content-type", "application/json; charset=UTF-8");
  r.body = dump(gemini_error_json(status, message));
  return r;
}

net::ServerResponse scripted_error(const FakeReply& reply, net::ServerResponse family_default) {
  net::ServerResponse r = std::move(family_default);
  if (!reply.error_body.empty()) {
    r = net::ServerResponse(reply.error_status);
    r.headers.set("content-type", "application/json");
    r.body = reply.error_body;
  }
  if (!reply.retry_after.empty()) r.headers.set("retry-after", reply.retry_after);
  return r;
}

constexpr const char* kScriptedFailure = "The fake provider was told to fail this request.";

}  // namespace

// --- FakeProvider -------------------------------------------------------------------------------

FakeProvider::FakeProvider() : stream_log_(std::make_shared<StreamLog>()) {
  models_ = {"fake-model-1", "fake-model-2"};
  net::RouteOptions body = net::RouteOptions::max_body(kProviderBodyLimit);
  server_.on("POST", "/v1/chat/completions", [this](net::ServerRequest& r) { return openai_chat(r); }, body);
  server_.on("GET", "/v1/models", [this](net::ServerRequest& r) { return openai_models(r); });
  server_.on("POST", "/v1/messages", [this](net::ServerRequest& r) { return anthropic_messages(r); }, body);
  server_.on("POST", "/v1beta/models/{model}", [this](net::ServerRequest& r) { return gemini_generate(r); }, body);
  server_.on("POST", "/v1/models/{model}", [this](net::ServerRequest& r) { return gemini_generate(r); }, body);
  server_.on("GET", "/v1beta/models", [this](net::ServerRequest& r) { return gemini_models(r); });
}

FakeProvider::~FakeProvider() { stop(); }

size_t FakeProvider::abandoned_streams() const {
  std::lock_guard lock(stream_log_->mu);
  return stream_log_->abandoned;
}

std::optional<std::chrono::steady_clock::time_point> FakeProvider::last_abandoned_at() const {
  std::lock_guard lock(stream_log_->mu);
  return stream_log_->last;
}

void FakeProvider::start() { server_.start(); }
void FakeProvider::stop() { server_.stop(); }

void FakeProvider::set_default(FakeReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

void FakeProvider::set_for_model(const std::string& model, FakeReply reply) {
  std::lock_guard lock(mu_);
  by_model_[model] = std::move(reply);
}

void FakeProvider::push(FakeReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeProvider::set_models(std::vector<std::string> models) {
  std::lock_guard lock(mu_);
  models_ = std::move(models);
}

void FakeProvider::set_require_auth(bool on) {
  std::lock_guard lock(mu_);
  require_auth_ = on;
}

FakeReply FakeProvider::next_reply(const std::string& model) {
  std::lock_guard lock(mu_);
  ++counter_;
  if (!queue_.empty()) {
    FakeReply r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  if (auto it = by_model_.find(model); it != by_model_.end()) return it->second;
  return default_;
}

// --- OpenAI-compatible ------------------------------------------------------------------------

net::ServerResponse FakeProvider::openai_models(net::ServerRequest& req) {
  std::vector<std::string> models;
  {
    std::lock_guard lock(mu_);
    models = models_;
  }
  ojson data = ojson::array();
  if (!req.header("anthropic-version").empty()) {
    for (const auto& m : models) {
      data.push_back({{"type", "model"}, {"id", m}, {"display_name", m}, {"created_at", "2025-01-01T00:00:00Z"}});
    }
    ojson out = {{"data", data},
                 {"has_more", false},
                 {"first_id", models.empty() ? ojson(nullptr) : ojson(models.front())},
                 {"last_id", models.empty() ? ojson(nullptr) : ojson(models.back())}};
    return net::ServerResponse::json(out);
  }
  for (const auto& m : models) {
    data.push_back({{"id", m}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "fake-provider"}});
  }
  net::ServerResponse r(200);
  r.headers.set("content-type", "application/json");
  r.body = dump(ojson{{"object", "list"}, {"data", data}});
  return r;
}

net::ServerResponse FakeProvider::openai_chat(net::ServerRequest& req) {
  bool auth;
  {
    std::lock_guard lock(mu_);
    auth = require_auth_;
  }
  std::string_view bearer = req.header("authorization");
  if (auth && (!bearer.starts_with("Bearer ") || bearer.size() <= 7)) {
    return openai_error(401, "You didn't provide an API key.", "invalid_api_key");
  }
  auto body = net::json_body(req, false);
  if (!body || !body->is_object()) {
    return openai_error(400, "We could not parse the JSON body of your request.");
  }
  const auto& j = *body;
  if (!j.contains("model") || !j["model"].is_string()) {
    return openai_error(400, "you must provide a model parameter", {}, "model");
  }
  if (!j.contains("messages") || !j["messages"].is_array() || j["messages"].empty()) {
    return openai_error(400, "'messages' must contain at least one message", {}, "messages");
  }
  const std::string requested = j["model"].get<std::string>();
  FakeReply reply = next_reply(requested);
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = counter_;
  }
  if (reply.error_status) {
    return scripted_error(reply, openai_error(reply.error_status, kScriptedFailure));
  }
  if (reply.echo) {
    std::string last;
    for (const auto& m : j["messages"]) {
      if (!m.is_object() || !m.contains("role") || m["role"] != "user" || !m.contains("content")) continue;
      const auto& c = m["content"];
      last.clear();
      if (c.is_string()) {
        last = c.get<std::string>();
      } else if (c.is_array()) {
        for (const auto& part : c)
          if (part.is_object() && part.contains("text") && part["text"].is_string())
            last += part["text"].get<std::string>();
      }
    }
    reply.text = "echo: " + last;
    reply.text_chunks.clear();
  }
  const std::string model = reply.model.empty() ? requested : reply.model;
  const std::string id = fmt::format("chatcmpl-fake{:06d}", n);
  const int64_t created = static_cast<int64_t>(std::time(nullptr));
  const std::string finish = !reply.finish_reason.empty() ? reply.finish_reason
                             : reply.tool_calls.empty()      ? "stop"
                             : reply.legacy_function_call    ? "function_call"
                                                             : "tool_calls";
  std::vector<std::string> call_ids;
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    call_ids.push_back(reply.tool_calls[i].id.empty() ? fmt::format("call_fake{:06d}_{}", n, i)
                                                      : reply.tool_calls[i].id);
  }
  const auto& u = reply.usage;
  ojson usage = {{"prompt_tokens", u.input_tokens},
                 {"completion_tokens", u.output_tokens},
                 {"total_tokens", u.input_tokens + u.output_tokens},
                 {"prompt_tokens_details", {{"cached_tokens", u.cached_tokens}, {"audio_tokens", 0}}},
                 {"completion_tokens_details",
                  {{"reasoning_tokens", u.reasoning_tokens},
                   {"audio_tokens", 0},
                   {"accepted_prediction_tokens", 0},
                   {"rejected_prediction_tokens", 0}}}};
  const std::vector<std::string> text_chunks = chunks_of(reply.text, reply.text_chunks);
  const std::vector<std::string> reasoning_chunks = chunks_of(reply.reasoning, reply.reasoning_chunks);
  const std::string text = join(text_chunks);
  const std::string reasoning = join(reasoning_chunks);

  const bool stream = j.value("stream", false);
  if (!stream) {
    ojson message = {{"role", "assistant"},
                     {"content", text.empty() && !reply.tool_calls.empty() ? ojson(nullptr) : ojson(text)},
                     {"refusal", nullptr},
                     {"annotations", ojson::array()}};
    if (!reasoning.empty()) message["reasoning_content"] = reasoning;
    if (!reply.media.empty()) {
      ojson images = ojson::array();
      for (const auto& m : reply.media) images.push_back(image_url_part(m));
      message["images"] = images;
    }
    if (!reply.tool_calls.empty() && reply.legacy_function_call) {
      const auto& c = reply.tool_calls.front();
      message["function_call"] = {{"name", c.name}, {"arguments", c.fragments.empty() ? c.arguments.dump() : join(c.fragments)}};
    } else if (!reply.tool_calls.empty()) {
      ojson calls = ojson::array();
      for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
        const auto& c = reply.tool_calls[i];
        std::string args = c.fragments.empty() ? c.arguments.dump() : join(c.fragments);
        calls.push_back({{"id", call_ids[i]},
                         {"type", "function"},
                         {"function", {{"name", c.name}, {"arguments", args}}}});
      }
      message["tool_calls"] = calls;
    }
    ojson out = {{"id", id},
                 {"object", "chat.completion"},
                 {"created", created},
                 {"model", model},
                 {"choices",
                  ojson::array({{{"index", 0}, {"message", message}, {"logprobs", nullptr}, {"finish_reason", finish}}})},
                 {"usage", usage},
                 {"service_tier", "default"},
                 {"system_fingerprint", "fp_fake"}};
    net::ServerResponse r(200);
    r.headers.set("content-type", "application/json");
    r.headers.set("x-request-id", fmt::format("req_fake{:06d}", n));
    r.body = dump(out);
    return r;
  }

  bool include_usage = false;
  if (j.contains("stream_options") && j["stream_options"].is_object()) {
    include_usage = j["stream_options"].value("include_usage", false);
  }
  if (reply.usage_chunk) include_usage = *reply.usage_chunk;

  auto chunk = [&](ojson delta, ojson finish_reason) {
    ojson c = {{"id", id},
               {"object", "chat.completion.chunk"},
               {"created", created},
               {"model", model},
               {"service_tier", "default"},
               {"system_fingerprint", "fp_fake"},
               {"choices", ojson::array({{{"index", 0},
                                          {"delta", std::move(delta)},
                                          {"logprobs", nullptr},
                                          {"finish_reason", std::move(finish_reason)}}})}};
    if (include_usage) c["usage"] = nullptr;
    return "data: " + dump(c) + "\n\n";
  };
  EventStream s;
  s.events.push_back(chunk({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr));
  for (const auto& piece : reasoning_chunks) s.events.push_back(chunk({{"reasoning_content", piece}}, nullptr));
  for (const auto& piece : text_chunks) s.events.push_back(chunk({{"content", piece}}, nullptr));
  for (const auto& m : reply.media) s.events.push_back(chunk({{"images", ojson::array({image_url_part(m)})}}, nullptr));
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& c = reply.tool_calls[i];
    s.events.push_back(chunk(
        {{"tool_calls", ojson::array({{{"index", i},
                                       {"id", call_ids[i]},
                                       {"type", "function"},
                                       {"function", {{"name", c.name}, {"arguments", ""}}}}})}},
        nullptr));
    for (const auto& frag : argument_fragments(c)) {
      s.events.push_back(chunk(
          {{"tool_calls", ojson::array({{{"index", i}, {"function", {{"arguments", frag}}}}})}}, nullptr));
    }
  }
  s.completion = s.events.size();
  s.events.push_back(chunk(ojson::object(), finish));
  if (include_usage) {
    ojson c = {{"id", id},
               {"object", "chat.completion.chunk"},
               {"created", created},
               {"model", model},
               {"service_tier", "default"},
               {"system_fingerprint", "fp_fake"},
               {"choices", ojson::array()},
               {"usage", usage}};
    s.events.push_back("data: " + dump(c) + "\n\n");
  }
  s.events.push_back("data: [DONE]\n\n");
  ojson err = {{"error", {{"message", reply.stream_error}, {"type", "server_error"}, {"param", nullptr}, {"code", nullptr}}}};
  auto res = stream_response(std::move(s), reply, "data: " + dump(err) + "\n\n", stream_log_);
  res.headers.set("x-request-id", fmt::format("req_fake{:06d}", n));
  return res;
}

// --- Anthropic-style --------------------------------------------------------------------------

net::ServerResponse FakeProvider::anthropic_messages(net::ServerRequest& req) {
  bool auth;
  uint64_t n0;
  {
    std::lock_guard lock(mu_);
    auth = require_auth_;
    n0 = counter_;
  }
  if (auth && req.header("x-api-key").empty() && !req.header("authorization").starts_with("Bearer ")) {
    return anthropic_error(401, "x-api-key header is required", n0);
  }
  if (auth && req.header("anthropic-version").empty()) {
    return anthropic_error(400, "anthropic-version: header is required", n0);
  }
  auto body = net::json_body(req, false);
  if (!body || !body->is_object()) return anthropic_error(400, "messages: the body is not valid JSON", n0);
  const auto& j = *body;
  if (!j.contains("model") || !j["model"].is_string()) return anthropic_error(400, "model: Field required", n0);
  if (!j.contains("max_tokens") || !j["max_tokens"].is_number_integer()) {
    return anthropic_error(400, "max_tokens: Field required", n0);
  }
  if (!j.contains("messages") || !j["messages"].is_array()) return anthropic_error(400, "messages: Field required", n0);

  const std::string requested = j["model"].get<std::string>();
  FakeReply reply = next_reply(requested);
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = counter_;
  }
  if (reply.error_status) {
    return scripted_error(reply, anthropic_error(reply.error_status, kScriptedFailure, n));
  }
  const std::string model = reply.model.empty() ? requested : reply.model;
  const std::string id = fmt::format("msg_fake{:06d}", n);
  const std::string stop_reason =
      !reply.finish_reason.empty() ? reply.finish_reason : (reply.tool_calls.empty() ? "end_turn" : "tool_use");
  const std::string signature = fmt::format("fake-signature-{:06d}", n);
  std::vector<std::string> call_ids;
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    call_ids.push_back(reply.tool_calls[i].id.empty() ? fmt::format("toolu_fake{:06d}_{}", n, i)
                                                      : reply.tool_calls[i].id);
  }
  const auto& u = reply.usage;
  const std::vector<std::string> text_chunks = chunks_of(reply.text, reply.text_chunks);
  const std::vector<std::string> thinking_chunks = chunks_of(reply.reasoning, reply.reasoning_chunks);
  const std::string text = join(text_chunks);
  const std::string thinking = join(thinking_chunks);

  if (!j.value("stream", false)) {
    ojson content = ojson::array();
    if (!thinking.empty()) content.push_back({{"type", "thinking"}, {"thinking", thinking}, {"signature", signature}});
    if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
    for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
      const auto& c = reply.tool_calls[i];
      content.push_back({{"type", "tool_use"}, {"id", call_ids[i]}, {"name", c.name}, {"input", ojson(c.arguments)}});
    }
    ojson out = {{"id", id},
                 {"type", "message"},
                 {"role", "assistant"},
                 {"model", model},
                 {"content", content},
                 {"stop_reason", stop_reason},
                 {"stop_sequence", nullptr},
                 {"usage",
                  {{"input_tokens", u.input_tokens},
                   {"cache_creation_input_tokens", u.cache_write_tokens},
                   {"cache_read_input_tokens", u.cached_tokens},
                   {"output_tokens", u.output_tokens},
                   {"service_tier", "standard"}}}};
    net::ServerResponse r(200);
    r.headers.set("content-type", "application/json");
    r.headers.set("request-id", fmt::format("req_fake{:06d}", n));
    r.body = dump(out);
    return r;
  }

  auto event = [](const std::string& name, const ojson& data) {
    return "event: " + name + "\ndata: " + dump(data) + "\n\n";
  };
  EventStream s;
  s.events.push_back(event(
      "message_start",
      {{"type", "message_start"},
       {"message",
        {{"id", id},
         {"type", "message"},
         {"role", "assistant"},
         {"model", model},
         {"content", ojson::array()},
         {"stop_reason", nullptr},
         {"stop_sequence", nullptr},
         {"usage",
          {{"input_tokens", u.input_tokens},
           {"cache_creation_input_tokens", u.cache_write_tokens},
           {"cache_read_input_tokens", u.cached_tokens},
           {"output_tokens", 1},
           {"service_tier", "standard"}}}}}}));
  s.events.push_back(event("ping", {{"type", "ping"}}));
  int index = 0;
  auto block = [&](const ojson& start, const std::vector<ojson>& deltas) {
    s.events.push_back(event("content_block_start",
                             {{"type", "content_block_start"}, {"index", index}, {"content_block", start}}));
    for (const auto& d : deltas) {
      s.events.push_back(event("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", d}}));
    }
    s.events.push_back(event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  };
  if (!thinking.empty()) {
    std::vector<ojson> deltas;
    for (const auto& piece : thinking_chunks) deltas.push_back({{"type", "thinking_delta"}, {"thinking", piece}});
    deltas.push_back({{"type", "signature_delta"}, {"signature", signature}});
    block({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}, deltas);
  }
  if (!text.empty()) {
    std::vector<ojson> deltas;
    for (const auto& piece : text_chunks) deltas.push_back({{"type", "text_delta"}, {"text", piece}});
    block({{"type", "text"}, {"text", ""}}, deltas);
  }
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& c = reply.tool_calls[i];
    std::vector<ojson> deltas;
    for (const auto& frag : argument_fragments(c)) deltas.push_back({{"type", "input_json_delta"}, {"partial_json", frag}});
    block({{"type", "tool_use"}, {"id", call_ids[i]}, {"name", c.name}, {"input", ojson::object()}}, deltas);
  }
  s.completion = s.events.size();
  s.events.push_back(event("message_delta", {{"type", "message_delta"},
                                             {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                             {"usage", {{"output_tokens", u.output_tokens}}}}));
  s.events.push_back(event("message_stop", {{"type", "message_stop"}}));
  auto res = stream_response(std::move(s), reply,
                             event("error", {{"type", "error"},
                                             {"error", {{"type", "overloaded_error"}, {"message", reply.stream_error}}}}),
                             stream_log_);
  res.headers.set("request-id", fmt::format("req_fake{:06d}", n));
  return res;
}

// --- Gemini-style -----------------------------------------------------------------------------

net::ServerResponse FakeProvider::gemini_models(net::ServerRequest&) {
  std::vector<std::string> models;
  {
    std::lock_guard lock(mu_);
    models = models_;
  }
  ojson list = ojson::array();
  for (const auto& m : models) {
    list.push_back({{"name", "models/" + m},
                    {"version", "001"},
                    {"displayName", m},
                    {"description", "A model of the fake provider."},
                    {"inputTokenLimit", 1048576},
                    {"outputTokenLimit", 65536},
                    {"supportedGenerationMethods", {"generateContent", "countTokens"}}});
  }
  net::ServerResponse r(200);
  r.headers.set("content-type", "application/json; charset=UTF-8");
  r.body = dump(ojson{{"models", list}});
  return r;
}

net::ServerResponse FakeProvider::gemini_generate(net::ServerRequest& req) {
  const std::string target(req.param("model"));
  const size_t colon = target.rfind(':');
  const std::string method = colon == std::string::npos ? "" : target.substr(colon + 1);
  std::string requested = colon == std::string::npos ? target : target.substr(0, colon);
  if (method != "generateContent" && method != "streamGenerateContent") {
    return gemini_error(404, "Method not found: " + (method.empty() ? target : method));
  }
  bool auth;
  {
    std::lock_guard lock(mu_);
    auth = require_auth_;
  }
  if (auth && req.header("x-goog-api-key").empty() && !req.query.contains("key")) {
    return gemini_error(403, "Method doesn't allow unregistered callers (callers without established identity). "
                             "Please use API Key or other form of API consumer identity to call this API.");
  }
  auto body = net::json_body(req, false);
  if (!body || !body->is_object()) return gemini_error(400, "Invalid JSON payload received.");
  if (!body->contains("contents") || !(*body)["contents"].is_array()) {
    return gemini_error(400, "* GenerateContentRequest.contents: contents is not specified");
  }
  FakeReply reply = next_reply(requested);
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = counter_;
  }
  if (reply.error_status) return scripted_error(reply, gemini_error(reply.error_status, kScriptedFailure));
  const std::string model = reply.model.empty() ? requested : reply.model;
  const std::string response_id = fmt::format("fakeResp{:06d}", n);
  const std::string finish = !reply.finish_reason.empty() ? reply.finish_reason : "STOP";
  const auto& u = reply.usage;
  ojson usage = {{"promptTokenCount", u.input_tokens},
                 {"candidatesTokenCount", u.output_tokens},
                 {"totalTokenCount", u.input_tokens + u.output_tokens + u.reasoning_tokens}};
  if (u.cached_tokens) usage["cachedContentTokenCount"] = u.cached_tokens;
  if (u.reasoning_tokens) usage["thoughtsTokenCount"] = u.reasoning_tokens;
  usage["promptTokensDetails"] = ojson::array({{{"modality", "TEXT"}, {"tokenCount", u.input_tokens}}});

  const std::vector<std::string> text_chunks = chunks_of(reply.text, reply.text_chunks);
  const std::vector<std::string> thought_chunks = chunks_of(reply.reasoning, reply.reasoning_chunks);
  ojson call_parts = ojson::array();
  for (const auto& c : reply.tool_calls) {
    call_parts.push_back({{"functionCall", {{"name", c.name}, {"args", ojson(c.arguments)}}}});
  }
  auto response = [&](ojson parts, const std::string& finish_reason, bool with_usage) {
    ojson cand = {{"content", {{"parts", std::move(parts)}, {"role", "model"}}}};
    if (!finish_reason.empty()) cand["finishReason"] = finish_reason;
    cand["index"] = 0;
    ojson out = {{"candidates", ojson::array({cand})}};
    out["usageMetadata"] = with_usage ? usage
                                      : ojson{{"promptTokenCount", u.input_tokens}, {"totalTokenCount", u.input_tokens}};
    out["modelVersion"] = model;
    out["responseId"] = response_id;
    return out;
  };

  if (method == "generateContent") {
    ojson parts = ojson::array();
    std::string thoughts = join(thought_chunks);
    std::string text = join(text_chunks);
    if (!thoughts.empty()) parts.push_back({{"text", thoughts}, {"thought", true}});
    if (!text.empty()) parts.push_back({{"text", text}});
    for (const auto& m : reply.media) parts.push_back(inline_data_part(m));
    for (const auto& p : call_parts) parts.push_back(p);
    net::ServerResponse r(200);
    r.headers.set("content-type", "application/json; charset=UTF-8");
    r.body = dump(response(parts, finish, true));
    return r;
  }

  std::vector<ojson> chunks;
  for (const auto& piece : thought_chunks) chunks.push_back(response(ojson::array({{{"text", piece}, {"thought", true}}}), "", false));
  for (const auto& piece : text_chunks) chunks.push_back(response(ojson::array({{{"text", piece}}}), "", false));
  for (const auto& m : reply.media) chunks.push_back(response(ojson::array({inline_data_part(m)}), "", false));
  if (!call_parts.empty()) chunks.push_back(response(call_parts, "", false));
  const size_t completion = chunks.size();
  chunks.push_back(response(ojson::array({{{"text", ""}}}), finish, true));

  if (req.query_value("alt") != "sse") {
    // streamGenerateContent without alt=sse answers one JSON array of the chunks.
    size_t end = reply.cut_off ? completion : chunks.size();
    ojson arr = ojson::array();
    for (size_t i = 0; i < end; ++i) arr.push_back(chunks[i]);
    net::ServerResponse r(200);
    r.headers.set("content-type", "application/json; charset=UTF-8");
    r.body = dump(arr);
    return r;
  }
  EventStream s;
  for (const auto& c : chunks) s.events.push_back("data: " + dump(c) + "\r\n\r\n");
  s.completion = completion;
  return stream_response(std::move(s), reply, "data: " + dump(gemini_error_json(500, reply.stream_error)) + "\r\n\r\n",
                         stream_log_);
}

}  // namespace fakes
