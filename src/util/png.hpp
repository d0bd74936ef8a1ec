#pragma once
// PNG files of RGBA pixels (8 bits per channel) through libpng. Safe on any thread.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace util {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows without padding
};

// Writes the image to an open file (not closed here); the error is libpng's message.
Result<void> write_png(std::FILE* out, const RgbaImage& img);

// Reads a PNG file of any colour type as RGBA.
Result<RgbaImage> read_png(const std::filesystem::path& path);

}  // namespace util
