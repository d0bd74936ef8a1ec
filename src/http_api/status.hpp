#pragma once
// The HTTP API's status routes: health, the release check, the staged update and its download,
// the pairing payload, the context size of the active session and the audit log. Thin adapters
// over the services that own each answer; none writes an audit record. Any thread; the download
// and the pairing payload block for as long as their service takes.
#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "net/http_types.hpp"
#include "update/update.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace http_api {

// The update service the routes call; an empty member calls update::fetch_latest or
// update::download_update.
struct UpdateService {
  std::function<Result<update::LatestInfo>()> fetch_latest;
  std::function<Result<nlohmann::json>(state::Ctx&)> download;
};

// GET "/api/health": 200 {"ok": true, "service": "QAV", "time": local time}.
net::ServerResponse health();
// GET "/api/update/check": 200 {"current", "has_update", "latest", "notes", "url"}; 502 with the
// release check's message as text.
net::ServerResponse update_check(const UpdateService& service);
// GET "/api/update/status": 200 {"current", "downloaded"[, "update": the state file's value]}.
net::ServerResponse update_status(state::Ctx& ctx);
// POST "/api/update/download": 200 the download's status object; 502 with its message as text.
net::ServerResponse update_download_route(state::Ctx& ctx, const UpdateService& service);
// GET "/api/qr": 200 the pairing payload; 500 with its message as text.
net::ServerResponse qr_route(state::Ctx& ctx);
// GET "/api/context/metrics": 200 {"est_tokens", "max_context" (null when unknown),
// "session_id"} of the active session; 400 "会话不存在" as text.
net::ServerResponse context_metrics_route(state::Ctx& ctx);
// GET "/api/audit": 200 {"entries": [...]}, oldest first.
net::ServerResponse list_audit(state::Ctx& ctx);

}  // namespace http_api
