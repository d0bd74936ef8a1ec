#include "platform/gtk/bridge.hpp"

#include "assets/local_files.hpp"
#include "platform/gtk/window_ops.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "events/bus.hpp"
#include "ipc/dispatcher.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"

namespace platform::gtk {

namespace {

// The page's side. KEY and HANDLER are filled in per load. The handler's postMessage is taken
// at document start, before any page script could replace it.
constexpr std::string_view kShim = R"JS((() => {
  const KEY = "@KEY@";
  const handler = window.webkit.messageHandlers["@HANDLER@"];
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const invoke = (cmd, args) => {
    let msg;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args)
                                               : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      msg = JSON.stringify([KEY, String(cmd), null, Array.from(view)]);
    } else {
      msg = JSON.stringify([KEY, String(cmd), args === undefined ? {} : args]);
    }
    return post(msg).then((s) => {
      const v = JSON.parse(s.slice(1));
      if (s[0] === "1") return v;
      throw v;
    });
  };
  const listen = (event, cb) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (e) => cb(e);
    set.add(entry);
    // Each stream has a name of its own: the name goes with its last handler.
    return () => {
      set.delete(entry);
      if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
    };
  };
  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      const set = listeners.get(event);
      if (!set) continue;
      for (const cb of [...set]) {
        try { cb({ event, payload }); } catch (e) { console.error(e); }
      }
    }
  };
  const assetUrl = (path) => "qav-asset://localhost/" + encodeURIComponent(String(path))
    .replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
  Object.defineProperty(window, "__QAV__", { value: Object.freeze({ invoke, listen, assetUrl }) });
  Object.defineProperty(window, "__qavDeliver", { value: deliver });
})();)JS";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.size() > kAppScheme.size() + 3 && u.starts_with(kAppScheme) && u.substr(kAppScheme.size(), 3) == "://";
}

}  // namespace

struct Bridge::State : std::enable_shared_from_this<Bridge::State> {
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;
  std::shared_ptr<ipc::Dispatcher> dispatcher;
  std::shared_ptr<state::Ctx> ctx;
  BridgeOptions options;
  std::string key;  // GTK thread only
  std::atomic<bool> alive{true};
  std::atomic<uint64_t> refused{0}, blocked{0};
  gulong message_id = 0, load_id = 0, policy_id = 0;
  events::Subscription events;
  std::shared_ptr<void> window_watch;  // GTK thread only

  // Events waiting for the next turn of the main loop.
  std::mutex mu;
  std::string pending;  // "[name,payload],[name,payload]..."
  bool scheduled = false;

