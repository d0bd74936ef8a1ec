#pragma once
// The segmenter's data in memory: the dictionary as a trie of code points with word frequencies,
// and the hidden-state model (start, transition and emission log probabilities) for runs of
// characters missing from the dictionary. A Model is read once from the packed bytes and only
// read afterwards, so any number of threads may use one instance at once.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "segmenter/data_format.hpp"
#include "util/result.hpp"

namespace segmenter {

class Model {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // An empty model: no words, no probabilities (every run of unknown characters stays apart).
  Model();

  // Reads the zstd-compressed packed layout (segmenter/data_format.hpp).
  static Result<Model> load(std::string_view compressed);

  std::uint32_t root() const { return 0; }
  // The node reached from `node` over `c`, or kNone.
  std::uint32_t child(std::uint32_t node, char32_t c) const;
  // Frequency of the word ending at `node`; 0 when the node is only a prefix.
  std::uint32_t freq(std::uint32_t node) const { return node_freq_[node]; }
  // Natural log of the sum of all frequencies.
  double log_total() const { return log_total_; }
  std::size_t word_count() const { return word_count_; }

  bool has_hmm() const { return has_hmm_; }
  double start(int state) const { return start_[state]; }
  double trans(int from, int to) const { return trans_[from][to]; }
  // Emission row of `c` for emit(), or kNone when the model never saw the character.
  std::uint32_t emit_row(char32_t c) const;
  double emit(int state, std::uint32_t row) const {
    return row == kNone ? format::kImpossible : emit_logp_[state * emit_count_ + row];
  }

 private:
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  // The decompressed data; the arrays below point into it (or at the empty model's constants).
  std::unique_ptr<std::byte[], Free> data_;
  const std::uint32_t* node_char_;
  const std::uint32_t* node_first_;
  const std::uint32_t* node_freq_;
  const std::uint32_t* emit_char_ = nullptr;
  const double* emit_logp_ = nullptr;
  std::size_t emit_count_ = 0;
  double start_[format::kStates];
  double trans_[format::kStates][format::kStates];
  double log_total_ = 0;
  std::size_t word_count_ = 0;
  bool has_hmm_ = false;
};

}  // namespace segmenter
