#include "extract/zip.hpp"

#include <zip.h>
#include <zlib.h>
#include <lzma.h>
#include <zstd.h>

#include <optional>
#include <cstring>
#include <vector>

#include "extract/messages.hpp"
#include "util/dynlib.hpp"

namespace extract {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Decoder memory for one member: enough for every preset of xz and zstd that real archivers use.
constexpr std::uint64_t kDecoderMemory = std::uint64_t{128} << 20;
constexpr int kZstdWindowLogMax = 27;

// libzip, opened when the first archive is read (util/dynlib.hpp): a start does not load it.
struct ZipApi {
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_file_strerror) file_strerror = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_name_locate) name_locate = nullptr;
  decltype(&::zip_error_init) error_init = nullptr;
  decltype(&::zip_source_buffer_create) source_buffer_create = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_open_from_source) open_from_source = nullptr;
  decltype(&::zip_source_free) source_free = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
  decltype(&::zip_compression_method_supported) compression_method_supported = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  std::string error;  // why libzip cannot be used; empty when it can
};

const ZipApi& zip_api() {
  static const ZipApi api = [] {
    ZipApi api;
    auto lib = util::open_library("libzip.so.4");
    if (!lib) {
      api.error = lib.error();
      return api;
    }
    if (!(
        util::bind_symbol(*lib, api.fclose, "zip_fclose") &&
        util::bind_symbol(*lib, api.fread, "zip_fread") &&
        util::bind_symbol(*lib, api.file_strerror, "zip_file_strerror") &&
        util::bind_symbol(*lib, api.discard, "zip_discard") &&
        util::bind_symbol(*lib, api.name_locate, "zip_name_locate") &&
        util::bind_symbol(*lib, api.error_init, "zip_error_init") &&
        util::bind_symbol(*lib, api.source_buffer_create, "zip_source_buffer_create") &&
        util::bind_symbol(*lib, api.error_strerror, "zip_error_strerror") &&
        util::bind_symbol(*lib, api.error_fini, "zip_error_fini") &&
        util::bind_symbol(*lib, api.open_from_source, "zip_open_from_source") &&
        util::bind_symbol(*lib, api.source_free, "zip_source_free") &&
        util::bind_symbol(*lib, api.stat_init, "zip_stat_init") &&
        util::bind_symbol(*lib, api.stat_index, "zip_stat_index") &&
        util::bind_symbol(*lib, api.strerror, "zip_strerror") &&
        util::bind_symbol(*lib, api.compression_method_supported, "zip_compression_method_supported") &&
        util::bind_symbol(*lib, api.fopen_index, "zip_fopen_index")))
      api.error = "libzip.so.4 lacks a function this program uses";
    return api;
  }();
  return api;
}

std::unexpected<ZipError> zip_error(ZipError::Kind kind, std::string text) {
  return std::unexpected(ZipError{kind, std::move(text)});
}

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_api().fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Counts unpacked bytes against the budget and hands them on.
class Counter {
 public:
  Counter(std::string_view name, UnpackBudget& budget, const std::function<bool(std::string_view)>& sink)
      : name_(name), budget_(budget), sink_(sink) {}

  // false: stop (cap reached, see error(), or the sink asked to stop).
  bool put(std::string_view piece) {
    if (piece.empty()) return true;
    member_ += piece.size();
    budget_.used += piece.size();
    if (member_ > budget_.member_cap) {
      error_ = ZipError{ZipError::kTooLarge, member_too_large(name_, budget_.member_cap)};
      return false;
    }
    if (budget_.used > budget_.total_cap) {
      error_ = ZipError{ZipError::kTooLarge, unpacked_too_large(budget_.total_cap)};
      return false;
    }
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
    if (!sink_(piece)) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  std::size_t size() const { return member_; }
  std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }
  bool stopped() const { return stopped_; }
  const std::optional<ZipError>& error() const { return error_; }

 private:
  std::string_view name_;
  UnpackBudget& budget_;
  const std::function<bool(std::string_view)>& sink_;
  std::size_t member_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
  bool stopped_ = false;
  std::optional<ZipError> error_;
};