  void new_key() {
    key = util::random_hex(32);
    std::string src = replace_all(std::string(kShim), "@KEY@", key);
    src = replace_all(std::move(src), "@HANDLER@", options.handler);
    const std::string allow = std::string(kAppScheme) + "://*/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_remove_all_scripts(manager);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }

  // The payload comes as JSON text (as the worker sent it, or written once by the bus) and goes
  // into the page's script as it is.
  void queue_event(const std::string& name, std::string_view payload) {
    const std::string name_json = util::json::dump(nlohmann::json(name));
    bool schedule = false;
    {
      std::lock_guard g(mu);
      if (!pending.empty()) pending += ',';
      pending += '[';
      pending += name_json;
      pending += ',';
      pending += payload;
      pending += ']';
      if (!scheduled) schedule = scheduled = true;
    }
    if (schedule) {
      auto* self = new std::shared_ptr<State>(shared_from_this());
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            (*static_cast<std::shared_ptr<State>*>(p))->flush_events();
            return G_SOURCE_REMOVE;
          },
          self, [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    }
  }

  void flush_events() {
    std::string batch;
    {
      std::lock_guard g(mu);
      batch.swap(pending);
      scheduled = false;
    }
    if (!alive || batch.empty()) return;
    std::string script = "window.__qavDeliver && window.__qavDeliver([" + batch + "]);";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
};

namespace {

// A pending reply: the WebKit object is used and released on the GTK thread only.
struct PendingReply {
  std::shared_ptr<Bridge::State> state;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;

  PendingReply(std::shared_ptr<Bridge::State> s, WebKitScriptMessageReply* r, JSCContext* c)
      : state(std::move(s)), reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void send(const std::string& text) {
    if (!state->alive) return;
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

std::string reply_text(const ipc::Answer& a) {
  return (a.ok ? "1" : "0") + (a.text.empty() ? util::json::dump(a.value) : a.text);
}

// Releases a pending reply on the GTK thread, wherever its owner lets it go (a dispatcher that
// shuts down drops unanswered invocations on its own threads).
struct DeleteOnMain {
  void operator()(PendingReply* p) const {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, p,
        [](gpointer q) { delete static_cast<PendingReply*>(q); });
  }
};
using PendingPtr = std::unique_ptr<PendingReply, DeleteOnMain>;

// Hands `text` to the pending reply on the GTK thread; from any thread.
void answer_on_main(PendingPtr pending, std::string text) {
  struct Delivery {
    PendingReply* pending;
    std::string text;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* d = static_cast<Delivery*>(p);
        d->pending->send(d->text);
        return G_SOURCE_REMOVE;
      },
      new Delivery{pending.release(), std::move(text)},
      [](gpointer p) {
        auto* d = static_cast<Delivery*>(p);
        delete d->pending;
        delete d;
      });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& st = *static_cast<Bridge::State*>(data);
  PendingPtr pending(new PendingReply(st.shared_from_this(), reply, jsc_value_get_context(value)));
  auto refuse = [&] {
    ++st.refused;
    pending->send(reply_text(ipc::Answer::failure("IPC call refused")));
    return TRUE;
  };
  if (!st.alive || !jsc_value_is_string(value)) return refuse();
  // The page's text is let go before its tree is built: a message's pictures are tens of MB.
  gchar* raw = jsc_value_to_string(value);
  auto text = util::json::Text::copy(raw ? std::string_view(raw) : std::string_view());
  g_free(raw);
  auto msg = util::json::parse_limited(text, util::json::kStoreDepth);
  text = util::json::Text();
  // [key, name, args] or [key, name, null, bytes]
  if (!msg || !msg->is_array() || msg->size() < 3 || !(*msg)[0].is_string() || !(*msg)[1].is_string()) return refuse();
  const auto& key = (*msg)[0].get_ref<const std::string&>();
  if (!security::constant_time_equal(key, st.key)) return refuse();
  std::string name = (*msg)[1].get<std::string>();
  if (window_ops::reserved(name)) {
    pending->send(reply_text(window_ops::call(st.view, st.options.window_label, name, (*msg)[2])));
    return TRUE;
  }
  ipc::Payload payload;
  if (msg->size() >= 4 && (*msg)[3].is_array()) {
    std::string bytes;
    for (const auto& b : (*msg)[3]) bytes.push_back(static_cast<char>(b.is_number_unsigned() ? b.get<unsigned>() : 0));
    payload = ipc::Payload::raw(std::move(bytes));
  } else {
    payload = ipc::Payload::json(std::move((*msg)[2]));
  }
  st.dispatcher->invoke(name, std::move(payload), [pending = std::move(pending)](ipc::Answer a) mutable {
    answer_on_main(std::move(pending), reply_text(a));
  });
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<Bridge::State*>(data)->new_key();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto& st = *static_cast<Bridge::State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    ++st.blocked;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  // Frames of file previews load local files; they get no bridge (the script is for the app's
  // scheme only) and run sandboxed by the asset scheme's policy.
  if (is_app_uri(uri) || (uri && std::string_view(uri).starts_with(std::string(assets::kAssetScheme) + "://")))
    return FALSE;
  ++st.blocked;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

Bridge::Bridge(std::shared_ptr<State> state) : state_(std::move(state)) {}

Bridge::~Bridge() {
  auto& st = *state_;
  st.alive = false;
  st.events.unsubscribe();
  st.window_watch.reset();
  g_signal_handler_disconnect(st.manager, st.message_id);
  g_signal_handler_disconnect(st.view, st.load_id);
  g_signal_handler_disconnect(st.view, st.policy_id);
  webkit_user_content_manager_unregister_script_message_handler(st.manager, st.options.handler.c_str());
  webkit_user_content_manager_remove_all_scripts(st.manager);
  g_object_unref(st.manager);
  g_object_unref(st.view);
}

uint64_t Bridge::refused() const { return state_->refused.load(); }
uint64_t Bridge::blocked_navigations() const { return state_->blocked.load(); }

std::unique_ptr<Bridge> attach_bridge(WebKitWebView* view, std::shared_ptr<ipc::Dispatcher> dispatcher,
                                      std::shared_ptr<state::Ctx> ctx, BridgeOptions options) {
  auto st = std::make_shared<Bridge::State>();
  st->view = WEBKIT_WEB_VIEW(g_object_ref(view));
  st->manager = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)));
  st->dispatcher = std::move(dispatcher);
  st->ctx = std::move(ctx);
  st->options = std::move(options);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(st->manager, st->options.handler.c_str(),
                                                                              nullptr)) {
    g_object_unref(st->manager);
    g_object_unref(st->view);
    return nullptr;
  }
  std::string signal = "script-message-with-reply-received::" + st->options.handler;
  st->message_id = g_signal_connect(st->manager, signal.c_str(), G_CALLBACK(on_message), st.get());
  st->load_id = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), st.get());
  st->policy_id = g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), st.get());
  st->new_key();
  {
    std::weak_ptr<Bridge::State> weak = st;
    st->window_watch = window_ops::watch(view, [weak](const std::string& name, const ipc::Json& payload) {
      if (auto s = weak.lock()) s->queue_event(name, util::json::dump(payload));
    });
  }
  if (st->ctx) {
    std::weak_ptr<Bridge::State> weak = st;
    st->events = st->ctx->events.subscribe_all_text([weak](const std::string& name, std::string_view payload) {
      if (auto s = weak.lock()) s->queue_event(name, payload);
    });
  }
  return std::make_unique<Bridge>(std::move(st));
}

