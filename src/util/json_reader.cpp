#include "util/json_reader.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <simdjson.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/task.hpp"
#include "util/utf8.hpp"

namespace util::json {

namespace od = simdjson::ondemand;

namespace {

constexpr size_t kPad = simdjson::SIMDJSON_PADDING;
// Parsers keep buffers sized for the largest text they saw; only small texts reuse one.
constexpr size_t kReusableParserSize = 1u << 20;
constexpr size_t kMappedTextSize = 1u << 20;
// Large files are read on a few threads.
constexpr size_t kBytesPerReadThread = 4u << 20;
constexpr size_t kMaxReadThreads = 4;
// Large texts are mapped, and handed back, in blocks of the size of a huge page.
constexpr size_t kBlock = 2u << 20;
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif

ReadError syntax(std::string_view what, size_t offset) {
  return {fmt::format("{} at byte {}", what, offset), {}};
}

// Finds the closing quote of a string whose first byte is `p`, stopping short of `limit`.
struct Scanned {
  const char* end = nullptr;  // the closing quote; null for a bad string
  bool escaped = false;
  const char* bad = nullptr;  // where a raw control character sits
};

// One byte of the scan: true when the scan is over. A backslash steps over the byte it escapes.
inline bool scan_step(const char*& p, Scanned& s) {
  auto c = static_cast<unsigned char>(*p);
  if (c == '"') {
    s.end = p;
    return true;
  }
  if (c == '\\') {
    s.escaped = true;
    p += 2;
    return false;
  }
  if (c < 0x20) {
    s.bad = p;
    return true;
  }
  ++p;
  return false;
}

Scanned scan_string_scalar(const char* p, const char* limit) {
  Scanned s;
  while (p < limit)
    if (scan_step(p, s)) return s;
  return s;
}

#if defined(__x86_64__)
// The same scan a vector at a time: each kernel jumps to the first quote, backslash or control
// character in its next block and takes that byte as the scalar scan does, so all give the same
// answer. Vectors are loaded only while a whole one lies before `limit`.
Scanned scan_string_sse2(const char* p, const char* limit) {
  Scanned s;
  while (p < limit) {
    if (limit - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
      int mask = _mm_movemask_epi8(_mm_or_si128(hit, low));
      if (mask == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(static_cast<unsigned>(mask));
    }
    if (scan_step(p, s)) return s;
  }
  return s;
}

__attribute__((target("avx2"))) Scanned scan_string_avx2(const char* p, const char* limit) {
  Scanned s;
  while (p < limit) {
    if (limit - p >= 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
      __m256i low = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(0x1f)), _mm256_set1_epi8(0x1f));
      auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(hit, low)));
      if (mask == 0) {
        p += 32;
        continue;
      }
      p += __builtin_ctz(mask);
    }
    if (scan_step(p, s)) return s;
  }
  return s;
}

__attribute__((target("avx512f,avx512bw"))) Scanned scan_string_avx512(const char* p, const char* limit) {
  Scanned s;
  while (p < limit) {
    if (limit - p >= 64) {
      __m512i v = _mm512_loadu_si512(p);
      __mmask64 mask = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) |
                       _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1f));
      if (mask == 0) {
        p += 64;
        continue;
      }
      p += __builtin_ctzll(mask);
    }
    if (scan_step(p, s)) return s;
  }
  return s;
}
#endif

using ScanFn = Scanned (*)(const char*, const char*);

struct ScanKernel {
  const char* name;  // as simdjson names its kernel for the same instructions
  ScanFn fn;
  bool (*runs)();
};

bool cpu_any() { return true; }
#if defined(__x86_64__)
bool cpu_avx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }
bool cpu_avx2() { return __builtin_cpu_supports("avx2"); }
#endif

constexpr ScanKernel kScanKernels[] = {
#if defined(__x86_64__)
    {"icelake", scan_string_avx512, cpu_avx512},
    {"haswell", scan_string_avx2, cpu_avx2},
    {"westmere", scan_string_sse2, cpu_any},
#endif
    {"fallback", scan_string_scalar, cpu_any},
};

// The kernel of simdjson's active implementation (the best the CPU has, or the one
// SIMDJSON_FORCE_IMPLEMENTATION names), or the best of ours below it that the CPU runs.
const ScanKernel* kernel_for(std::string_view name) {
  bool seen = false;
  for (const auto& k : kScanKernels) {
    seen = seen || name == k.name;
    if (seen && k.runs()) return &k;
  }
  for (const auto& k : kScanKernels)
    if (k.runs()) return &k;
  return &kScanKernels[std::size(kScanKernels) - 1];
}

std::atomic<const ScanKernel*> g_scan_kernel{nullptr};

const ScanKernel& scan_kernel() {
  const ScanKernel* k = g_scan_kernel.load(std::memory_order_relaxed);
  if (!k) {
    k = kernel_for(simdjson::get_active_implementation()->name());
    g_scan_kernel.store(k, std::memory_order_relaxed);
  }
  return *k;
}

