// The window's two schemes in a real WebKitGTK view on a private Xvfb: the app's pages from an
// asset table and local files through the asset scheme, as the page sees them (loads, refusals,
// byte ranges, a sandboxed preview), plus the window operations under their reserved names.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "assets/local_files.hpp"
#include "assets/serve.hpp"
#include "assets/table.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/gtk/bridge.hpp"
#include "state/ctx.hpp"
#include "support/asset_pack.hpp"
#include "support/webview.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The page's preview frame: its script runs, tries to read a data file and reports to the page.
constexpr const char* kPreview = R"(<!doctype html><body><script>
fetch(TARGET).then((r) => r.text()).then((t) => parent.postMessage("read:" + t, "*"),
                                        () => parent.postMessage("refused", "*"));
</script></body>)";

struct AssetsWebview : testing::Test {
  qav_test::TempDir dir;
  fs::path data, outside;
  std::shared_ptr<state::Ctx> ctx;
  assets::Table table;
  const assets::Table* served = &table;  // the pages' table: the small site, or the built front end
  std::shared_ptr<assets::LocalFiles> files;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<platform::gtk::Bridge> bridge;

  void SetUp() override {
    std::string why;
    if (!testsupport::webview_ready(&why)) GTEST_SKIP() << why;
    data = dir.path() / "data";
    outside = dir.path() / "outside";
    const fs::path site = dir.path() / "dist";
    testsupport::write_bytes(site / "index.html",
                             "<!doctype html><html><head><meta charset=utf-8>"
                             "<script type=module crossorigin src=/assets/app.js></script></head>"
                             "<body><div id=root></div></body></html>");
    testsupport::write_bytes(site / "assets" / "app.js", "document.getElementById('root').textContent = 'mounted';\n");
    auto pack = testsupport::pack_folder(site, dir.path() / "site.pack", &why);
    if (!pack) GTEST_SKIP() << why;
    auto t = assets::Table::load(std::move(*pack));
    ASSERT_TRUE(t) << t.error();
    table = std::move(*t);

    testsupport::write_bytes(data / "note.txt", "in the data folder");
    testsupport::write_bytes(data / "clip.bin", "0123456789abcdef");
    testsupport::write_bytes(outside / "secret.txt", "secret");
    testsupport::write_bytes(outside / "announced.txt", "announced");
    fs::create_symlink(outside / "secret.txt", data / "link.txt");
    std::string preview = kPreview;
    preview.replace(preview.find("TARGET"), 6, util::json::dump(util::json::Json(assets::file_url((data / "note.txt").string()))));
    testsupport::write_bytes(data / "preview.html", preview);

    ctx = state::Ctx::load_from(data);
    files = std::make_shared<assets::LocalFiles>([this] { return std::vector<fs::path>{data}; });
  }

  void open(std::string label = "main") {
    context = webkit_web_context_new_ephemeral();
    platform::gtk::serve_scheme(context, "qav", [this](std::string_view path, std::string_view) {
      return assets::serve(*served, path);
    });
    platform::gtk::serve_scheme(context, assets::kAssetScheme, [this](std::string_view path, std::string_view range) {
      return files->serve(path, range);
    });
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    platform::gtk::BridgeOptions options;
    options.window_label = std::move(label);
    bridge = platform::gtk::attach_bridge(view, ipc::make_dispatcher(ctx), ctx, options);
    ASSERT_NE(bridge, nullptr);
    ASSERT_TRUE(testsupport::load_and_wait(view, "qav://app/"));
  }

  void TearDown() override {
    bridge.reset();
    if (window) gtk_widget_destroy(window);
    if (context) g_object_unref(context);
    testsupport::pump_until([] { return false; }, 50ms);
  }

  util::json::Json js(std::string body) {
    body = "const url = (p) => window.__QAV__.assetUrl(p);\n" + body;
    auto r = testsupport::run_js(view, body);
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return nullptr;
    return *util::json::parse(r.json);
  }

  static std::string q(const fs::path& p) { return util::json::dump(util::json::Json(p.string())); }
};

}  // namespace

TEST_F(AssetsWebview, ThePageLoadsDataFilesAndAnnouncedOnesAndNothingElse) {
  open();
  files->note_event("file-preview", {{"session", "s"}, {"path", (outside / "announced.txt").string()}, {"kind", "md"}});
  auto r = js(R"JS(
    const read = async (p, headers) => {
      try {
        const res = await fetch(url(p), { headers: headers || {} });
        return [res.status, await res.text(), res.headers.get("Content-Range")];
      } catch (e) { return ["failed"]; }
    };
    return {
      root: document.getElementById("root").textContent,
      data: await read()JS" + q(data / "note.txt") + R"JS(),
      announced: await read()JS" + q(outside / "announced.txt") + R"JS(),
      outside: await read()JS" + q(outside / "secret.txt") + R"JS(),
      link: await read()JS" + q(data / "link.txt") + R"JS(),
      range: await read()JS" + q(data / "clip.bin") + R"JS(, { Range: "bytes=4-7" }),
    };
  )JS");
  EXPECT_EQ(r["root"], "mounted");  // the page's module script ran
  EXPECT_EQ(r["data"][0], 200);
  EXPECT_EQ(r["data"][1], "in the data folder");
  EXPECT_EQ(r["announced"][1], "announced");
  for (const char* refused : {"outside", "link"}) {
    SCOPED_TRACE(refused);
    EXPECT_TRUE(r[refused][0] == 403 || r[refused][0] == "failed") << r[refused];
    EXPECT_NE(r[refused].size() > 1 ? r[refused][1] : "", "secret");
  }
  EXPECT_EQ(r["range"][0], 206);
  EXPECT_EQ(r["range"][1], "4567");
  EXPECT_EQ(r["range"][2], "bytes 4-7/16");
}