// Pulls raw (still compressed) bytes of a member from libzip.
class RawReader {
 public:
  explicit RawReader(zip_file_t* f) : f_(f) {}
  // Empty view at the end; nullopt on a read error.
  std::optional<std::string_view> next() {
    const zip_int64_t n = zip_api().fread(f_, buf_.data(), buf_.size());
    if (n < 0) return std::nullopt;
    return std::string_view(buf_.data(), static_cast<std::size_t>(n));
  }
  std::string error() const { return zip_api().file_strerror(f_); }

 private:
  zip_file_t* f_;
  std::vector<char> buf_ = std::vector<char>(kChunk);
};

// Result of a hand-run decoder: nullopt when it ended normally or was stopped by the counter.
using DecodeFault = std::optional<std::string>;

DecodeFault run_lzma(lzma_stream& strm, RawReader& raw, Counter& out, std::string_view pending) {
  std::vector<std::uint8_t> obuf(kChunk);
  bool input_done = false;
  for (;;) {
    if (strm.avail_in == 0 && !input_done) {
      std::string_view in = pending;
      pending = {};
      if (in.empty()) {
        auto next = raw.next();
        if (!next) return raw.error();
        in = *next;
      }
      if (in.empty()) input_done = true;
      strm.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
      strm.avail_in = in.size();
    }
    strm.next_out = obuf.data();
    strm.avail_out = obuf.size();
    const lzma_ret r = lzma_code(&strm, input_done ? LZMA_FINISH : LZMA_RUN);
    if (!out.put({reinterpret_cast<const char*>(obuf.data()), obuf.size() - strm.avail_out})) return std::nullopt;
    if (r == LZMA_STREAM_END) return std::nullopt;
    if (r == LZMA_MEMLIMIT_ERROR) return "compressed with a dictionary larger than 128 MB";
    if (r == LZMA_BUF_ERROR) return "LZMA data ends early";
    if (r != LZMA_OK) return fmt::format("invalid LZMA data (code {})", static_cast<int>(r));
    if (input_done && strm.avail_out != 0) return "LZMA data ends early";
  }
}

struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

// Method 14: a 4-byte header (version, properties size), the LZMA properties, then raw LZMA
// data. liblzma reads it as an .lzma stream once given the classic 13-byte header in front.
DecodeFault decode_lzma(RawReader& raw, Counter& out, std::uint64_t size) {
  std::string head;
  while (head.size() < 9) {
    auto next = raw.next();
    if (!next) return raw.error();
    if (next->empty()) return "LZMA header is cut short";
    head.append(*next);
  }
  const unsigned props_size = static_cast<unsigned char>(head[2]) | static_cast<unsigned char>(head[3]) << 8;
  if (props_size != 5) return fmt::format("unsupported LZMA properties size {}", props_size);
  std::string pending = head.substr(4, 5);
  for (int i = 0; i < 8; ++i) pending.push_back(static_cast<char>(size >> (8 * i)));
  pending.append(head, 9);

  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&strm, kDecoderMemory) != LZMA_OK) return "cannot start the LZMA decoder";
  std::unique_ptr<lzma_stream, LzmaEnd> guard(&strm);
  return run_lzma(strm, raw, out, pending);
}

DecodeFault decode_xz(RawReader& raw, Counter& out) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, kDecoderMemory, 0) != LZMA_OK) return "cannot start the xz decoder";
  std::unique_ptr<lzma_stream, LzmaEnd> guard(&strm);
  return run_lzma(strm, raw, out, {});
}

DecodeFault decode_zstd(RawReader& raw, Counter& out) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return "cannot start the zstd decoder";
  ZSTD_DCtx_setParameter(ds.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax);
  std::vector<char> obuf(ZSTD_DStreamOutSize());
  std::size_t last = 1;  // 0 right after a frame has ended
  for (;;) {
    auto next = raw.next();
    if (!next) return raw.error();
    if (next->empty()) return last == 0 ? DecodeFault{} : DecodeFault{"zstd data ends early"};
    ZSTD_inBuffer in{next->data(), next->size(), 0};
    // The decoder keeps the last byte of a frame until all of that frame has been handed out.
    while (in.pos < in.size) {
      ZSTD_outBuffer o{obuf.data(), obuf.size(), 0};
      last = ZSTD_decompressStream(ds.get(), &o, &in);
      if (ZSTD_isError(last)) return fmt::format("invalid zstd data: {}", ZSTD_getErrorName(last));
      if (!out.put({obuf.data(), o.pos})) return std::nullopt;
    }
  }
}

}  // namespace

