#pragma once
// Chinese word segmentation with a built-in dictionary. Runs of Chinese characters are cut along
// the most probable path through the dictionary words they contain; runs the dictionary does not
// cover can be cut further by a statistical model (the `hmm` switch). Runs of other letters and
// digits (with inner joiners such as "3.14", "e-mail", "C++") stay whole; every other character is
// a piece of its own.
//
// A Segmenter is immutable after construction and may be used from any number of threads at once.
// The process-wide instance from shared() is built on first use; callers wait for it. The free
// cut functions below build it only for texts with Han characters.
#include <cstddef>
#include <string_view>
#include <vector>

#include "segmenter/model.hpp"
#include "util/result.hpp"

namespace segmenter {

class Segmenter {
 public:
  // A segmenter without dictionary or model: every Chinese character becomes its own piece.
  Segmenter() = default;
  explicit Segmenter(Model model) : model_(std::move(model)) {}

  // Loads the zstd-compressed packed data (see segmenter/data_format.hpp).
  static Result<Segmenter> from_packed(std::string_view compressed);

  // The pieces of `text` in order; joined they give `text` back byte for byte. The views point
  // into `text`.
  std::vector<std::string_view> cut(std::string_view text, bool hmm) const;

  // Search mode: the pieces of cut(), each long piece preceded by the dictionary words of two and
  // then of three characters found inside it (for "清华大学": 清华, 华大, 大学, 清华大学).
  std::vector<std::string_view> cut_for_search(std::string_view text, bool hmm) const;

  // Whether `word` is a dictionary word.
  bool contains(std::string_view word) const;

  std::size_t word_count() const { return model_.word_count(); }

 private:
  struct Text;
  struct Piece {
    std::size_t first, last;  // unit range [first, last)
  };
  std::vector<Piece> cut_units(const Text& t, bool hmm) const;
  void cut_block(const Text& t, std::size_t first, std::size_t last, bool hmm, std::vector<Piece>& out) const;
  void flush_singles(const Text& t, std::size_t first, std::size_t last, std::vector<Piece>& out) const;
  std::uint32_t word_freq(const Text& t, std::size_t first, std::size_t last) const;

  Model model_;
};

// The process-wide segmenter with the built-in data, created on first use. Should the embedded
// data be unreadable, the failure is logged and an empty segmenter serves instead.
const Segmenter& shared();

// Whether shared() has been built (its dictionary loaded) in this process.
bool shared_built();

// Whether `text` holds a Han character, the only kind the dictionary is needed for.
bool has_han(std::string_view text);

// cut() and cut_for_search() of the process-wide segmenter. The dictionary (megabytes to unpack)
// is loaded only for a text that holds a Han character: any other text is cut the same way
// without it.
std::vector<std::string_view> cut(std::string_view text, bool hmm);
std::vector<std::string_view> cut_for_search(std::string_view text, bool hmm);

namespace detail {
// The embedded compressed data (generated at build time).
std::string_view packed_data();
}  // namespace detail

}  // namespace segmenter
