#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/screen.hpp"
#include "platform/x11/connection.hpp"

namespace platform {

namespace {

// The part of a rectangle that lies on the root window; false when nothing does.
bool clip_to_root(DisplayInfo& d, int root_w, int root_h) {
  const int64_t x0 = std::max<int64_t>(d.x, 0), y0 = std::max<int64_t>(d.y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{d.x} + d.width, root_w);
  const int64_t y1 = std::min<int64_t>(int64_t{d.y} + d.height, root_h);
  if (x1 <= x0 || y1 <= y0) return false;
  d.x = static_cast<int32_t>(x0);
  d.y = static_cast<int32_t>(y0);
  d.width = static_cast<uint32_t>(x1 - x0);
  d.height = static_cast<uint32_t>(y1 - y0);
  return true;
}

std::string atom_name(Display* dpy, Atom a) {
  if (a == None) return {};
  char* n = XGetAtomName(dpy, a);
  if (n == nullptr) return {};
  std::string s(n);
  XFree(n);
  return s;
}

// RandR 1.5 monitors, primary first; empty when the server has none to offer.
std::vector<DisplayInfo> randr_monitors(Display* dpy, Window root, int root_w, int root_h) {
  std::vector<DisplayInfo> out;
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &ev, &err) || !XRRQueryVersion(dpy, &major, &minor)) return out;
  if (major < 1 || (major == 1 && minor < 5)) return out;
  int n = 0;
  XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &n);
  if (mons == nullptr) return out;
  std::vector<DisplayInfo> rest;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = mons[i];
    if (m.width <= 0 || m.height <= 0) continue;
    DisplayInfo d{m.x, m.y, static_cast<uint32_t>(m.width), static_cast<uint32_t>(m.height), atom_name(dpy, m.name)};
    if (!clip_to_root(d, root_w, root_h)) continue;
    (m.primary ? out : rest).push_back(std::move(d));
  }
  XRRFreeMonitors(mons);
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

// Position and width in bits of a channel mask, for scaling the channel to 8 bits.
struct Channel {
  int shift = 0;
  int bits = 0;
  uint8_t get(unsigned long pixel, unsigned long mask) const {
    if (bits == 0) return 0;
    const unsigned long v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    const unsigned long max = (1ul << bits) - 1;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
};
Channel channel(unsigned long mask) {
  if (mask == 0) return {};
  return {std::countr_zero(mask), std::popcount(mask)};
}

}  // namespace

Result<std::vector<DisplayInfo>> list_displays() {
  auto conn = x11::Connection::open();
  if (!conn) return fail(conn.error());
  Display* dpy = (*conn)->dpy();
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  const int root_w = DisplayWidth(dpy, screen), root_h = DisplayHeight(dpy, screen);
  auto out = randr_monitors(dpy, root, root_w, root_h);
  // A protocol error while asking RandR only costs the monitor list; the root stands in.
  if (auto ok = (*conn)->sync(); !ok) {
    if ((*conn)->lost()) return fail(ok.error());
    out.clear();
  }
  if (out.empty()) out.push_back({0, 0, static_cast<uint32_t>(root_w), static_cast<uint32_t>(root_h), "screen"});
  return out;
}

Result<Capture> capture_display(const DisplayInfo& d) {
  auto conn = x11::Connection::open();
  if (!conn) return fail(conn.error());
  Display* dpy = (*conn)->dpy();
  const Window root = DefaultRootWindow(dpy);
  XImage* img = XGetImage(dpy, root, d.x, d.y, d.width, d.height, AllPlanes, ZPixmap);
  auto synced = (*conn)->sync();
  if (img == nullptr) {
    if (!synced) return fail(synced.error());
    return fail("XGetImage returned no image for {}x{} at ({}, {})", d.width, d.height, d.x, d.y);
  }
  struct Free {
    XImage* i;
    ~Free() { XDestroyImage(i); }
  } free_img{img};

  Capture c;
  c.width = static_cast<uint32_t>(img->width);
  c.height = static_cast<uint32_t>(img->height);
  c.rgba.resize(size_t{c.width} * c.height * 4);
  const Channel r = channel(img->red_mask), g = channel(img->green_mask), b = channel(img->blue_mask);
  const bool fast = img->bits_per_pixel == 32 &&
                    (img->byte_order == LSBFirst) == (std::endian::native == std::endian::little);
  uint8_t* out = c.rgba.data();
  for (int y = 0; y < img->height; ++y) {
    const char* row = img->data + static_cast<ptrdiff_t>(y) * img->bytes_per_line;
    for (int x = 0; x < img->width; ++x) {
      unsigned long px;
      if (fast) {
        uint32_t v;
        std::memcpy(&v, row + static_cast<ptrdiff_t>(x) * 4, 4);
        px = v;
      } else {
        px = XGetPixel(img, x, y);
      }
      *out++ = r.get(px, img->red_mask);
      *out++ = g.get(px, img->green_mask);
      *out++ = b.get(px, img->blue_mask);
      *out++ = 255;
    }
  }
  return c;
}

}  // namespace platform
