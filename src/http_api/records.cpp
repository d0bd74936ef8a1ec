#include "http_api/records.hpp"

#include <fmt/format.h>

#include "net/router.hpp"
#include "net/url.hpp"
#include "util/record.hpp"

namespace http_api {

namespace {

// 1-based line and column of a byte offset, as clients' JSON tools count them.
std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

template <class T>
std::expected<T, net::ServerResponse> read_record(const net::ServerRequest& req) {
  // Content type, size and well-formedness first, with the router's own refusals.
  if (auto checked = net::json_body(req); !checked) return std::unexpected(std::move(checked.error()));
  namespace uj = util::json;
  const uj::Text text = uj::Text::copy(req.body);
  uj::Reader in(text, uj::kOutsideDepth);
  auto rec = uj::read_value<T>(in);
  if (rec) return std::move(*rec);
  const auto [line, column] = line_column(req.body, in.offset());
  const auto& e = rec.error();
  return std::unexpected(net::ServerResponse::text(
      fmt::format("Failed to deserialize the JSON body into the target type: {}: {} at line {} column {}",
                  e.path.empty() ? "." : e.path, e.message, line, column),
      422));
}

}  // namespace

std::expected<OaiRequest, net::ServerResponse> read_oai_request(const net::ServerRequest& req) {
  return read_record<OaiRequest>(req);
}

std::expected<RegisterReq, net::ServerResponse> read_register_req(const net::ServerRequest& req) {
  return read_record<RegisterReq>(req);
}

std::expected<std::map<std::string, std::string>, net::ServerResponse> query_map(const net::ServerRequest& req) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : net::parse_query_pairs(req.raw_query)) {
    if (!net::valid_utf8(k) || !net::valid_utf8(v)) {
      return std::unexpected(net::ServerResponse::text(
          "Failed to deserialize query string: invalid UTF-8 in a query name or value", 400));
    }
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

}  // namespace http_api
