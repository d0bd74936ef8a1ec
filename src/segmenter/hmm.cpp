#include "segmenter/hmm.hpp"

#include <array>

namespace segmenter {

using namespace format;

namespace {

// States that may precede each state: a word begins after a word ended, a middle follows a
// begin or a middle, and so on.
constexpr std::array<std::array<int, 2>, kStates> kPrev = {{
    /* B */ {E, S},
    /* M */ {M, B},
    /* E */ {B, M},
    /* S */ {S, E},
}};

// Equal scores (common when characters are unknown to the model) go to the state that is last
// in the order B, E, M, S, so that unknown characters end up as single-character words.
constexpr std::array<int, kStates> kTieRank = {/* B */ 0, /* M */ 2, /* E */ 1, /* S */ 3};

bool better(double score, int state, double than_score, int than_state) {
  return score > than_score || (score == than_score && kTieRank[state] > kTieRank[than_state]);
}

}  // namespace

std::vector<std::uint32_t> hmm_cut(const Model& model, std::span<const char32_t> chars) {
  const std::size_t n = chars.size();
  std::vector<std::uint32_t> lengths;
  if (n == 0) return lengths;
  if (n == 1 || !model.has_hmm()) {
    lengths.assign(n, 1);
    return lengths;
  }

  std::vector<std::array<double, kStates>> score(n);
  std::vector<std::array<std::uint8_t, kStates>> from(n);
  std::uint32_t row = model.emit_row(chars[0]);
  for (int s = 0; s < kStates; ++s) score[0][s] = model.start(s) + model.emit(s, row);
  for (std::size_t t = 1; t < n; ++t) {
    row = model.emit_row(chars[t]);
    for (int s = 0; s < kStates; ++s) {
      // The emission is added before comparing: an unknown character's huge penalty then
      // swallows the differences, and the tie rule decides.
      const double emit = model.emit(s, row);
      int best = kPrev[s][0];
      double best_score = score[t - 1][best] + model.trans(best, s) + emit;
      const int other = kPrev[s][1];
      const double other_score = score[t - 1][other] + model.trans(other, s) + emit;
      if (better(other_score, other, best_score, best)) best = other, best_score = other_score;
      score[t][s] = best_score;
      from[t][s] = static_cast<std::uint8_t>(best);
    }
  }

  // A word must be complete at the end of the run.
  int state = better(score[n - 1][S], S, score[n - 1][E], E) ? S : E;
  std::vector<std::uint8_t> path(n);
  for (std::size_t t = n; t-- > 0;) {
    path[t] = static_cast<std::uint8_t>(state);
    state = from[t][state];
  }

  std::uint32_t len = 0;
  for (std::size_t t = 0; t < n; ++t) {
    ++len;
    if (path[t] == E || path[t] == S) {
      lengths.push_back(len);
      len = 0;
    }
  }
  if (len) lengths.push_back(len);  // unreachable with a sound model; keeps the cover complete
  return lengths;
}

}  // namespace segmenter
