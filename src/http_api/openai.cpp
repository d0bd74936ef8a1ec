#include "http_api/openai.hpp"

#include <nlohmann/json.hpp>

#include "ai/settings_store.hpp"
#include "state/ctx.hpp"

namespace http_api {

net::ServerResponse openai_models(state::Ctx& ctx) {
  std::string served = "qav";
  {
    auto ai = ctx.ai_config.lock();
    const auto& providers = ai->providers;
    if (!providers.empty()) {
      served = providers.front().model;
      for (const auto& p : providers)
        if (p.active) {
          served = p.model;
          break;
        }
    }
  }
  auto entry = [](const std::string& id) {
    return nlohmann::json{{"created", 0}, {"id", id}, {"object", "model"}, {"owned_by", "qav"}};
  };
  return net::ServerResponse::json(
      nlohmann::json{{"data", nlohmann::json::array({entry(served), entry("qav")})}, {"object", "list"}});
}

}  // namespace http_api
