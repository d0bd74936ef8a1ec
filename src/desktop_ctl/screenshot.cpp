#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "desktop_ctl/desktop_ctl.hpp"
#include "platform/screen.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace desktop_ctl {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::system_category().message(e); }

// "%Y%m%d_%H%M%S" with the milliseconds as three digits right after the seconds.
std::string shot_stem(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000;
  return fmt::format("shot_{}{:03}", util::format_local(at, "%Y%m%d_%H%M%S"), ms < 0 ? ms + 1000 : ms);
}

}  // namespace

Rect clamp_crop(uint32_t width, uint32_t height, Rect r) {
  const uint32_t x = std::min(r.x, std::max(width, 1u) - 1);
  const uint32_t y = std::min(r.y, std::max(height, 1u) - 1);
  const uint32_t w = std::min(std::max(std::min(r.width, width - x), 1u), width - x);
  const uint32_t h = std::min(std::max(std::min(r.height, height - y), 1u), height - y);
  return {x, y, w, h};
}

Result<fs::path> save_shot(const fs::path& dir, const util::RgbaImage& img, std::chrono::system_clock::time_point at) {
  (void)util::ensure_dir(dir, 0700);
  const std::string stem = shot_stem(at);
  for (int n = 0;; ++n) {
    const fs::path path = dir / (n == 0 ? stem + ".png" : fmt::format("{}_{}.png", stem, n));
    // Exclusive create: a second shot within the same millisecond takes the next name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && n < 10000) continue;
      return fail("截图保存失败: {}", errno_text(errno));
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail("截图保存失败: {}", errno_text(e));
    }
    auto written = util::write_png(f, img);
    const bool flushed = std::fflush(f) == 0;
    const int e = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written || !flushed || !closed) {
      ::unlink(path.c_str());
      return fail("截图保存失败: {}", written ? errno_text(e) : written.error());
    }
    return path;
  }
}

Result<std::string> screenshot(const fs::path& image_dir, size_t display, std::optional<Rect> crop) {
  auto displays = platform::list_displays();
  if (!displays) return fail("枚举显示器失败: {}", displays.error());
  if (display >= displays->size())
    return fail("显示器 {} 不存在（共 {} 个，序号从 0 开始）", display, displays->size());
  auto cap = platform::capture_display((*displays)[display]);
  if (!cap)
    return fail("截屏失败: {}（macOS 需在 系统设置 → 隐私与安全性 → 屏幕录制 中授权 QAV；Linux Wayland 受限请用 X11）",
                cap.error());
  const size_t w = cap->width, h = cap->height;
  if ((w != 0 && h > std::numeric_limits<size_t>::max() / 4 / w) || w * h * 4 > cap->rgba.size())
    return fail("截屏数据尺寸异常");

  util::RgbaImage img;
  if (crop) {
    const Rect r = clamp_crop(cap->width, cap->height, *crop);
    img.width = r.width;
    img.height = r.height;
    img.rgba.resize(size_t{r.width} * r.height * 4);
    for (uint32_t row = 0; row < r.height; ++row) {
      const uint8_t* src = cap->rgba.data() + ((size_t{r.y} + row) * w + r.x) * 4;
      std::copy(src, src + size_t{r.width} * 4, img.rgba.data() + size_t{row} * r.width * 4);
    }
  } else {
    img.width = cap->width;
    img.height = cap->height;
    img.rgba = std::move(cap->rgba);
  }
  auto path = save_shot(image_dir, img, std::chrono::system_clock::now());
  if (!path) return fail(path.error());
  return util::lossy_utf8(path->string());
}

}  // namespace desktop_ctl
