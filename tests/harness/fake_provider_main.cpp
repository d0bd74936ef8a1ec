// The fake model provider (fakes/fake_provider.hpp) as a program of its own, for suites that
// run outside this process (the front end's browser suites). It starts on 127.0.0.1 with a port
// the system chooses, prints
//
//   FAKE_PROVIDER_READY {"port":N,"baseUrl":"http://127.0.0.1:N"}
//
// and then reads one JSON command per line from standard input:
//
//   {"default": REPLY}   {"push": REPLY}   {"model": "m", "reply": REPLY}   {"models": ["m1"]}
//   {"requireAuth": false}   {"requests": true} → prints "REQUESTS [{method,path,body}...]"
//
// REPLY: {"text", "textChunks", "reasoning", "toolCalls": [{"name","arguments"}], "media",
// "usage": {"input","output","cached"}, "errorStatus", "errorBody", "chunkDelayMs", "cutOff",
// "streamError", "hold", "holdAfter"}: with "hold": "name", the stream waits before its event
// number "holdAfter" until {"release": "name"} comes. It ends when standard input closes.
#include <cstdio>
#include <future>
#include <map>
#include <utility>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"

namespace {

using Json = nlohmann::json;

// Named holds of streams, released by a command.
struct Hold {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool done = false;
};
std::map<std::string, Hold> holds;

fakes::FakeReply reply_from(const Json& j) {
  fakes::FakeReply r;
  r.text = j.value("text", r.text);
  r.text_chunks = j.value("textChunks", std::vector<std::string>{});
  r.reasoning = j.value("reasoning", std::string());
  r.media = j.value("media", std::vector<std::string>{});
  if (j.contains("toolCalls"))
    for (const auto& c : j["toolCalls"])
      r.tool_calls.push_back({c.value("id", std::string()), c.value("name", std::string()),
                              c.value("arguments", Json::object()), {}});
  if (j.contains("usage")) {
    const auto& u = j["usage"];
    r.usage.input_tokens = u.value("input", r.usage.input_tokens);
    r.usage.output_tokens = u.value("output", r.usage.output_tokens);
    r.usage.cached_tokens = u.value("cached", r.usage.cached_tokens);
  }
  r.error_status = j.value("errorStatus", 0);
  r.error_body = j.value("errorBody", std::string());
  r.chunk_delay = std::chrono::milliseconds(j.value("chunkDelayMs", 0));
  r.cut_off = j.value("cutOff", false);
  r.stream_error = j.value("streamError", std::string());
  if (j.contains("hold")) {
    r.hold = holds[j["hold"].get<std::string>()].released;
    r.stall_after = j.value("holdAfter", size_t{0});
  }
  return r;
}

}  // namespace

int main() {
  fakes::FakeProvider provider;
  provider.start();
  std::printf("FAKE_PROVIDER_READY %s\n",
              Json{{"port", provider.port()}, {"baseUrl", provider.base_url()}}.dump().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    Json cmd = Json::parse(line, nullptr, false);
    if (!cmd.is_object()) {
      std::printf("ERROR not a JSON object\n");
    } else if (cmd.contains("default")) {
      provider.set_default(reply_from(cmd["default"]));
    } else if (cmd.contains("push")) {
      provider.push(reply_from(cmd["push"]));
    } else if (cmd.contains("model")) {
      provider.set_for_model(cmd["model"].get<std::string>(), reply_from(cmd.value("reply", Json::object())));
    } else if (cmd.contains("models")) {
      provider.set_models(cmd["models"].get<std::vector<std::string>>());
    } else if (cmd.contains("release")) {
      Hold& h = holds[cmd["release"].get<std::string>()];
      if (!std::exchange(h.done, true)) h.release.set_value();
    } else if (cmd.contains("requireAuth")) {
      provider.set_require_auth(cmd["requireAuth"].get<bool>());
    } else if (cmd.contains("requests")) {
      Json out = Json::array();
      for (const auto& r : provider.requests())
        out.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
      std::printf("REQUESTS %s\n", out.dump().c_str());
    }
    std::printf("OK\n");
    std::fflush(stdout);
  }
  provider.stop();
  return 0;
}