namespace {

void finish(WebKitURISchemeRequest* request, assets::Response r) {
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are set, WebKit reads the type from them: without it here, "nosniff" makes it
  // refuse every stylesheet.
  soup_message_headers_append(headers, "Content-Type", r.type.c_str());
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void serve_scheme(WebKitWebContext* context, std::string_view scheme, platform::SchemeServe serve) {
  const std::string name(scheme);
  webkit_web_context_register_uri_scheme(
      context, name.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto& serve = *static_cast<platform::SchemeServe*>(data);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        if (method && std::strcmp(method, "OPTIONS") == 0) {
          assets::Response r;
          r.status = 204;
          r.type = "text/plain";
          r.headers = {{"Access-Control-Allow-Origin", "qav://app"},
                       {"Access-Control-Allow-Methods", "GET"},
                       {"Access-Control-Allow-Headers", "Range"}};
          finish(request, std::move(r));
          return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        const char* range = nullptr;
        if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
          range = soup_message_headers_get_one(h, "Range");
        finish(request, serve(path && *path ? std::string_view(path) : std::string_view("/"),
                              range ? std::string_view(range) : std::string_view()));
      },
      new platform::SchemeServe(std::move(serve)), [](gpointer p) { delete static_cast<platform::SchemeServe*>(p); });
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, name.c_str());
}

void serve_app_scheme(WebKitWebContext* context, AssetLookup lookup, std::string content_policy) {
  serve_scheme(context, kAppScheme,
               [lookup = std::move(lookup), policy = std::move(content_policy)](std::string_view path, std::string_view) {
                 assets::Response r;
                 auto asset = lookup(path);
                 if (!asset) {
                   r.status = 404;
                   r.type = "text/plain";
                   return r;
                 }
                 r.type = std::move(asset->content_type);
                 r.body = std::move(asset->body);
                 r.headers.emplace_back("Content-Security-Policy", policy);
                 return r;
               });
}

std::shared_ptr<ipc::App> main_loop_app(std::function<void(int)> exit) {
  class MainLoopApp : public ipc::App {
   public:
    explicit MainLoopApp(std::function<void(int)> e) : exit_(std::move(e)) {}
    void on_ui(std::function<void()> fn) override {
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }
    void exit(int code) override {
      if (exit_) exit_(code);
    }

   private:
    std::function<void(int)> exit_;
  };
  return std::make_shared<MainLoopApp>(std::move(exit));
}

}  // namespace platform::gtk
