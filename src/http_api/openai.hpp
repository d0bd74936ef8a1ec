#pragma once
// The OpenAI-compatible side of the local HTTP API: GET "/v1/models".
#include "net/http_types.hpp"

namespace state {
class Ctx;
}

namespace http_api {

// The served model (the active provider's, else the first provider's, else "qav") and "qav".
net::ServerResponse openai_models(state::Ctx& ctx);

}  // namespace http_api
