#include "support/zip_writer.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace testsupport {

namespace {

void le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, std::uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string raw_deflate(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

std::string bzip2(std::string_view data) {
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 1024);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(size);
  return out;
}

// The ZIP form of LZMA: version 9.20, properties size 5, properties, then the raw stream with
// its end marker (the .lzma encoder's output without its 13-byte header).
std::string lzma_zip(std::string_view data) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&s, &opt) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder");
  std::string out(data.size() + data.size() / 2 + 1024, '\0');
  s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  s.avail_out = out.size();
  const lzma_ret r = lzma_code(&s, LZMA_FINISH);
  const std::size_t n = s.total_out;
  lzma_end(&s);
  if (r != LZMA_STREAM_END) throw std::runtime_error("lzma");
  std::string zip = {'\x09', '\x14', '\x05', '\x00'};
  zip.append(out, 0, 5);
  zip.append(out, 13, n - 13);
  return zip;
}

std::string xz(std::string_view data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos,
                              out.size()) != LZMA_OK)
    throw std::runtime_error("xz");
  out.resize(pos);
  return out;
}

std::string zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

}  // namespace

void ZipWriter::put(std::string_view name, std::uint16_t method, std::uint16_t flags, std::uint32_t crc,
                    std::uint32_t size, std::string_view packed) {
  Entry e{std::string(name), method, flags, crc, static_cast<std::uint32_t>(packed.size()), size,
          static_cast<std::uint32_t>(body_.size())};
  le32(body_, 0x04034b50);
  le16(body_, 63);  // version needed: LZMA and zstd members need the newer readers
  le16(body_, flags);
  le16(body_, method);
  le16(body_, 0);       // time
  le16(body_, 0x5821);  // date 2024-01-01
  le32(body_, crc);
  le32(body_, e.compressed);
  le32(body_, size);
  le16(body_, static_cast<std::uint32_t>(name.size()));
  le16(body_, 0);
  body_.append(name);
  body_.append(packed);
  entries_.push_back(std::move(e));
}

void ZipWriter::add(std::string_view name, std::string_view data, ZipMethod method, bool encrypted) {
  std::string packed;
  std::uint16_t flags = encrypted ? 1 : 0;
  switch (method) {
    case ZipMethod::kStored:
      packed = std::string(data);
      break;
    case ZipMethod::kDeflate:
      packed = raw_deflate(data);
      break;
    case ZipMethod::kBzip2:
      packed = bzip2(data);
      break;
    case ZipMethod::kLzma:
      packed = lzma_zip(data);
      flags |= 2;  // the stream ends with an end marker
      break;
    case ZipMethod::kZstd:
      packed = zstd(data);
      break;
    case ZipMethod::kXz:
      packed = xz(data);
      break;
  }
  put(name, static_cast<std::uint16_t>(method), flags, crc_of(data), static_cast<std::uint32_t>(data.size()), packed);
}

namespace {

// Raw deflate of `data` ending in a full flush: byte-aligned, no final block, and no reference
// to earlier data, so such pieces can be concatenated.
std::string deflate_piece(std::string_view data, int flush) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, flush);
  deflateEnd(&z);
  if ((flush == Z_FINISH ? r != Z_STREAM_END : r != Z_OK) || z.avail_in != 0) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

}  // namespace

void ZipWriter::add_bomb(std::string_view name, std::uint32_t mib, std::string_view unit, std::string_view head,
                         std::string_view tail, std::int64_t stated_size) {
  constexpr std::size_t kMiB = 1 << 20;
  if (unit.empty() || kMiB % unit.size() != 0) throw std::runtime_error("unit must divide 1 MiB");
  std::string block;
  block.reserve(kMiB);
  while (block.size() < kMiB) block.append(unit);
  const std::string packed_block = deflate_piece(block, Z_FULL_FLUSH);

  std::string packed = deflate_piece(head, Z_FULL_FLUSH);
  packed.reserve(packed.size() + packed_block.size() * mib + tail.size() + 64);
  uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(head.data()), head.size());
  const uLong block_crc = crc32_z(0, reinterpret_cast<const Bytef*>(block.data()), block.size());
  for (std::uint32_t i = 0; i < mib; ++i) {
    packed += packed_block;
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(kMiB));
  }
  packed += deflate_piece(tail, Z_FINISH);
  crc = crc32_combine(crc, crc32_z(0, reinterpret_cast<const Bytef*>(tail.data()), tail.size()),
                      static_cast<z_off_t>(tail.size()));
  const std::uint64_t size =
      stated_size >= 0 ? static_cast<std::uint64_t>(stated_size) : head.size() + std::uint64_t{mib} * kMiB + tail.size();
  put(name, 8, 0, static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(size), packed);
}

void ZipWriter::break_last_crc() { entries_.back().crc ^= 0x5A5A5A5A; }

std::string ZipWriter::finish() const {
  std::string out = body_;
  const auto cd_start = static_cast<std::uint32_t>(out.size());
  for (const auto& e : entries_) {
    le32(out, 0x02014b50);
    le16(out, 63);
    le16(out, 63);
    le16(out, e.flags);
    le16(out, e.method);
    le16(out, 0);
    le16(out, 0x5821);
    le32(out, e.crc);
    le32(out, e.compressed);
    le32(out, e.size);
    le16(out, static_cast<std::uint32_t>(e.name.size()));
    le16(out, 0);  // extra
    le16(out, 0);  // comment
    le16(out, 0);  // disk
    le16(out, 0);  // internal attributes
    le32(out, 0);  // external attributes
    le32(out, e.offset);
    out.append(e.name);
  }
  const auto cd_size = static_cast<std::uint32_t>(out.size() - cd_start);
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<std::uint32_t>(entries_.size()));
  le16(out, static_cast<std::uint32_t>(entries_.size()));
  le32(out, cd_size);
  le32(out, cd_start);
  le16(out, 0);
  return out;
}

}  // namespace testsupport
