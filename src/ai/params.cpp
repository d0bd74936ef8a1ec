#include "ai/params.hpp"

#include "ai/adapter.hpp"
#include "util/utf8.hpp"

namespace ai {

bool is_loopback_base(std::string_view base_url) {
  std::string_view u = util::trim(base_url);
  std::string_view rest;
  if (u.starts_with("http://")) rest = u.substr(7);
  else if (u.starts_with("https://")) rest = u.substr(8);
  else return false;
  std::string_view host = rest.substr(0, rest.find('/'));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with("[")) {
    auto end = host.find(']');
    host = end == std::string_view::npos ? host : host.substr(0, end + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

Result<net::HttpClient> http_client_for(std::string_view base_url, uint64_t timeout_secs) {
  net::ClientOptions opts;
  opts.timeout = std::chrono::seconds(timeout_secs);
  opts.no_proxy = is_loopback_base(base_url);
  return net::HttpClient::build(opts);
}

void apply_params(std::string_view protocol, Json& body, const AiConfig& cfg) {
  if (auto p = protocol_named(protocol)) apply_params(*p, body, cfg);
}

void apply_params(Protocol protocol, Json& body, const AiConfig& cfg) {
  adapter::adapter_for(protocol).apply_params(body, cfg);
}

namespace adapter {

ReasoningBudget reasoning_budget(std::string_view effort) {
  if (effort == "low") return {2048, 6144, 1024};
  if (effort == "high") return {16384, 20480, 24576};
  return {8192, 12288, 8192};
}

}  // namespace adapter

}  // namespace ai
