#pragma once
// GTK and WebKitGTK for the suites that drive a real web view: a private Xvfb and GTK set up once
// per test process (the server is ended by its pid when the process ends), the main loop pumped
// until a condition holds, and JavaScript run in a view with its result as JSON.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace testsupport {

// True once GTK runs on a private Xvfb; otherwise false with the reason in `why`.
bool webview_ready(std::string* why);

// Iterates the default main context until `done` holds or `limit` passes; whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Loads `uri` (or reloads the page, when `uri` is null) and pumps until that load has finished.
// Waiting for "not loading" instead can pass before the load has begun.
bool load_and_wait(WebKitWebView* view, const char* uri, std::chrono::milliseconds limit = std::chrono::seconds(20));

struct JsOutcome {
  bool ok = false;
  std::string json;   // the result as JSON text ("undefined" results give "null")
  std::string error;  // the exception's text, or "timed out"
};

// Runs `body` as the body of an async JavaScript function in the view's page (its promise is
// awaited) and waits for the outcome, pumping the main loop.
JsOutcome run_js(WebKitWebView* view, std::string_view body, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace testsupport