inline Scanned scan_string(const char* p, const char* limit) { return scan_kernel().fn(p, limit); }

int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Decodes the escapes of [p, end) into `out`; returns where a bad escape starts, or null.
const char* unescape(const char* p, const char* end, std::string& out) {
  out.clear();
  out.reserve(static_cast<size_t>(end - p));
  while (p < end) {
    const char* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (!bs) {
      out.append(p, end);
      return nullptr;
    }
    out.append(p, bs);
    const char* at = bs;
    p = bs + 1;
    switch (*p++) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        if (end - p < 4) return at;
        int cp = hex4(p);
        if (cp < 0) return at;
        p += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return at;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return at;
          int lo = hex4(p + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return at;
          p += 6;
          append_utf8(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00));
        } else {
          append_utf8(out, static_cast<uint32_t>(cp));
        }
        break;
      }
      default: return at;
    }
  }
  return nullptr;
}

// A JSON number from its text, by the grammar, from_chars and strtod in the "C" locale, with
// what the tree parser makes of it: integers that fit 64 bits stay integers, others and
// fractions become floating point (underflow gives zero, overflow fails).
bool parse_number(std::string_view tok, Reader::Number& out) {
  size_t i = 0;
  const size_t n = tok.size();
  auto digits = [&] {
    size_t from = i;
    while (i < n && tok[i] >= '0' && tok[i] <= '9') ++i;
    return i - from;
  };
  const bool negative = i < n && tok[i] == '-';
  if (negative) ++i;
  if (i < n && tok[i] == '0') ++i;
  else if (digits() == 0) return false;
  bool integer = true;
  if (i < n && tok[i] == '.') {
    ++i;
    integer = false;
    if (digits() == 0) return false;
  }
  if (i < n && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    integer = false;
    if (i < n && (tok[i] == '+' || tok[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  if (i != n) return false;
  if (integer) {
    const char* first = tok.data();
    const char* last = tok.data() + tok.size();
    if (negative) {
      int64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        out.type = Reader::Number::Type::Signed;
        out.i = v;
        return true;
      }
    } else {
      uint64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        out.type = Reader::Number::Type::Unsigned;
        out.u = v;
        return true;
      }
    }
  }
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string z(tok);
  double d = ::strtod_l(z.c_str(), nullptr, c_locale);
  if (!std::isfinite(d)) return false;
  out.type = Reader::Number::Type::Float;
  out.d = d;
  return true;
}

struct Frame {
  bool is_array = false;
  bool started = false;
  od::array_iterator ait;
  od::array_iterator aend;
  od::object_iterator oit;
  od::object_iterator oend;
};

// A link of the path to the value being built, for the pointers of repeated keys.
struct PathLink {
  const PathLink* parent = nullptr;
  const std::string* key = nullptr;
  size_t index = 0;
};

std::string pointer_of(const PathLink* link) {
  std::vector<const PathLink*> chain;
  for (; link && link->parent; link = link->parent) chain.push_back(link);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    out += (*it)->key ? pointer_segment(*(*it)->key) : std::to_string((*it)->index);
  }
  return out;
}

thread_local od::parser* t_parser_in_use = nullptr;

}  // namespace

std::string_view kernel() { return scan_kernel().name; }

bool force_kernel(std::string_view name) {
  const ScanKernel* ours = nullptr;
  for (const auto& k : kScanKernels)
    if (name == k.name && k.runs()) ours = &k;
  const simdjson::implementation* theirs = simdjson::get_available_implementations()[std::string(name)];
  if (!ours || !theirs || !theirs->supported_by_runtime_system()) return false;
  simdjson::get_active_implementation() = theirs;
  g_scan_kernel.store(ours, std::memory_order_relaxed);
  return true;
}

Text::~Text() {
  if (mapped_) ::munmap(data_, mapped_);
  else delete[] data_;
}

Text::Text(Text&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)),
      released_(std::exchange(o.released_, 0)) {}

Text& Text::operator=(Text&& o) noexcept {
  if (this != &o) {
    Text gone(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
    released_ = std::exchange(o.released_, 0);
  }
  return *this;
}

Text Text::allocate(size_t size, bool populate) {
  Text t;
  const size_t want = size + kPad;
  if (size >= kMappedTextSize) {
    // Pages of its own, in blocks of huge pages where the system has them: a page touched for the
    // first time is dear (more so in a virtual machine), a huge one costs about what a small one
    // does. They can be handed back while the text is being read.
    const size_t len = (want + kBlock - 1) / kBlock * kBlock;
    void* p = ::mmap(nullptr, len + kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      auto* raw = static_cast<char*>(p);
      auto* at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kBlock - 1) / kBlock * kBlock);
      if (at > raw) ::munmap(raw, static_cast<size_t>(at - raw));
      if (at + len < raw + len + kBlock) ::munmap(at + len, static_cast<size_t>(raw + len + kBlock - (at + len)));
      ::madvise(at, len, MADV_HUGEPAGE);
      // Filled in one go: cheaper than faulting the pages in one by one (older kernels fault).
      if (populate) ::madvise(at, len, kPopulateWrite);
      t.data_ = at;
      t.mapped_ = len;
    }
  }
  if (!t.data_) t.data_ = new char[want];
  std::memset(t.data_ + size, 0, kPad);
  t.size_ = size;
  return t;
}

