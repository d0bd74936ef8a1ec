#pragma once
// The OpenAI-compatible side of the local HTTP API: GET "/v1/models" and POST
// "/v1/chat/completions", which passes a client's messages straight to the active provider (no
// session, no agent turn, no tools) behind the chat guards, answering in one piece or as an
// event stream of OpenAI chunks. Handlers run on the server's threads; a one-shot reply blocks
// its thread for the provider call, a streamed one runs beside the connection.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.hpp"
#include "http_api/records.hpp"
#include "net/http_types.hpp"

namespace state {
class Ctx;
}

namespace http_api {

// The served model (the active provider's, else the first provider's, else "qav") and "qav".
net::ServerResponse openai_models(state::Ctx& ctx);

// The model name that replies carry: the active provider's, else the first provider's, else "qav".
std::string served_model(state::Ctx& ctx);

// The request's messages as a history, one message per request message in order ("system" and
// "developer" → system, "assistant" → assistant, any other role → user; text parts joined with
// "\n"), and the URLs of every image part, in order of appearance.
struct FoldedMessages {
  std::vector<ai::ChatMessage> history;
  std::vector<std::string> images;
};
FoldedMessages fold_messages(const std::vector<OaiMessage>& messages);

// The text of one event of the chunk stream, "data: {json}\n\n", for a chunk of completion `id`
// with the delta's compact JSON and a finish reason (empty: null). Keys come out sorted, as a
// JSON map writes them.
class ChunkFormat {
 public:
  ChunkFormat(std::string_view id, int64_t created, std::string_view model);
  std::string event(std::string_view delta_json, std::string_view finish_reason = {}) const;
  // Appends the same event to `out`, its delta written by `delta(out)`: no string of its own.
  template <class WriteDelta>
  void event_into(std::string& out, WriteDelta&& delta, std::string_view finish_reason = {}) const {
    out.append(R"(data: {"choices":[{"delta":)");
    delta(out);
    end_into(out, finish_reason);
  }

 private:
  void end_into(std::string& out, std::string_view finish_reason) const;

  std::string tail_;  // after the finish reason: index, created, id, model, object
};

// POST "/v1/chat/completions" with its body already read. A client that hangs up (req.stop)
// stops the provider request; a streamed reply holds the address's running slot until the stream
// ends and stops the provider request when the client goes away.
net::ServerResponse openai_chat_completions(const std::shared_ptr<state::Ctx>& ctx, const net::ServerRequest& req,
                                            OaiRequest body);

}  // namespace http_api
