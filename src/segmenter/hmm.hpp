#pragma once
// Word discovery for runs of characters that the dictionary does not cover: the most likely
// sequence of the states Begin, Middle, End and Single of a word (Viterbi over the model's log
// probabilities) decides where words start and end. Pure; safe on any thread.
#include <cstdint>
#include <span>
#include <vector>

#include "segmenter/model.hpp"

namespace segmenter {

// Cuts `chars` into words and returns each word's length in characters, in order (the lengths
// add up to chars.size()). Without a model every character is its own word.
std::vector<std::uint32_t> hmm_cut(const Model& model, std::span<const char32_t> chars);

}  // namespace segmenter