struct ZipArchive::Impl {
  zip_t* zip = nullptr;
  ~Impl() {
    if (zip) zip_api().discard(zip);
  }

  zip_int64_t locate(std::string_view name, bool any_case) const {
    const std::string n(name);
    zip_int64_t i = zip_api().name_locate(zip, n.c_str(), 0);
    if (i < 0 && any_case) i = zip_api().name_locate(zip, n.c_str(), ZIP_FL_NOCASE);
    return i;
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
  // libzip takes an empty buffer for an empty archive; without even an end record it is none.
  constexpr std::size_t kEndRecord = 22;
  if (bytes.size() < kEndRecord) return fail("Not a zip archive");
  if (!zip_api().error.empty()) return fail(zip_api().error);
  zip_error_t err;
  zip_api().error_init(&err);
  // libzip keeps a pointer to the buffer (freep = 0: no copy, not freed).
  zip_source_t* src = zip_api().source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    std::string text = zip_api().error_strerror(&err);
    zip_api().error_fini(&err);
    return fail(std::move(text));
  }
  zip_t* z = zip_api().open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    std::string text = zip_api().error_strerror(&err);
    zip_api().error_fini(&err);
    zip_api().source_free(src);
    return fail(std::move(text));
  }
  zip_api().error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->zip = z;
  return ZipArchive(std::move(impl));
}

bool ZipArchive::contains(std::string_view name, bool any_case) const { return impl_->locate(name, any_case) >= 0; }

std::expected<void, ZipError> ZipArchive::read(std::string_view name, UnpackBudget& budget,
                                               const std::function<bool(std::string_view)>& sink,
                                               bool any_case) const {
  zip_t* z = impl_->zip;
  const zip_int64_t index = impl_->locate(name, any_case);
  if (index < 0) return zip_error(ZipError::kMissing, fmt::format("{} is not in the archive", name));
  const auto idx = static_cast<zip_uint64_t>(index);
  zip_stat_t st;
  zip_api().stat_init(&st);
  if (zip_api().stat_index(z, idx, 0, &st) != 0) return zip_error(ZipError::kUnreadable, zip_api().strerror(z));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return zip_error(ZipError::kUnreadable, fmt::format("{} is encrypted", name));
  const int method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : ZIP_CM_STORE;

  Counter out(name, budget, sink);
  auto finish = [&](const DecodeFault& fault) -> std::expected<void, ZipError> {
    if (out.error()) return std::unexpected(*out.error());
    if (out.stopped()) return {};
    if (fault) return zip_error(ZipError::kCorrupt, fmt::format("{}: {}", name, *fault));
    return {};
  };

  if (zip_api().compression_method_supported(method, 0)) {
    ZipFile f(zip_api().fopen_index(z, idx, 0));
    if (!f) return zip_error(ZipError::kUnreadable, zip_api().strerror(z));
    RawReader reader(f.get());
    for (;;) {
      auto piece = reader.next();
      if (!piece) return finish(reader.error());
      if (piece->empty()) return finish(std::nullopt);
      if (!out.put(*piece)) return finish(std::nullopt);
    }
  }

  if (method != ZIP_CM_LZMA && method != 93 && method != ZIP_CM_XZ)
    return zip_error(ZipError::kUnreadable, fmt::format("{} uses unsupported compression method {}", name, method));
  ZipFile f(zip_api().fopen_index(z, idx, ZIP_FL_COMPRESSED));
  if (!f) return zip_error(ZipError::kUnreadable, zip_api().strerror(z));
  RawReader raw(f.get());
  const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : UINT64_MAX;
  DecodeFault fault = method == ZIP_CM_LZMA ? decode_lzma(raw, out, size)
                      : method == ZIP_CM_XZ ? decode_xz(raw, out)
                                            : decode_zstd(raw, out);
  if (fault || out.error() || out.stopped()) return finish(fault);
  // libzip checks these for the methods it inflates itself; here they are ours to check.
  if ((st.valid & ZIP_STAT_SIZE) && out.size() != st.size)
    return finish(fmt::format("unpacked size {} differs from the recorded {}", out.size(), st.size));
  if ((st.valid & ZIP_STAT_CRC) && out.crc() != st.crc) return finish(std::string("CRC error"));
  return {};
}

}  // namespace extract
