#include "app/shell_context.hpp"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/version.hpp"
#include "assets/table.hpp"
#include "crash/crash.hpp"

namespace app {

namespace shell_context_parts {

// A round badge: blue disc with a lighter ring, drawn once in code so that the program needs no
// image file.
std::vector<uint8_t> draw_icon(int n) {
  std::vector<uint8_t> px(static_cast<size_t>(n) * n * 4, 0);
  const double c = (n - 1) / 2.0, r = n * 0.46;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      double d = std::hypot(x - c, y - c);
      if (d > r) continue;
      uint8_t* p = &px[(static_cast<size_t>(y) * n + x) * 4];
      bool ring = d > r * 0.72 && d < r * 0.86;
      p[0] = ring ? 0xdd : 0x2b;
      p[1] = ring ? 0xe8 : 0x6c;
      p[2] = ring ? 0xff : 0xe0;
      p[3] = 0xff;
    }
  return px;
}

void* run_build(void* arg) {
  crash::prepare_thread();
  auto* out = static_cast<Result<ShellContext>*>(arg);
  *out = build_shell_context();
  return nullptr;
}

}  // namespace shell_context_parts

Result<ShellContext> build_shell_context() {
  using namespace shell_context_parts;
  ShellContext c;
  c.product_name = std::string(kName);
  c.identifier = std::string(app::kIdentifier);
  c.version = std::string(kVersion);
  c.subtitle = "桌面智能体中枢";
  c.icon_size = 32;
  c.icon_rgba = draw_icon(c.icon_size);
  c.assets = &assets::Table::embedded();
  if (c.icon_rgba.empty()) return fail("the application has no default window icon");
  if (!c.assets->find("/index.html")) return fail("the embedded front end has no index.html");
  return c;
}

std::shared_ptr<const ShellContext> build_shell_context_on_large_stack() {
  using namespace shell_context_parts;
  Result<ShellContext> out = fail("not built");
  pthread_attr_t attr;
  pthread_t th;
  bool made = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 8u << 20) == 0 &&
              pthread_create(&th, &attr, run_build, &out) == 0;
  pthread_attr_destroy(&attr);
  if (!made) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  pthread_join(th, nullptr);
  if (!out) {
    std::fprintf(stderr, "[QAV] the generated shell context failed during creation: %s\n", out.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::make_shared<const ShellContext>(std::move(*out));
}

}  // namespace app
