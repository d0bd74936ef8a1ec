#pragma once
// Layout of the segmenter's packed data: the build-time generator writes it, zstd-compressed, and
// the segmenter reads it back on first use. Both sides are built by the same compiler for the same
// target, so the header travels as its raw bytes.
#include <cstddef>
#include <cstdint>

namespace segmenter::format {

inline constexpr char kMagic[8] = {'Q', 'A', 'V', 'S', 'E', 'G', '0', '1'};

// Hidden states of the model for words missing from the dictionary, in this order.
enum State : int { B = 0, M = 1, E = 2, S = 3 };
inline constexpr int kStates = 4;

// Log probability of anything the model never saw; sums of it stay finite in doubles.
inline constexpr double kImpossible = -3.14e100;

struct Header {
  char magic[8];
  std::uint32_t node_count;  // dictionary trie nodes, the root first, breadth-first
  std::uint32_t emit_count;  // characters that have emission probabilities
  std::uint64_t total_freq;  // sum of every dictionary line's frequency
  double start[kStates];
  double trans[kStates][kStates];  // [from][to]
};
static_assert(sizeof(Header) % 8 == 0);

// After the header, arrays in this order, each starting at the offset that layout() gives:
//   u32 node_char[node_count]       code point on the edge into the node (0 for the root)
//   u32 node_first[node_count + 1]  index of the node's first child; the children of node i are
//                                   [node_first[i], node_first[i + 1]), sorted by code point
//   u32 node_freq[node_count]       frequency of the word that ends at the node, 0 for a prefix
//   u32 emit_char[emit_count]       code points, ascending
//   f64 emit_logp[kStates][emit_count]  log emission probability per state, kImpossible if absent
struct Layout {
  std::size_t node_char, node_first, node_freq, emit_char, emit_logp, total;
};

constexpr Layout layout(const Header& h) {
  auto align8 = [](std::size_t n) { return (n + 7) / 8 * 8; };
  Layout l{};
  l.node_char = sizeof(Header);
  l.node_first = l.node_char + 4 * std::size_t{h.node_count};
  l.node_freq = l.node_first + 4 * (std::size_t{h.node_count} + 1);
  l.emit_char = l.node_freq + 4 * std::size_t{h.node_count};
  l.emit_logp = align8(l.emit_char + 4 * std::size_t{h.emit_count});
  l.total = l.emit_logp + 8 * std::size_t{kStates} * h.emit_count;
  return l;
}

}  // namespace segmenter::format
