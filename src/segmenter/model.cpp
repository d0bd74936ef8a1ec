#include "segmenter/model.hpp"

#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace segmenter {

namespace {

// The empty model: a root without children.
constexpr std::uint32_t kEmptyChar[1] = {0};
constexpr std::uint32_t kEmptyFirst[2] = {1, 1};
constexpr std::uint32_t kEmptyFreq[1] = {0};

// Storage for the decompressed data. The tables are read all over at random, so on Linux they
// ask for huge pages: far fewer page faults while loading, fewer TLB misses while cutting.
void* allocate(std::size_t size) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (size < kHuge) return std::malloc(size);
  const std::size_t rounded = (size + kHuge - 1) / kHuge * kHuge;
  void* p = std::aligned_alloc(kHuge, rounded);
#ifdef MADV_HUGEPAGE
  if (p) ::madvise(p, rounded, MADV_HUGEPAGE);  // only advice; failure changes nothing
#endif
  return p;
}

}  // namespace

Model::Model() : node_char_(kEmptyChar), node_first_(kEmptyFirst), node_freq_(kEmptyFreq) {
  std::fill(&start_[0], &start_[0] + format::kStates, format::kImpossible);
  std::fill(&trans_[0][0], &trans_[0][0] + format::kStates * format::kStates, format::kImpossible);
}

Result<Model> Model::load(std::string_view compressed) {
  const unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size < sizeof(format::Header))
    return fail("segmenter data: not a zstd frame of known size");
  Model m;
  // One-shot decompression writes straight into the final storage; the arrays are used in place.
  m.data_.reset(static_cast<std::byte*>(allocate(size)));
  if (!m.data_) return fail("segmenter data: out of memory");
  const std::size_t got = ZSTD_decompress(m.data_.get(), size, compressed.data(), compressed.size());
  if (ZSTD_isError(got) || got != size) return fail("segmenter data: corrupt");

  format::Header h;
  std::memcpy(&h, m.data_.get(), sizeof h);
  if (std::memcmp(h.magic, format::kMagic, sizeof h.magic) != 0) return fail("segmenter data: bad header");
  const format::Layout at = format::layout(h);
  if (at.total != size || h.node_count == 0 || h.total_freq == 0)
    return fail("segmenter data: size does not match its header");

  const std::byte* base = m.data_.get();
  m.node_char_ = reinterpret_cast<const std::uint32_t*>(base + at.node_char);
  m.node_first_ = reinterpret_cast<const std::uint32_t*>(base + at.node_first);
  m.node_freq_ = reinterpret_cast<const std::uint32_t*>(base + at.node_freq);
  m.emit_char_ = reinterpret_cast<const std::uint32_t*>(base + at.emit_char);
  m.emit_logp_ = reinterpret_cast<const double*>(base + at.emit_logp);
  m.emit_count_ = h.emit_count;

  // Child ranges must stay inside the trie, so that lookups need no checks of their own.
  if (m.node_first_[h.node_count] > h.node_count) return fail("segmenter data: trie out of range");
  for (std::uint32_t i = 0; i < h.node_count; ++i) {
    if (m.node_first_[i] > m.node_first_[i + 1]) return fail("segmenter data: trie out of order");
    if (m.node_freq_[i] != 0) ++m.word_count_;
  }
  std::memcpy(m.start_, h.start, sizeof m.start_);
  std::memcpy(m.trans_, h.trans, sizeof m.trans_);
  m.log_total_ = std::log(static_cast<double>(h.total_freq));
  m.has_hmm_ = h.emit_count > 0;
  return m;
}

std::uint32_t Model::child(std::uint32_t node, char32_t c) const {
  const std::uint32_t* first = node_char_ + node_first_[node];
  const std::uint32_t* last = node_char_ + node_first_[node + 1];
  const std::uint32_t* it = std::lower_bound(first, last, static_cast<std::uint32_t>(c));
  if (it == last || *it != c) return kNone;
  return static_cast<std::uint32_t>(it - node_char_);
}

std::uint32_t Model::emit_row(char32_t c) const {
  const std::uint32_t* end = emit_char_ + emit_count_;
  const std::uint32_t* it = std::lower_bound(emit_char_, end, static_cast<std::uint32_t>(c));
  if (it == end || *it != c) return kNone;
  return static_cast<std::uint32_t>(it - emit_char_);
}

}  // namespace segmenter
