#pragma once
// The built web front end, compiled into the program as one read-only table of Brotli streams.
//
// The table is a "pack" written at build time by tools/pack_assets.mjs (every file of the
// front end's build folder, keyed "/index.html", "/assets/...") and embedded with .incbin:
//
//   "QAVPACK1"  u32 count  u32 blobs_at                      (little-endian)
//   count x { u16 path_len, path, u16 type_len, type, u32 offset, u32 length }, sorted by path bytes
//   blobs: bare Brotli streams; an entry's offset counts from blobs_at
//
// A lookup is a binary search with a byte-exact comparison ("/Assets/x" is not "/assets/x").
// Every read decompresses afresh into a buffer of its own, so any thread may read at any time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace assets {

struct Entry {
  std::string_view path;  // "/index.html", "/assets/index-XXXX.js"
  std::string_view type;  // the response type the packer found (content first, then extension)
  std::string_view blob;  // the compressed bytes
};

class Table {
 public:
  Table() = default;
  // Reads a pack whose bytes outlive the table (the embedded one).
  static Result<Table> parse(std::string_view pack);
  // Reads a pack and keeps its bytes.
  static Result<Table> load(std::string pack);
  // The front end built into this program (empty when its pack is unreadable, which a test
  // catches).
  static const Table& embedded();

  // The entry at exactly `path`, or none.
  const Entry* find(std::string_view path) const;
  // The decompressed bytes at exactly `path`; none when absent or when its stream is corrupt.
  std::optional<std::string> get(std::string_view path) const;

  std::span<const Entry> entries() const { return entries_; }
  size_t compressed_bytes() const;

 private:
  std::shared_ptr<const std::string> owned_;
  std::vector<Entry> entries_;
};

// Decodes one bare Brotli stream, feeding and draining the decoder 4 KiB at a time. None when
// the stream is corrupt or ends early.
std::optional<std::string> brotli_decode(std::string_view stream);

// The response type of a file: from its first bytes where they tell (fonts, images, video,
// audio, PDF), else from its extension ("x.js" "text/javascript", "x.css" "text/css", ...),
// else "application/octet-stream". The packer follows the same rules.
std::string_view content_type(std::string_view path, std::string_view head);

}  // namespace assets