void Text::release_before(size_t offset) {
  if (!mapped_) return;
  size_t upto = offset / kBlock * kBlock;
  if (upto <= released_ + (4u << 20)) return;  // in steps of a few MB
  ::madvise(data_ + released_, upto - released_, MADV_DONTNEED);
  released_ = upto;
}

void Text::discard(size_t from, size_t to) const {
  if (!mapped_ || to > size_) return;
  const size_t first = (from + kBlock - 1) / kBlock * kBlock, last = to / kBlock * kBlock;
  if (last > first) ::madvise(data_ + first, last - first, MADV_DONTNEED);
}

Text Text::copy(std::string_view s) {
  Text t = allocate(s.size());
  if (!s.empty()) std::memcpy(t.data_, s.data(), s.size());
  return t;
}

bool Text::read_in_parts(int fd, Text& t, size_t parts) {
  // Each thread copies its part and brings in that part's pages (cutting on block boundaries, so
  // that no two fault in the same huge page).
  auto bound = [&](size_t i) { return i == parts ? t.size_ : t.size_ * i / parts / kBlock * kBlock; };
  std::atomic<bool> whole{true};
  auto part = [&](size_t i) {
    for (size_t at = bound(i), end = bound(i + 1); at < end;) {
      ssize_t n = ::pread(fd, t.data_ + at, end - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        whole.store(false);
        return;
      }
      at += static_cast<size_t>(n);
    }
  };
  run_parts(parts, part);
  if (!whole.load()) return false;
  char c = 0;
  ssize_t n = 0;
  do n = ::pread(fd, &c, 1, static_cast<off_t>(t.size_));
  while (n < 0 && errno == EINTR);
  return n == 0;  // nothing past the size it had
}

