// Preloaded into the program by the desktop suite: the tray indicator library's own request for
// the session bus is answered 300 ms late, as on a loaded machine where its thread comes last,
// while every other request (its watch of the watcher's name included) is answered as usual.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include <gio/gio.h>

namespace {

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct LateAnswer {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source;
  GAsyncResult* result;
};

gboolean late_bus_answer_fire(gpointer p) {
  auto* a = static_cast<LateAnswer*>(p);
  a->callback(a->source, a->result, a->data);
  g_object_unref(a->result);
  delete a;
  return G_SOURCE_REMOVE;
}

void late_bus_answer_hold(GObject* source, GAsyncResult* result, gpointer p) {
  auto* a = static_cast<LateAnswer*>(p);
  a->source = source;
  a->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(300, late_bus_answer_fire, a);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void g_bus_get(GBusType type, GCancellable* cancellable,
                                                                 GAsyncReadyCallback callback, gpointer data) {
  static const auto real = reinterpret_cast<BusGet>(::dlsym(RTLD_NEXT, "g_bus_get"));
  Dl_info caller{};
  if (::dladdr(__builtin_return_address(0), &caller) && caller.dli_fname &&
      std::strstr(caller.dli_fname, "ayatana-appindicator")) {
    std::fputs("late_bus_answer: held the tray library's bus answer back\n", stderr);
    real(type, cancellable, late_bus_answer_hold, new LateAnswer{callback, data, nullptr, nullptr});
    return;
  }
  real(type, cancellable, callback, data);
}
