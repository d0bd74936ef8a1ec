#pragma once
// The UI test mode of development builds (CMake option QAV_UI_TEST_BRIDGE): `qav --qav-ui-test`
// runs the desktop start-up with a recording shell in place of the toolkit, and serves the
// window's page to a browser on 127.0.0.1 (a port the system chooses) instead of a web view.
// Once the server listens the process prints one line to standard output:
//
//   QAV_UI_READY {"port":N,"token":"<64 hex digits>"}
//
// Every request must come from loopback and carry the per-run token: the first page address
// gives it as "?qav_token=…", which is answered with a redirect that sets it as an HttpOnly,
// SameSite=Strict cookie; scripts of the harness may send it as "x-qav-token" instead. Routes:
//
//   GET  /…                     the app's pages, as the app's scheme serves them
//   GET  /__qav/asset/<path>    a local file, as the asset scheme serves it
//   POST /__qav/invoke          {"cmd","args"} through the command dispatcher, or for the names
//                               "app:…" and "window:…" the window's operations (as the window's
//                               bridge has them), answered from the recorded window state
//                               → {"ok":true,"value":…} | {"ok":false,"error":…}
//   GET  /__qav/events          server-sent events: data [name, payload] for every backend event
//                               and window notification ("window:focus", "window:moved",
//                               "window:file-drop"); an item "event: ready" first
//   GET  /__qav/commands        the dispatcher's command names
//   GET  /__qav/version         the application version
//   GET  /__qav/window-log      every call the shell received, in order: [{"op","args"}]
//   POST /__qav/hook            {"kind",…}: "focus" {"focused"}, "moved" {"x","y"},
//                               "drag" {"type","paths","position"} raise window notifications;
//                               "save-dialog" {"path": text|null} answers the next save dialog;
//                               "refuse-hotkey" {"error": text|null} refuses hotkey grabs;
//                               "fail-next" {"cmd","error"} fails that command's next call;
//                               "window-state" {"maximized","position","size","monitor"};
//                               "emit" {"name","count","payload"} emits that many backend
//                               events (payload plus "n") from a thread
//
// The pages come from the asset pack named by QAV_UI_PACK when it is set (tools/pack_assets.mjs
// writes one; the browser suites pack the app with its gallery pages), else from the program's
// own table.
//
// With QAV_UI_TEST_HOLD_WORKER set, every worker start waits just before its process is started
// until the program's file at the path it was started from is another file (an update was
// installed over it) or the supervision stops; each such wait prints "QAV_UI_WORKER_HELD" to
// standard output.
#include <string_view>

namespace app::ui_test {

inline constexpr std::string_view kFlag = "--qav-ui-test";

// Puts the recording shell in place of the toolkit. Call before the start when the arguments
// hold kFlag.
void install();

}  // namespace app::ui_test
