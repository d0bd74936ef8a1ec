#pragma once
// The remote-access commands of the main window: the network information, the pairing payload
// and its QR code, and the remote-access settings. Each takes the shared context and its typed
// arguments and returns the command's JSON answer (keys sorted) or its error text. Any thread;
// the configuration lock is held only to read or change fields, never across a probe, a file
// write or the restart of the HTTP API. Every saving command raises the configuration's revision
// by one, saves "config.json" and then appends one audit record (actor "local-user").
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

// The network probe the payload uses: the configured STUN servers in, the network information
// object out. Empty: netinfo::lan_probe.
using LanProbe = std::function<Json(const std::optional<std::vector<std::string>>& servers)>;

// {"lan", "lan6", "nat", "pub4", "pub4_alt", "pub6"} of a fresh probe with the configured servers.
Json get_lan_info(state::Ctx& ctx);

// The pairing payload. The first call while the relay id is empty makes it (saved, revision + 1,
// audited "remote.relay_id" by "local-app"); every call probes the network anew. Without a
// configured relay, "methods"."relay" is "".
Result<Json> qr_payload(state::Ctx& ctx, const LanProbe& probe = {});
// {"payload", "svg"}: the payload and the QR code of its "enc" text.
Result<Json> get_remote_qr(state::Ctx& ctx, const LanProbe& probe = {});
// The QR code of an https URL, as an SVG document.
Result<std::string> qr_svg_url(std::string_view url);

// The SVG document of the QR code of `text` (level M, smallest version, quiet zone of 4 modules,
// at least 220 pixels square), or the encoder's error.
Result<std::string> qr_svg(std::string_view text);
// The modules per side of that code (for tests and callers that size it).
Result<int> qr_width(std::string_view text);
// The module size in pixels for a code of `width` modules per side.
int qr_module_px(int width);

// What save_remote_config calls after saving: restarts the HTTP API and returns its address
// text ("disabled" when remote access is off) or the restart's error.
using ApiRestart = std::function<Result<std::string>(const std::shared_ptr<state::Ctx>&)>;

Result<Json> save_remote_config(const std::shared_ptr<state::Ctx>& ctx, bool remote_enabled, std::string_view host,
                                uint16_t port, const ApiRestart& restart,
                                const std::function<void()>& after_restart = {});
Json get_remote_config(state::Ctx& ctx);
Json get_remote_status(state::Ctx& ctx);
Result<Json> save_cloud_relay(state::Ctx& ctx, std::string_view url);
Result<Json> save_stun_servers(state::Ctx& ctx, const std::vector<std::string>& servers);
Result<Json> save_access_password(state::Ctx& ctx, std::string_view password, bool password_enabled);
Result<Json> regenerate_client_key(state::Ctx& ctx);
Result<Json> regenerate_access_password(state::Ctx& ctx);

}  // namespace commands
