#include "http_api/openai.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/chat_stream.hpp"
#include "ai/oneshot.hpp"
#include "ai/settings_store.hpp"
#include "ai/usage.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "http_api/guards.hpp"
#include "security/moderation.hpp"
#include "state/ctx.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace http_api {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kCompletionsPath = "/v1/chat/completions";

std::string oai_quoted(std::string_view s) {
  std::string out;
  util::json::append_quoted(out, s);
  return out;
}

std::string oai_data_event(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 8);
  out.append("data: ").append(json).append("\n\n");
  return out;
}

Json oai_usage_json(const ai::TokenUsage& u) {
  return Json{{"completion_tokens", u.completion_tokens},
              {"prompt_tokens", u.prompt_tokens},
              {"prompt_tokens_details", {{"cached_tokens", u.cache_read_tokens}}},
              {"total_tokens", u.prompt_tokens + u.completion_tokens}};
}

// Appends the delta of one piece of the answer.
void oai_piece_delta_into(std::string& out, ai::TokenKind kind, std::string_view text) {
  switch (kind) {
    case ai::TokenKind::Thinking:
      out.append(R"({"reasoning_content":)");
      util::json::append_quoted(out, text);
      break;
    case ai::TokenKind::Image:
      out.append(R"({"content":)");
      util::json::append_quoted(out, fmt::format("![image]({})", text));
      break;
    case ai::TokenKind::Video:
      out.append(R"({"content":)");
      util::json::append_quoted(out, fmt::format("\n[video]({})\n", text));
      break;
    case ai::TokenKind::Text:
      out.append(R"({"content":)");
      util::json::append_quoted(out, text);
      break;
  }
  out.push_back('}');
}

// What a stream needs beyond the request: its identity, the history and the slot it holds.
struct OaiStreamJob {
  std::shared_ptr<state::Ctx> ctx;
  std::string actor;
  std::string id;
  int64_t created = 0;
  std::string model;
  FoldedMessages folded;
  std::optional<ActiveGuard> slot;
};

void run_oai_stream(OaiStreamJob& job, net::EventChannel& out, std::stop_token stop) {
  state::Ctx& ctx = *job.ctx;
  const ChunkFormat chunks(job.id, job.created, job.model);
  out.send(chunks.event(R"({"role":"assistant"})"));

  // The answer and the reasoning are watched apart, so no phrase is made up across the two.
  const auto phrases = moderation_phrases(ctx);
  std::optional<security::ModerationWatch> answer_watch, reasoning_watch;
  if (phrases) {
    answer_watch.emplace(*phrases);
    reasoning_watch.emplace(*phrases);
  }
  size_t answer_len = 0, reasoning_len = 0;
  bool withheld = false;
  // The pieces of one read of the provider's answer go to the client together: one hand-over
  // to the connection (and one write) for what came in at once. A closed channel means the
  // client has gone: the provider request stops.
  std::string pending;
  bool gone = false;
  auto flush = [&] {
    if (pending.empty() || gone) return;
    gone = !out.send(std::move(pending));
    pending.clear();
  };
  auto on_piece = [&](ai::TokenKind kind, std::string_view text) {
    if (text.empty()) return true;  // the role chunk of an upstream stream carries "" as content
    if (phrases && (kind == ai::TokenKind::Text || kind == ai::TokenKind::Thinking)) {
      const bool answer = kind == ai::TokenKind::Text;
      (answer ? answer_len : reasoning_len) += text.size();
      if (auto hit = (answer ? answer_watch : reasoning_watch)->add(text)) {
        audit::record(ctx, job.actor, "chat.moderation_output", kCompletionsPath,
                      Json{{"hit", *hit}, {"len", answer ? answer_len : reasoning_len}}, false);
        pending.append(chunks.event(fmt::format(R"({{"content":{}}})", oai_quoted(kWithheldReply))));
        withheld = true;
        return false;  // nothing more is asked of the provider
      }
    }
    chunks.event_into(pending, [&](std::string& o) { oai_piece_delta_into(o, kind, text); });
    return !gone;
  };
  auto answer = ai::chat_stream_with_images(ctx, job.folded.history, job.folded.images, on_piece, stop,
                                            ai::kStreamIdleLimit, flush);
  flush();

  if (answer || withheld) {
    out.send(chunks.event("{}", "stop"));
    const ai::TokenUsage usage = answer ? answer->usage : ai::TokenUsage{};
    out.send(oai_data_event(util::json::dump(Json{{"choices", Json::array()},
                                     {"created", job.created},
                                     {"id", job.id},
                                     {"model", job.model},
                                     {"object", "chat.completion.chunk"},
                                     {"usage", oai_usage_json(usage)}})));
  } else {
    out.send(oai_data_event(util::json::dump(oai_error(ai::user_err(answer.error()), "server_error"))));
  }
  out.send(oai_data_event("[DONE]"));
  // The slot comes back before the client sees the end, so its next request finds it free; the
  // audit write (now and then a whole rewrite of the log) does not hold the end of the body.
  job.slot.reset();
  out.close();
  const bool ok = answer.has_value() || withheld;
  audit::record(ctx, job.actor, "chat.openai", kCompletionsPath, Json{{"ok", ok}, {"stream", true}}, ok);
}

net::ServerResponse start_oai_stream(std::shared_ptr<OaiStreamJob> job) {
  // Keep-alive comments come at the server's SSE interval (15 s unless a test sets another).
  auto res = net::ServerResponse::sse(
      [job = std::move(job)](net::EventChannel& out, std::stop_token stop) { run_oai_stream(*job, out, stop); });
  res.headers.set("content-type", "text/event-stream");
  res.headers.set("cache-control", "no-cache");
  return res;
}

}  // namespace

