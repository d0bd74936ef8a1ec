#pragma once
// The request records of the local HTTP API's typed routes and the extractors that read a
// request's body into them or its query into a map, answering the request themselves when that
// fails. Pure functions on the request; any thread.
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "net/http_types.hpp"
#include "util/record_fields.hpp"

namespace http_api {

// One message of an OpenAI-style chat request: the speaker and the content exactly as sent
// (null when absent). Other members are read past.
struct OaiMessage {
  std::string role;
  nlohmann::json content;
};

// The body of POST "/v1/chat/completions": the conversation, oldest first, and whether the reply
// is streamed. Other members ("model", "temperature", ...) are read past.
struct OaiRequest {
  std::vector<OaiMessage> messages;
  bool stream = false;
};

// The body of POST "/api/tools": a remote tool to register.
struct RegisterReq {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  std::string url;
};

// The body read into a record, or the answer that refuses it: the router's refusals for a body
// that is not JSON (415, 413, 400), then 422 with "Failed to deserialize the JSON body into the
// target type: {path}: {message} at line {l} column {c}" for JSON that does not fit (the path
// "messages[1].role", "." for the body itself).
std::expected<OaiRequest, net::ServerResponse> read_oai_request(const net::ServerRequest& req);
std::expected<RegisterReq, net::ServerResponse> read_register_req(const net::ServerRequest& req);

// The request's query as a map (form-decoded; of repeated names the first wins), or 400
// "Failed to deserialize query string: {why}" when a name or value does not decode to UTF-8.
std::expected<std::map<std::string, std::string>, net::ServerResponse> query_map(const net::ServerRequest& req);

}  // namespace http_api

template <>
struct util::json::Record<http_api::OaiMessage> {
  static constexpr std::string_view name = "OaiMessage";
  static constexpr auto fields = std::tuple{field("role", &http_api::OaiMessage::role),
                                            field("content", &http_api::OaiMessage::content, kDefault)};
};

template <>
struct util::json::Record<http_api::OaiRequest> {
  static constexpr std::string_view name = "OaiRequest";
  static constexpr auto fields = std::tuple{field("messages", &http_api::OaiRequest::messages),
                                            field("stream", &http_api::OaiRequest::stream, kDefault)};
};

template <>
struct util::json::Record<http_api::RegisterReq> {
  static constexpr std::string_view name = "RegisterReq";
  static constexpr auto fields = std::tuple{field("name", &http_api::RegisterReq::name),
                                            field("description", &http_api::RegisterReq::description, kDefault),
                                            field("parameters", &http_api::RegisterReq::parameters, kDefault),
                                            field("url", &http_api::RegisterReq::url)};
};