TEST_F(AssetsWebview, APreviewRunsItsScriptButCannotFetch) {
  open();
  auto r = js(R"JS(
    const seen = [];
    window.addEventListener("message", (e) => seen.push(String(e.data)));
    const f = document.createElement("iframe");
    f.setAttribute("sandbox", "allow-scripts");
    f.src = url()JS" + q(data / "preview.html") + R"JS();
    document.body.appendChild(f);
    const until = Date.now() + 5000;
    while (!seen.length && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    return seen;
  )JS");
  ASSERT_EQ(r.size(), 1u) << r;
  EXPECT_EQ(r[0], "refused");
}

TEST_F(AssetsWebview, WindowOperationsAreGrantedToTheMainWindowOnly) {
  open();
  auto r = js(R"JS(
    const call = async (name, args) => {
      try { return ["ok", await window.__QAV__.invoke(name, args)]; } catch (e) { return ["err", e]; }
    };
    const moves = [];
    window.__QAV__.listen("window:moved", (e) => moves.push(e.payload));
    const out = {
      version: await call("app:version"),
      maximized: await call("window:is_maximized"),
      size: await call("window:outer_size"),
      monitor: await call("window:primary_monitor"),
      show: await call("window:show"),
      hide: await call("window:hide"),
      moved: await call("window:set_position", { x: 40, y: 30 }),
      bad: await call("window:set_position", { x: "left" }),
    };
    const until = Date.now() + 5000;
    while (!moves.some((m) => m.x === 40 && m.y === 30) && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    out.moves = moves;
    return out;
  )JS");
  EXPECT_EQ(r["version"], util::json::Json::parse(R"(["ok","0.6.22"])"));
  EXPECT_EQ(r["maximized"], util::json::Json::parse(R"(["ok",false])"));
  EXPECT_GE(r["size"][1]["width"].get<int>(), 400) << r["size"];
  EXPECT_EQ(r["monitor"][1]["workArea"]["size"]["width"], 1280) << r["monitor"];
  EXPECT_EQ(r["show"], util::json::Json::parse(R"(["err","window:show not allowed"])"));
  EXPECT_EQ(r["hide"][0], "err");
  EXPECT_EQ(r["moved"][0], "ok");
  EXPECT_EQ(r["bad"][0], "err");
  // The move reaches the page as a notification.
  EXPECT_NE(r["moves"].dump().find(R"({"x":40,"y":30})"), std::string::npos) << r["moves"];
  int x = 0, y = 0;
  EXPECT_TRUE(testsupport::pump_until([&] {
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    return x == 40 && y == 30;
  }, 30s)) << x << "," << y;
}

TEST_F(AssetsWebview, AnotherWindowGetsNoWindowOperations) {
  open("settings");
  auto r = js(R"JS(
    const out = [];
    for (const name of ["app:version", "window:minimize", "window:is_maximized"]) {
      try { out.push(await window.__QAV__.invoke(name, {})); } catch (e) { out.push(e); }
    }
    out.push(await window.__QAV__.invoke("subagent_running", {}));
    return out;
  )JS");
  EXPECT_EQ(r, util::json::Json::parse(
                   R"(["app:version not allowed","window:minimize not allowed","window:is_maximized not allowed",0])"));
}

// The built front end in the window's view: the views, the markdown pipeline and the math
// typesetter with its style sheet are chunks of their own, fetched through the app scheme under
// its content policy once the page is up.
TEST_F(AssetsWebview, TheBuiltFrontEndFetchesItsChunksWhenTheyAreNeeded) {
  if (std::string_view(QAV_FRONTEND_DIST).ends_with("/fixture/page")) GTEST_SKIP() << "built without the front end";
  testsupport::write_bytes(data / "sessions.json", R"({"sessions":[{"id":"a","title":"t",
    "created":"2025-01-02 10:00:00","updated":"2025-01-02 10:00:00","messages":[
    {"role":"user","content":"q"},{"role":"assistant","content":"**bold** and $a^2$"}]}],"active":"a"})");
  ctx = state::Ctx::load_from(data);
  served = &assets::Table::embedded();
  open();
  auto r = js(R"JS(
    const until = Date.now() + 20000;
    const wait = async (f) => {
      while (!f() && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
      return !!f();
    };
    const out = {
      tools: await wait(() => document.querySelector('[data-frame-view="tools"]')?.children.length > 0),
      bold: await wait(() => document.querySelector(".md strong")?.textContent === "bold"),
      math: await wait(() => document.querySelector(".md .math-inline .katex")),
    };
    out.font = out.math ? getComputedStyle(document.querySelector(".katex")).fontFamily : "";
    return out;
  )JS");
  EXPECT_EQ(r["tools"], true) << r;
  EXPECT_EQ(r["bold"], true) << r;
  EXPECT_EQ(r["math"], true) << r;
  EXPECT_NE(r["font"].get<std::string>().find("KaTeX"), std::string::npos) << r;
}