std::string served_model(state::Ctx& ctx) {
  auto ai = ctx.ai_config.lock();
  if (auto p = ai->active_provider()) return p->model;
  return "qav";
}

net::ServerResponse openai_models(state::Ctx& ctx) {
  const std::string served = served_model(ctx);
  auto entry = [](const std::string& id) {
    return Json{{"created", 0}, {"id", id}, {"object", "model"}, {"owned_by", "qav"}};
  };
  return net::ServerResponse::json(Json{{"data", Json::array({entry(served), entry("qav")})}, {"object", "list"}});
}

FoldedMessages fold_messages(const std::vector<OaiMessage>& messages) {
  FoldedMessages out;
  out.history.reserve(messages.size());
  for (const auto& m : messages) {
    std::string text;
    if (m.content.is_string()) {
      text = m.content.get<std::string>();
    } else if (m.content.is_array()) {
      for (const auto& part : m.content) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        if (type == part.end() || !type->is_string()) continue;
        if (*type == "text") {
          auto t = part.find("text");
          if (t == part.end() || !t->is_string()) continue;
          if (!text.empty()) text += '\n';
          text += t->get_ref<const std::string&>();
        } else if (*type == "image_url") {
          auto img = part.find("image_url");
          if (img == part.end() || !img->is_object()) continue;
          auto url = img->find("url");
          if (url != img->end() && url->is_string()) out.images.push_back(url->get<std::string>());
        }
      }
    }
    if (m.role == "system" || m.role == "developer") out.history.push_back(ai::ChatMessage::system(std::move(text)));
    else if (m.role == "assistant") out.history.push_back(ai::ChatMessage::assistant(std::move(text)));
    else out.history.push_back(ai::ChatMessage::user(std::move(text)));
  }
  return out;
}

ChunkFormat::ChunkFormat(std::string_view id, int64_t created, std::string_view model)
    : tail_(fmt::format(R"(,"index":0}}],"created":{},"id":{},"model":{},"object":"chat.completion.chunk"}})", created,
                        oai_quoted(id), oai_quoted(model))) {}

std::string ChunkFormat::event(std::string_view delta_json, std::string_view finish_reason) const {
  std::string out;
  out.reserve(48 + delta_json.size() + tail_.size());
  event_into(out, [&](std::string& o) { o.append(delta_json); }, finish_reason);
  return out;
}

void ChunkFormat::end_into(std::string& out, std::string_view finish_reason) const {
  out.append(R"(,"finish_reason":)");
  if (finish_reason.empty()) out.append("null");
  else util::json::append_quoted(out, finish_reason);
  out.append(tail_).append("\n\n");
}

net::ServerResponse openai_chat_completions(const std::shared_ptr<state::Ctx>& ctx, const net::ServerRequest& req,
                                            OaiRequest body) {
  state::Ctx& c = *ctx;
  const std::string address = chat_client_ip(c, req.headers, req.peer.ip);
  if (auto wait = chat_rate_check(c, address, "v1")) return rate_limited_response(*wait);
  const uint32_t limit = c.config.lock()->max_active_per_ip;
  auto slot = active_acquire(ctx, address, limit);
  if (!slot) return too_active_response();
  const std::string actor = chat_actor(req.headers);

  FoldedMessages folded = fold_messages(body.messages);
  if (folded.history.empty())
    return net::ServerResponse::json(oai_error("messages 不能为空", "invalid_request_error"), 400);
  if (is_relayed(req.headers)) {
    size_t chars = 0;
    for (const auto& m : body.messages) chars += oai_text_len(m.content);
    if (auto cap = relay_text_over(c, chars, actor, kCompletionsPath))
      return net::ServerResponse::json(
          oai_error(fmt::format("relay text limit: total message text exceeds {} chars", *cap), "invalid_request_error"),
          413);
  }
  {
    std::string joined;
    for (const auto& m : folded.history) {
      if (&m != &folded.history.front()) joined += '\n';
      joined += m.content;
    }
    if (auto refusal = moderation_input_check(c, joined, actor, kCompletionsPath)) return std::move(*refusal);
  }
  const std::string model = served_model(c);
  const int64_t created =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string id = "chatcmpl-" + util::uuid_simple();

  if (body.stream) {
    auto job = std::make_shared<OaiStreamJob>();
    job->ctx = ctx;
    job->actor = actor;
    job->id = id;
    job->created = created;
    job->model = model;
    job->folded = std::move(folded);
    job->slot.emplace(std::move(*slot));
    return start_oai_stream(std::move(job));
  }

  // A client that hangs up stops the provider request, so no tokens are spent for nobody, and
  // frees its slot at once.
  auto give_back = slot->release_on(req.stop);
  auto answer = ai::chat_with_images(c, folded.history, folded.images, req.stop);
  if (!answer) {
    audit::record(c, actor, "chat.openai", kCompletionsPath, Json{{"ok", false}, {"stream", false}}, false);
    return net::ServerResponse::json(oai_error(ai::user_err(answer.error()), "server_error"), 500);
  }
  const std::string text = moderation_output_check(c, answer->text, actor, kCompletionsPath);
  audit::record(c, actor, "chat.openai", kCompletionsPath,
                Json{{"ok", true}, {"reply_len", text.size()}, {"stream", false}}, true);
  return net::ServerResponse::json(Json{
      {"choices",
       Json::array({Json{{"finish_reason", "stop"},
                         {"index", 0},
                         {"message", {{"content", text}, {"role", "assistant"}}}}})},
      {"created", created},
      {"id", id},
      {"model", model},
      {"object", "chat.completion"},
      {"usage", oai_usage_json(answer->usage)}});
}

}  // namespace http_api
