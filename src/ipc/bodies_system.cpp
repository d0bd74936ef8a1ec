// The audit, dashboard and diagnostics commands, and the window's ties to the system: the
// command-line link, elevation, opening paths and links, saving copies, port checks, web pages
// and uploaded documents.
#include "commands/diagnostics.hpp"
#include "commands/install_cli.hpp"
#include "commands/system.hpp"
#include "commands/web.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"

namespace ipc {

void register_system_bodies(Dispatcher& d) {
  using namespace commands;
  d.set_body("list_audit", [](Call& c) { return answer(list_audit(c.ctx())); });
  d.set_body("clear_audit", [](Call& c) { return answer(clear_audit(c.ctx())); });
  d.set_body("delete_audit_entry", [](Call& c) { return answer(delete_audit_entry(c.ctx(), c.str("id"))); });
  d.set_body("get_overview", [](Call& c) { return answer(get_overview(c.ctx())); });
  d.set_body("get_diagnostics", [](Call& c) { return answer(get_diagnostics(c.ctx())); });
  d.set_body("ui_mounted", [](Call& c) {
    ui_mounted(c.ctx());
    return answer(Json(nullptr));
  });

  d.set_body("install_cli", [](Call& c) { return answer(install_cli_impl(c.ctx())); });
  d.set_body("get_elevation", [](Call& c) { return answer(get_elevation(c.ctx())); });
  d.set_body("set_elevation", [](Call& c) {
    App& app = c.app();
    return answer(set_elevation(c.ctx(), c.boolean("enabled"), [&app](int code) { app.exit(code); }));
  });
  d.set_body("open_path", [](Call& c) {
    return answer(open_path(c.ctx(), c.str("path"), c.opt_bool("reveal").value_or(false)));
  });
  d.set_body("open_external", [](Call& c) { return answer(open_external(c.str("url"))); });
  d.set_body("save_file_as", [](Call& c) {
    App& app = c.app();
    UiRunner on_ui = [&app](std::function<void()> fn) { app.on_ui(std::move(fn)); };
    return answer(save_file_as(on_ui, c.str("path"), c.opt_str("suggestedName"), c.stop()));
  });
  d.set_body("check_port", [](Call& c) { return answer(check_port(c.str("host"), c.port("port"))); });
  d.set_body("fetch_webpage", [](Call& c) { return answer(fetch_webpage(c.str("url"), c.stop())); });
  d.set_body("extract_file", [](Call& c) { return answer(extract_file(c.str("filename"), c.str("data"))); });
}

}  // namespace ipc
