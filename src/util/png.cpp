#include "util/png.hpp"

#include <png.h>

namespace util {

Result<void> write_png(std::FILE* out, const RgbaImage& img) {
  if (img.rgba.size() < size_t{img.width} * img.height * 4) return fail("pixel data shorter than the image");
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  p.width = img.width;
  p.height = img.height;
  p.format = PNG_FORMAT_RGBA;
  const bool ok = png_image_write_to_stdio(&p, out, 0, img.rgba.data(), static_cast<png_int_32>(img.width * 4), nullptr);
  std::string msg = p.message;
  png_image_free(&p);
  if (!ok) return fail(msg.empty() ? std::string("PNG encoding failed") : msg);
  return {};
}

Result<RgbaImage> read_png(const std::filesystem::path& path) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&p, path.c_str())) return fail(std::string(p.message));
  p.format = PNG_FORMAT_RGBA;
  RgbaImage img{p.width, p.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(p))};
  const bool ok = png_image_finish_read(&p, nullptr, img.rgba.data(), 0, nullptr);
  std::string msg = p.message;
  png_image_free(&p);
  if (!ok) return fail(msg);
  return img;
}

}  // namespace util