std::expected<Text, int> Text::read_file(const std::filesystem::path& path, FileStamp* stamp, uint64_t max_bytes) {
  struct stat st{};
  int err = 0;
  int fd = open_regular(path, st, err, max_bytes);
  if (fd < 0) return std::unexpected(err);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (stamp) *stamp = stamp_of(st);
  std::string more;  // what a file that grew while being read holds past its stat size
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  const size_t parts = std::min<size_t>(size / kBytesPerReadThread, kMaxReadThreads);
  Text t = allocate(size, parts < 2);
  if (parts >= 2 && read_in_parts(fd, t, parts)) return t;
  // A file read in parts that changed size meanwhile is read again in one go.
  if (parts >= 2 && ::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(errno);
  size_t got = 0;
  for (;;) {
    char probe[4096];
    char* dst = got < t.size_ ? t.data_ + got : probe;
    size_t room = got < t.size_ ? t.size_ - got : sizeof probe;
    ssize_t n = ::read(fd, dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    if (dst == probe) more.append(probe, static_cast<size_t>(n));
    else got += static_cast<size_t>(n);
    // A file that grows while it is read is held to the bound as well.
    if (got + more.size() > max_bytes) return std::unexpected(EFBIG);
  }
  if (got < t.size_ || !more.empty()) {
    // The file changed size while being read: take what was read as it is.
    std::string all(t.data_, got);
    all += more;
    return copy(all);
  }
  return t;
}

namespace {

// Checks `size` bytes at `data` (padded) with `p`, which is given room for at least `room` bytes.
ReadStatus check_with(simdjson::dom::parser& p, const char* data, size_t size, size_t room, size_t max_depth) {
  if (p.capacity() < size || p.max_depth() != max_depth) {
    if (auto e = p.allocate(std::max(room, size), max_depth)) return std::unexpected(ReadError{simdjson::error_message(e), {}});
  }
  auto r = p.parse(data, size, false);
  if (r.error()) {
    if (r.error() == simdjson::DEPTH_ERROR)
      return std::unexpected(ReadError{fmt::format("JSON nested deeper than {} levels", max_depth), {}});
    return std::unexpected(ReadError{fmt::format("invalid JSON ({})", simdjson::error_message(r.error())), {}});
  }
  return {};
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value at `v` as it stands in the text, consumed. The fast parser's spans run up to the
// next token, blanks included, which are cut off.
simdjson::error_code raw_text(od::value v, std::string_view& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  simdjson::error_code e = simdjson::SUCCESS;
  if (t == od::json_type::object) {
    od::object o;
    if ((e = v.get_object().get(o))) return e;
    e = o.raw_json().get(out);
  } else if (t == od::json_type::array) {
    od::array a;
    if ((e = v.get_array().get(a))) return e;
    e = a.raw_json().get(out);
  } else {
    out = v.raw_json_token();
  }
  out = trim_blanks(out);
  return e;
}

}  // namespace

ReadStatus check_text(const Text& text, size_t max_depth) {
  const std::string_view v = text.view();
  if (!v.data()) return std::unexpected(ReadError{"no JSON value in the text", {}});
  // Messages of a sink come one after another on a connection's thread: its parser keeps its
  // room for texts of up to 256 KiB from one to the next.
  constexpr size_t kKept = 256 * 1024;
  thread_local simdjson::dom::parser shared;
  simdjson::dom::parser own;
  simdjson::dom::parser& p = v.size() <= kKept ? shared : own;
  return check_with(p, v.data(), v.size(), &p == &shared ? kKept : v.size(), max_depth);
}

struct ItemCutter::Impl {
  std::string room;  // the text and the zeroed padding the parsers read past its end
  simdjson::dom::parser dom;
  od::parser od;
  // For a text beyond kKeptRoom; dropped with the next text.
  std::unique_ptr<simdjson::dom::parser> big_dom;
  std::unique_ptr<od::parser> big_od;
};

ItemCutter::ItemCutter() : impl_(std::make_unique<Impl>()) {}
ItemCutter::~ItemCutter() = default;

ReadStatus ItemCutter::cut(std::string_view text, size_t max_depth) {
  auto& m = *impl_;
  items_.clear();
  members_.clear();
  m.big_dom.reset();
  m.big_od.reset();
  const bool big = text.size() > kKeptRoom;
  if (!big && m.room.capacity() > 2 * (kKeptRoom + kPad)) std::string().swap(m.room);
  m.room.resize(text.size() + kPad);
  if (!text.empty()) std::memcpy(m.room.data(), text.data(), text.size());
  std::memset(m.room.data() + text.size(), 0, kPad);
  const char* data = m.room.data();
  if (big) {
    m.big_dom = std::make_unique<simdjson::dom::parser>();
    m.big_od = std::make_unique<od::parser>();
  }
  auto& dom = big ? *m.big_dom : m.dom;
  auto& odp = big ? *m.big_od : m.od;
  // The kept parsers get their whole room at once: growing step by step with the texts would
  // fault in fresh pages each time.
  if (!big && odp.capacity() < kKeptRoom) {
    if (auto e = odp.allocate(kKeptRoom, std::max(max_depth, odp.max_depth())))
      return std::unexpected(ReadError{simdjson::error_message(e), {}});
  }
  if (auto ok = check_with(dom, data, text.size(), big ? text.size() : kKeptRoom, max_depth); !ok) return ok;

  // The text is sound: the second parser only finds where things are.
  auto broken = [](simdjson::error_code e) {
    return std::unexpected(ReadError{fmt::format("invalid JSON ({})", simdjson::error_message(e)), {}});
  };
  od::document doc;
  if (auto e = odp.iterate(data, text.size(), text.size() + kPad).get(doc)) return broken(e);
  auto object_item = [&](od::object obj) -> simdjson::error_code {
    Item item;
    item.object = true;
    item.first = static_cast<uint32_t>(members_.size());
    for (auto f : obj) {
      od::field field;
      if (auto e = std::move(f).get(field)) return e;
      Member mem;
      if (auto e = field.unescaped_key().get(mem.key)) return e;
      if (auto e = raw_text(field.value(), mem.text)) return e;
      members_.push_back(mem);
    }
    item.count = static_cast<uint32_t>(members_.size()) - item.first;
    items_.push_back(item);
    return simdjson::SUCCESS;
  };
  od::json_type t;
  if (auto e = doc.type().get(t)) return broken(e);
  if (t == od::json_type::array) {
    od::array arr;
    if (auto e = doc.get_array().get(arr)) return broken(e);
    for (auto el : arr) {
      od::value v;
      if (auto e = std::move(el).get(v)) return broken(e);
      od::json_type vt;
      if (auto e = v.type().get(vt)) return broken(e);
      if (vt == od::json_type::object) {
        od::object obj;
        if (auto e = v.get_object().get(obj)) return broken(e);
        if (auto e = object_item(obj)) return broken(e);
      } else {
        std::string_view skipped;
        if (auto e = raw_text(v, skipped)) return broken(e);
        items_.push_back(Item{});
      }
    }
  } else if (t == od::json_type::object) {
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return broken(e);
    if (auto e = object_item(obj)) return broken(e);
  } else {
    items_.push_back(Item{});
  }
  return {};
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The scan behind split_member_array: strings are stepped over whole, brackets counted.
struct SplitScan {
  const char* p;
  const char* end;

  void space() {
    while (p < end && is_space(*p)) ++p;
  }
  // At a quote: steps past the string.
  bool string() {
    Scanned s = scan_string(p + 1, end);
    if (!s.end) return false;
    p = s.end + 1;
    return true;
  }
  // Steps over one value: a string, an array or object to its matching bracket, or a literal or
  // number to the next delimiter.
  bool value() {
    if (p >= end) return false;
    if (*p == '"') return string();
    if (*p == '{' || *p == '[') {
      size_t depth = 0;
      while (p < end) {
        const char c = *p;
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          ++p;
          if (--depth == 0) return true;
          continue;
        }
        ++p;
      }
      return false;
    }
    const char* from = p;
    while (p < end && !is_space(*p) && *p != ',' && *p != '}' && *p != ']' && *p != '"' && *p != '{' && *p != '[') ++p;
    return p > from;
  }
};

}  // namespace

std::optional<ArraySplit> split_member_array(std::string_view text, std::string_view key) {
  const char* const first = text.data();
  SplitScan in{first, first + text.size()};
  if (text.starts_with("\xEF\xBB\xBF")) in.p += 3;
  in.space();
  if (in.p >= in.end || *in.p != '{') return std::nullopt;
  ++in.p;
  std::optional<ArraySplit> found;
  for (;;) {
    in.space();
    if (in.p >= in.end || *in.p != '"') return std::nullopt;
    const char* name = in.p + 1;
    Scanned s = scan_string(name, in.end);
    if (!s.end || s.escaped) return std::nullopt;
    in.p = s.end + 1;
    in.space();
    if (in.p >= in.end || *in.p != ':') return std::nullopt;
    ++in.p;
    in.space();
    if (std::string_view(name, static_cast<size_t>(s.end - name)) == key) {
      if (found || in.p >= in.end || *in.p != '[') return std::nullopt;
      ArraySplit a;
      a.open = static_cast<size_t>(in.p - first);
      ++in.p;
      in.space();
      if (in.p < in.end && *in.p == ']') {
        ++in.p;
      } else {
        for (;;) {
          const auto from = static_cast<size_t>(in.p - first);
          if (!in.value()) return std::nullopt;
          in.space();
          if (in.p >= in.end) return std::nullopt;
          a.elements.emplace_back(from, static_cast<size_t>(in.p - first));
          const char c = *in.p++;
          if (c == ']') break;
          if (c != ',') return std::nullopt;
          in.space();
        }
      }
      a.close = static_cast<size_t>(in.p - first);
      found = std::move(a);
    } else if (!in.value()) {
      return std::nullopt;
    }
    in.space();
    if (in.p >= in.end) return std::nullopt;
    const char c = *in.p++;
    if (c == '}') break;
    if (c != ',') return std::nullopt;
  }
  in.space();
  if (in.p != in.end) return std::nullopt;
  return found;
}

struct Reader::Impl {
  enum class At : uint8_t { Root, Value, None };

  const char* begin = nullptr;
  const char* end = nullptr;
  size_t max_depth;
  std::unique_ptr<od::parser> own_parser;
  od::parser* parser = nullptr;
  od::document doc;
  simdjson::error_code start_error = simdjson::SUCCESS;
  At at = At::Root;
  od::value cur;
  std::vector<Frame> frames;
  std::string key_buf;
  const char* root_end = nullptr;  // end of a top-level scalar taken from the text
  size_t skipped = 0;              // bytes of the text before `begin`

  Text* consume = nullptr;

  Impl(const Text& text, size_t depth, Text* consumed)
      : begin(text.data_), end(begin + text.size_), max_depth(depth), consume(consumed) {
    std::string_view v = text.view();
    if (v.starts_with("\xEF\xBB\xBF")) {
      begin += 3;  // a byte order mark is not part of the value
      skipped = 3;
    }
    start();
  }

  // A part of a text; the rest of the text and its zeroed tail are the padding the fast parser
  // may read past its end.
  Impl(const Text& text, size_t from, size_t to, size_t depth) : max_depth(depth) {
    to = std::min(to, text.size_);
    from = std::min(from, to);
    if (text.data_) {
      begin = text.data_ + from;
      end = text.data_ + to;
    }
    skipped = from;
    start();
  }

  void start() {
    if (static_cast<size_t>(end - begin) <= kReusableParserSize && !t_parser_in_use) {
      thread_local od::parser shared;
      parser = &shared;
      t_parser_in_use = parser;
    } else {
      own_parser = std::make_unique<od::parser>();
      parser = own_parser.get();
    }
    if (!begin) {
      start_error = simdjson::EMPTY;
      return;
    }
    start_error = parser->iterate(begin, static_cast<size_t>(end - begin), static_cast<size_t>(end - begin) + kPad).get(doc);
  }
  ~Impl() {
    if (t_parser_in_use == parser) t_parser_in_use = nullptr;
  }

  size_t offset_of(const char* p) const {
    if (!p || p < begin || p > end) return static_cast<size_t>(end - begin);
    return static_cast<size_t>(p - begin);
  }

  size_t where() {
    const char* p = nullptr;
    if (at == At::Value) {
      if (cur.current_location().get(p) == simdjson::SUCCESS) return offset_of(p);
    }
    if (doc.current_location().get(p) == simdjson::SUCCESS) return offset_of(p);
    return static_cast<size_t>(end - begin);
  }

  // The fast parser gives up on a document it finds cut short (an unclosed top-level array or
  // object) and must not be touched again after that.
  bool alive() { return doc.is_alive(); }

  ReadError fail(simdjson::error_code e) {
    if (e == simdjson::UTF8_ERROR) return {"the text is not valid UTF-8", {}};
    if (e == simdjson::EMPTY) return {"no JSON value in the text", {}};
    // Before the document exists (a failed first pass) there is no position to name.
    if (start_error) return {fmt::format("invalid JSON ({})", simdjson::error_message(e)), {}};
    return syntax(fmt::format("invalid JSON ({})", simdjson::error_message(e)), where());
  }

  ReadStatus ready() {
    if (start_error) return std::unexpected(fail(start_error));
    if (!alive()) return std::unexpected(fail(simdjson::INCOMPLETE_ARRAY_OR_OBJECT));
    if (at == At::None) return std::unexpected(ReadError{"no value at the cursor", {}});
    return {};
  }

  template <class F>
  auto on_cursor(F&& f) {
    if (at == At::Root) return f(doc);
    return f(cur);
  }

  ReadStatus read_raw_string(std::string& out) {
    od::raw_json_string raw;
    if (auto e = on_cursor([](auto& v) { return v.get_raw_json_string(); }).get(raw)) return std::unexpected(fail(e));
    at = At::None;
    return decode_string(raw.raw(), out);
  }

  ReadStatus decode_string(const char* p, std::string& out) {
    Scanned s = scan_string(p, end);
    if (!s.end) {
      if (s.bad) return std::unexpected(syntax("control character in a string", offset_of(s.bad)));
      return std::unexpected(syntax("unterminated string", offset_of(p)));
    }
    if (!s.escaped) {
      out.assign(p, s.end);
      return {};
    }
    if (const char* bad = unescape(p, s.end, out)) return std::unexpected(syntax("invalid escape in a string", offset_of(bad)));
    return {};
  }

  // The text of a scalar that is the whole document, marked as read. The fast parser reads such
  // scalars through a short copy that cuts long ones ("falseM" would read as false), so they
  // are taken from the text and finish() looks past them.
  std::string_view root_token() {
    std::string_view tok;
    if (doc.raw_json_token().get(tok)) return {};
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t' || tok.back() == '\n' || tok.back() == '\r'))
      tok.remove_suffix(1);
    root_end = tok.data() + tok.size();
    at = At::None;
    return tok;
  }

  // Hands back the pages of a consumed text that the reader has left behind (checked once per
  // element of the top-level lists, where a store's bulk is).
  void release_passed() {
    if (!consume || frames.size() > 2 || at != At::Value) return;
    const char* p = nullptr;
    if (cur.current_location().get(p) != simdjson::SUCCESS || p < begin || p > end) return;
    size_t offset = static_cast<size_t>(p - consume->data_);
    if (offset > 4096) consume->release_before(offset - 4096);
  }

  ReadStatus depth_ok() {
    if (frames.size() >= max_depth)
      return std::unexpected(syntax(fmt::format("JSON nested deeper than {} levels", max_depth), where()));
    return {};
  }
};

Reader::Reader(const Text& text, size_t max_depth) : impl_(std::make_unique<Impl>(text, max_depth, nullptr)) {}
Reader::Reader(Text& text, size_t max_depth, bool consume)
    : impl_(std::make_unique<Impl>(text, max_depth, consume ? &text : nullptr)) {}
Reader::Reader(const Text& text, size_t from, size_t to, size_t max_depth)
    : impl_(std::make_unique<Impl>(text, from, to, max_depth)) {}
Reader::~Reader() = default;

ReadResult<Reader::Kind> Reader::kind() {
  auto& m = *impl_;
  if (auto r = m.ready(); !r) return std::unexpected(std::move(r.error()));
  od::json_type t;
  if (auto e = m.on_cursor([](auto& v) { return v.type(); }).get(t)) return std::unexpected(m.fail(e));
  switch (t) {
    case od::json_type::array: return Kind::Array;
    case od::json_type::object: return Kind::Object;
    case od::json_type::number: return Kind::Number;
    case od::json_type::string: return Kind::String;
    case od::json_type::boolean: return Kind::Boolean;
    case od::json_type::null: return Kind::Null;
  }
  return std::unexpected(m.fail(simdjson::TAPE_ERROR));
}

ReadStatus Reader::string(std::string& out) {
  auto& m = *impl_;
  if (auto r = m.ready(); !r) return r;
  return m.read_raw_string(out);
}

ReadStatus Reader::boolean(bool& out) {
  auto& m = *impl_;
  if (auto r = m.ready(); !r) return r;
  if (m.at == Impl::At::Root) {
    auto tok = m.root_token();
    if (tok != "true" && tok != "false") return std::unexpected(m.fail(simdjson::INCORRECT_TYPE));
    out = tok == "true";
    return {};
  }
  if (auto e = m.cur.get_bool().get(out)) return std::unexpected(m.fail(e));
  m.at = Impl::At::None;
  return {};
}

ReadStatus Reader::number(Number& out) {
  auto& m = *impl_;
  if (auto r = m.ready(); !r) return r;
  // Numbers are converted from their text here: the fast parser's own conversion cuts or
  // misreads some long ones, and numbers are rare in the stores. The value stays unread; the
  // next step of its array or object steps over it (at the top, finish() looks past it).
  std::string_view tok;
  if (m.at == Impl::At::Root) {
    tok = m.root_token();
  } else {
    tok = m.cur.raw_json_token();
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t' || tok.back() == '\n' || tok.back() == '\r'))
      tok.remove_suffix(1);
    m.at = Impl::At::None;
  }
  if (!parse_number(tok, out)) return std::unexpected(syntax("invalid number", m.offset_of(tok.data())));
  return {};
}

ReadResult<bool> Reader::null() {
  auto& m = *impl_;
  if (auto r = m.ready(); !r) return std::unexpected(std::move(r.error()));
  if (m.at == Impl::At::Root) {
    od::json_type t;
    if (m.doc.type().get(t) || t != od::json_type::null) return false;
    if (m.root_token() != "null") return std::unexpected(m.fail(simdjson::INCORRECT_TYPE));
    return true;
  }
  bool is = false;
  if (auto e = m.cur.is_null().get(is)) return std::unexpected(m.fail(e));
  if (is) m.at = Impl::At::None;
  return is;
}

namespace {

// Builds (or with a null `out`, checks) the value at the reader's cursor.
ReadStatus walk(Reader& r, Json* out, Dups* dups, const PathLink* here) {
  auto k = r.kind();
  if (!k) return std::unexpected(std::move(k.error()));
  switch (*k) {
    case Reader::Kind::Null: {
      auto n = r.null();
      if (!n) return std::unexpected(std::move(n.error()));
      if (!*n) return std::unexpected(ReadError{"invalid literal", {}});
      if (out) *out = nullptr;
      return {};
    }
    case Reader::Kind::Boolean: {
      bool b = false;
      if (auto s = r.boolean(b); !s) return s;
      if (out) *out = b;
      return {};
    }
    case Reader::Kind::Number: {
      Reader::Number n;
      if (auto s = r.number(n); !s) return s;
      if (out) {
        switch (n.type) {
          case Reader::Number::Type::Unsigned: *out = n.u; break;
          case Reader::Number::Type::Signed: *out = n.i; break;
          case Reader::Number::Type::Float: *out = n.d; break;
        }
      }
      return {};
    }
    case Reader::Kind::String: {
      std::string s;
      if (auto st = r.string(s); !st) return st;
      if (out) *out = std::move(s);
      return {};
    }
    case Reader::Kind::Array: {
      if (auto s = r.enter_array(); !s) return s;
      if (out) *out = Json::array();
      size_t i = 0;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        PathLink link{here, nullptr, i++};
        if (out) {
          out->push_back(nullptr);
          if (auto s = walk(r, &out->back(), dups, &link); !s) return s;
        } else if (auto s = walk(r, nullptr, dups, &link); !s) {
          return s;
        }
      }
    }
    case Reader::Kind::Object: {
      if (auto s = r.enter_object(); !s) return s;
      if (out) *out = Json::object();
      for (;;) {
        std::string_view kv;
        auto more = r.next_key(kv);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        std::string key(kv);
        PathLink link{here, &key, 0};
        if (out) {
          auto& obj = out->get_ref<Json::object_t&>();
          auto [it, fresh] = obj.try_emplace(key, nullptr);
          if (!fresh) {
            if (dups) dups->by_object[pointer_of(here)].push_back(key);
            it->second = nullptr;  // the later value wins
          }
          if (auto s = walk(r, &it->second, dups, &link); !s) return s;
        } else if (auto s = walk(r, nullptr, dups, &link); !s) {
          return s;
        }
      }
    }
  }
  return {};
}

}  // namespace

ReadStatus Reader::value(Json& out, Dups* dups) {
  PathLink root;
  return walk(*this, &out, dups, &root);
}

ReadStatus Reader::skip() {
  PathLink root;
  return walk(*this, nullptr, nullptr, &root);
}

ReadStatus Reader::enter_array() {
  auto& m = *impl_;
  if (auto r = m.ready(); !r) return r;
  if (auto r = m.depth_ok(); !r) return r;
  od::array arr;
  if (auto e = m.on_cursor([](auto& v) { return v.get_array(); }).get(arr)) return std::unexpected(m.fail(e));
  Frame f;
  f.is_array = true;
  if (auto e = arr.begin().get(f.ait)) return std::unexpected(m.fail(e));
  if (auto e = arr.end().get(f.aend)) return std::unexpected(m.fail(e));
  m.frames.push_back(f);
  m.at = Impl::At::None;
  return {};
}

ReadResult<bool> Reader::next_element() {
  auto& m = *impl_;
  if (m.frames.empty() || !m.frames.back().is_array) return std::unexpected(ReadError{"not in an array", {}});
  if (!m.alive()) return std::unexpected(m.fail(simdjson::INCOMPLETE_ARRAY_OR_OBJECT));
  Frame& f = m.frames.back();
  if (f.started) ++f.ait;
  f.started = true;
  if (!(f.ait != f.aend)) {
    m.frames.pop_back();
    m.at = Impl::At::None;
    if (!m.doc.is_alive()) return std::unexpected(m.fail(simdjson::TAPE_ERROR));
    return false;
  }
  if (auto e = (*f.ait).get(m.cur)) return std::unexpected(m.fail(e));
  m.at = Impl::At::Value;
  m.release_passed();
  return true;
}

ReadStatus Reader::enter_object() {
  auto& m = *impl_;
  if (auto r = m.ready(); !r) return r;
  if (auto r = m.depth_ok(); !r) return r;
  od::object obj;
  if (auto e = m.on_cursor([](auto& v) { return v.get_object(); }).get(obj)) return std::unexpected(m.fail(e));
  Frame f;
  if (auto e = obj.begin().get(f.oit)) return std::unexpected(m.fail(e));
  if (auto e = obj.end().get(f.oend)) return std::unexpected(m.fail(e));
  m.frames.push_back(f);
  m.at = Impl::At::None;
  return {};
}

ReadResult<bool> Reader::next_key(std::string_view& key) {
  auto& m = *impl_;
  if (m.frames.empty() || m.frames.back().is_array) return std::unexpected(ReadError{"not in an object", {}});
  if (!m.alive()) return std::unexpected(m.fail(simdjson::INCOMPLETE_ARRAY_OR_OBJECT));
  Frame& f = m.frames.back();
  if (f.started) ++f.oit;
  f.started = true;
  if (!(f.oit != f.oend)) {
    m.frames.pop_back();
    m.at = Impl::At::None;
    if (!m.doc.is_alive()) return std::unexpected(m.fail(simdjson::TAPE_ERROR));
    return false;
  }
  od::field field;
  if (auto e = (*f.oit).get(field)) return std::unexpected(m.fail(e));
  const char* p = field.key().raw();
  Scanned s = scan_string(p, m.end);
  if (!s.end) {
    if (s.bad) return std::unexpected(syntax("control character in a key", m.offset_of(s.bad)));
    return std::unexpected(syntax("unterminated key", m.offset_of(p)));
  }
  if (s.escaped) {
    if (const char* bad = unescape(p, s.end, m.key_buf))
      return std::unexpected(syntax("invalid escape in a key", m.offset_of(bad)));
    key = m.key_buf;
  } else {
    key = std::string_view(p, static_cast<size_t>(s.end - p));
  }
  m.cur = field.value();
  m.at = Impl::At::Value;
  return true;
}

ReadStatus Reader::finish() {
  auto& m = *impl_;
  if (m.start_error) return std::unexpected(m.fail(m.start_error));
  if (!m.doc.is_alive()) return std::unexpected(m.fail(simdjson::TAPE_ERROR));
  if (m.root_end) {
    for (const char* p = m.root_end; p < m.end; ++p)
      if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
        return std::unexpected(syntax("unexpected text after the JSON value", m.offset_of(p)));
    return {};
  }
  const char* p = nullptr;
  auto e = m.doc.current_location().get(p);
  if (e == simdjson::OUT_OF_BOUNDS) return {};
  return std::unexpected(syntax("unexpected text after the JSON value", m.offset_of(p)));
}

size_t Reader::count_elements() {
  auto& m = *impl_;
  if (!m.ready()) return 0;
  od::json_type t;
  if (m.on_cursor([](auto& v) { return v.type(); }).get(t) || t != od::json_type::array) return 0;
  size_t n = 0;
  if (m.on_cursor([](auto& v) { return v.count_elements(); }).get(n)) return 0;
  return n;
}

size_t Reader::offset() {
  if (impl_->start_error || !impl_->alive()) return static_cast<size_t>(impl_->end - impl_->begin);
  return impl_->where();
}

size_t Reader::text_offset() { return offset() + impl_->skipped; }

ReadError Reader::type_error(std::string_view expected) {
  // The value is described as it reads; text that does not read is reported as such instead.
  auto k = kind();
  if (!k) return std::move(k.error());
  std::string found;
  switch (*k) {
    case Kind::Null: found = "null"; break;
    case Kind::Array: found = "sequence"; break;
    case Kind::Object: found = "map"; break;
    case Kind::Boolean: {
      bool b = false;
      if (auto st = boolean(b); !st) return std::move(st.error());
      found = fmt::format("boolean `{}`", b);
      break;
    }
    case Kind::String: {
      std::string s;
      if (auto st = string(s); !st) return std::move(st.error());
      found = fmt::format("string {}", dump(Json(std::move(s))));
      break;
    }
    case Kind::Number: {
      Number n;
      if (auto st = number(n); !st) return std::move(st.error());
      if (n.type == Number::Type::Unsigned) found = fmt::format("integer `{}`", n.u);
      else if (n.type == Number::Type::Signed) found = fmt::format("integer `{}`", n.i);
      else found = fmt::format("floating point `{}`", dump(Json(n.d)));
      break;
    }
  }
  return {fmt::format("invalid type: {}, expected {}", found, expected), {}};
}

}  // namespace util::json
