#include "commands/remote.hpp"
#include "config/config.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "state/ctx.hpp"

namespace ipc {

namespace {

// A dispatcher without the desktop runs no HTTP API: "restarting" it only reports the address
// the settings name. The desktop installs the real restart (app/desktop_seams).
Result<std::string> no_api_restart(const std::shared_ptr<state::Ctx>& ctx) {
  return ctx->config.with([](const config::Config& c) {
    return c.remote_enabled ? config::join_host_port(c.host, c.port) : std::string("disabled");
  });
}

}  // namespace

void register_remote_bodies(Dispatcher& d, commands::ApiRestart restart, std::function<void()> after_restart) {
  using namespace commands;
  if (!restart) restart = no_api_restart;
  d.set_body("get_lan_info", [](Call& c) { return answer(get_lan_info(c.ctx())); });
  d.set_body("get_remote_qr", [](Call& c) { return answer(get_remote_qr(c.ctx())); });
  d.set_body("qr_svg_url", [](Call& c) { return answer(qr_svg_url(c.str("url"))); });
  d.set_body("save_remote_config", [restart, after_restart](Call& c) {
    return answer(save_remote_config(c.ctx_ptr(), c.boolean("remoteEnabled"), c.str("host"), c.port("port"), restart,
                                     after_restart));
  });
  d.set_body("get_remote_config", [](Call& c) { return answer(get_remote_config(c.ctx())); });
  d.set_body("get_remote_status", [](Call& c) { return answer(get_remote_status(c.ctx())); });
  d.set_body("save_cloud_relay", [](Call& c) { return answer(save_cloud_relay(c.ctx(), c.str("url"))); });
  d.set_body("save_stun_servers", [](Call& c) { return answer(save_stun_servers(c.ctx(), c.strings("servers"))); });
  d.set_body("save_access_password", [](Call& c) {
    return answer(save_access_password(c.ctx(), c.str("password"), c.boolean("passwordEnabled")));
  });
  d.set_body("regenerate_client_key", [](Call& c) { return answer(regenerate_client_key(c.ctx())); });
  d.set_body("regenerate_access_password", [](Call& c) { return answer(regenerate_access_password(c.ctx())); });
}

}  // namespace ipc
