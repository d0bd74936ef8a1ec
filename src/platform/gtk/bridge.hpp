#pragma once
// The bridge between the main window's page and the command dispatcher (ipc/dispatcher.hpp), on
// WebKitGTK's script-message handler with reply. The page gets, in its top frame only and only
// on the app's own scheme, a small script that defines
//
//   window.__QAV__.invoke(name, args) -> Promise   resolves with the answer, rejects with the
//                                                   failure value (a string)
//   window.__QAV__.listen(name, cb) -> unlisten    cb({event, payload}) for every event `name`
//   window.__QAV__.assetUrl(path) -> string        the asset scheme's address of a local file
//                                                   (assets::file_url writes the same)
//
// Names beginning "app:" or "window:" are the window's own operations, answered on the GTK
// thread without the dispatcher (platform/gtk/window_ops.hpp lists them and the window's
// notifications, which arrive as events of those names); only a window labelled "main" may
// use them.
//
// Every call carries a random key made anew for each page load; a message without the current
// key is refused, so frames and pages that did not get the script cannot invoke. The view never
// leaves the app's scheme: other navigations and new windows are refused (links go out through
// the `open_external` command). Events of the context's event bus, from any thread, reach the
// page in the order they were emitted, batched once per turn of the GTK main loop.
//
// Everything here runs on the GTK main thread (the default main context); answers of commands
// that finish on other threads are handed to it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace ipc {
class Dispatcher;
class App;
}  // namespace ipc
namespace state {
class Ctx;
}

namespace platform::gtk {

// The scheme of the app's own pages ("qav://app/index.html").
inline constexpr std::string_view kAppScheme = "qav";
// The page's content policy: no frames, no remote scripts, nothing fetched from elsewhere.
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; frame-src 'none'; child-src 'none'; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'self'; form-action 'none'";

struct BridgeOptions {
  // The message handler's name: window.webkit.messageHandlers.<name>.
  std::string handler = "qav";
  // The label of the view's window: the window operations are granted to "main" only.
  std::string window_label = "main";
};

class Bridge {
 public:
  struct State;
  explicit Bridge(std::shared_ptr<State> state);
  // Detaches: the page's calls are refused, pending answers are dropped, events stop.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Messages refused so far (wrong or missing key, unreadable message).
  uint64_t refused() const;
  // Navigations refused so far.
  uint64_t blocked_navigations() const;

 private:
  std::shared_ptr<State> state_;
};

// Attaches to `view` (which must not have loaded the app's page yet for the first load to get
// the script): registers the message handler, installs the script for each load, guards
// navigation and forwards the events of `ctx`'s bus. Fails when the handler name is taken.
std::unique_ptr<Bridge> attach_bridge(WebKitWebView* view, std::shared_ptr<ipc::Dispatcher> dispatcher,
                                      std::shared_ptr<state::Ctx> ctx, BridgeOptions options = {});

// One file of the app's pages.
struct Asset {
  std::string content_type;
  std::string body;
};
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// Registers `scheme` on `context` as secure and CORS-enabled and answers its requests with
// `serve` (status, type, headers and body as given). An OPTIONS request (a preflight) gets 204
// allowing GET with a Range header from the app's pages.
void serve_scheme(WebKitWebContext* context, std::string_view scheme, platform::SchemeServe serve);

// Serves the app's scheme on `context` from `lookup` (the path after the host, "/" included;
// none: 404), every answer with `content_policy` as its Content-Security-Policy.
void serve_app_scheme(WebKitWebContext* context, AssetLookup lookup,
                      std::string content_policy = std::string(kContentPolicy));

// An application handle whose window work runs on the GTK main thread; `exit` ends the app.
std::shared_ptr<ipc::App> main_loop_app(std::function<void(int)> exit);

}  // namespace platform::gtk
