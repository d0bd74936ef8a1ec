#include "assets/table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "util/dynlib.hpp"

namespace assets {

namespace table_parts {

constexpr std::string_view kMagic = "QAVPACK1";

struct Reader {
  std::string_view s;
  size_t at = 0;
  bool ok = true;
  uint32_t u(int bytes) {
    if (!ok || s.size() - at < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    at += bytes;
    return v;
  }
  std::string_view text(size_t n) {
    if (!ok || s.size() - at < n) {
      ok = false;
      return {};
    }
    auto v = s.substr(at, n);
    at += n;
    return v;
  }
};

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace table_parts

Result<Table> Table::parse(std::string_view pack) {
  using namespace table_parts;
  Reader r{pack};
  if (r.text(kMagic.size()) != kMagic) return fail("not an asset pack");
  const uint32_t count = r.u(4), blobs_at = r.u(4);
  if (!r.ok || blobs_at > pack.size()) return fail("asset pack header is damaged");
  const std::string_view blobs = pack.substr(blobs_at);
  Table t;
  t.entries_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Entry e;
    e.path = r.text(r.u(2));
    e.type = r.text(r.u(2));
    const uint32_t offset = r.u(4), length = r.u(4);
    if (!r.ok || offset > blobs.size() || length > blobs.size() - offset) return fail("asset pack index is damaged");
    e.blob = blobs.substr(offset, length);
    if (!t.entries_.empty() && !(t.entries_.back().path < e.path)) return fail("asset pack index is not sorted");
    t.entries_.push_back(e);
  }
  if (r.at > blobs_at) return fail("asset pack index overlaps its data");
  return t;
}

Result<Table> Table::load(std::string pack) {
  auto owned = std::make_shared<const std::string>(std::move(pack));
  auto t = parse(*owned);
  if (t) t->owned_ = std::move(owned);
  return t;
}

const Entry* Table::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  return it != entries_.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> Table::get(std::string_view path) const {
  const Entry* e = find(path);
  if (!e) return std::nullopt;
  return brotli_decode(e->blob);
}

size_t Table::compressed_bytes() const {
  size_t n = 0;
  for (const auto& e : entries_) n += e.blob.size();
  return n;
}

namespace table_parts {

// libbrotlidec is opened at the first read: the window's web view has loaded it already (its HTTP
// stack decodes Brotli), and the modes without a window never need it.
struct BrotliApi {
  decltype(&BrotliDecoderCreateInstance) create = nullptr;
  decltype(&BrotliDecoderDecompressStream) decompress = nullptr;
  decltype(&BrotliDecoderDestroyInstance) destroy = nullptr;
};

const BrotliApi* brotli_api() {
  static const std::optional<BrotliApi> api = []() -> std::optional<BrotliApi> {
    auto lib = util::open_library("libbrotlidec.so.1");
    if (!lib) {
      std::fprintf(stderr, "[QAV] %s\n", lib.error().c_str());
      return std::nullopt;
    }
    BrotliApi a;
    if (!util::bind_symbol(*lib, a.create, "BrotliDecoderCreateInstance") ||
        !util::bind_symbol(*lib, a.decompress, "BrotliDecoderDecompressStream") ||
        !util::bind_symbol(*lib, a.destroy, "BrotliDecoderDestroyInstance"))
      return std::nullopt;
    return a;
  }();
  return api ? &*api : nullptr;
}

}  // namespace table_parts

std::optional<std::string> brotli_decode(std::string_view stream) {
  const table_parts::BrotliApi* brotli = table_parts::brotli_api();
  if (!brotli) return std::nullopt;
  BrotliDecoderState* st = brotli->create(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  std::array<uint8_t, 4096> in_buf{}, out_buf{};
  size_t fed = 0;
  size_t avail_in = 0;
  const uint8_t* next_in = in_buf.data();
  BrotliDecoderResult res = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    if (res == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (fed == stream.size()) break;  // ended early
      const size_t n = std::min(in_buf.size(), stream.size() - fed);
      std::memcpy(in_buf.data(), stream.data() + fed, n);
      fed += n;
      avail_in = n;
      next_in = in_buf.data();
    }
    size_t avail_out = out_buf.size();
    uint8_t* next_out = out_buf.data();
    res = brotli->decompress(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - avail_out);
    if (res == BROTLI_DECODER_RESULT_ERROR || res == BROTLI_DECODER_RESULT_SUCCESS) break;
  }
  // Bytes after the end of the stream count as damage too.
  const bool ok = res == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0 && fed == stream.size();
  brotli->destroy(st);
  if (!ok) return std::nullopt;
  return out;
}

std::string_view content_type(std::string_view path, std::string_view head) {
  using table_parts::ends_with_ci;
  auto starts = [&](std::string_view m, size_t at = 0) { return head.size() >= at + m.size() && head.substr(at, m.size()) == m; };
  // By content.
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  if (starts(std::string_view("\x00\x01\x00\x00", 4)) || starts("true")) return "font/ttf";
  if (starts("OTTO")) return "font/otf";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("RIFF") && starts("WAVE", 8)) return "audio/wav";
  if (starts("ftyp", 4)) {
    if (starts("ftypqt", 4)) return "video/quicktime";
    if (starts("ftypavif", 4)) return "image/avif";
    return "video/mp4";
  }
  if (starts("\x1a\x45\xdf\xa3")) return ends_with_ci(path, ".mkv") ? "video/x-matroska" : "video/webm";
  if (starts("OggS")) return "audio/ogg";
  if (starts("ID3")) return "audio/mpeg";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("BM")  && ends_with_ci(path, ".bmp")) return "image/bmp";
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) && ends_with_ci(path, ".ico")) return "image/x-icon";
  // By extension.
  static constexpr std::pair<std::string_view, std::string_view> kByExt[] = {
      {".html", "text/html"},     {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},         {".json", "application/json"},
      {".svg", "image/svg+xml"},  {".txt", "text/plain"},       {".md", "text/markdown"},
      {".markdown", "text/markdown"}, {".wasm", "application/wasm"}, {".mp4", "video/mp4"},
      {".webm", "video/webm"},    {".mp3", "audio/mpeg"},       {".png", "image/png"},
      {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},    {".woff2", "font/woff2"},     {".woff", "font/woff"},
      {".ttf", "font/ttf"},       {".ico", "image/x-icon"},
  };
  for (const auto& [ext, type] : kByExt)
    if (ends_with_ci(path, ext)) return type;
  return "application/octet-stream";
}

}  // namespace assets
