#include "segmenter/segmenter.hpp"

#include <unicode/uchar.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "segmenter/hmm.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace segmenter {

// Named, not file-local: Segmenter::Text holds units, and a class with external linkage may not
// hold members of a file-local type once sources are compiled in batches.
namespace text_parts {

enum class Kind : std::uint8_t { Han, Word, Other };

struct Unit {
  std::size_t begin, end;           // bytes of the text
  std::uint32_t cfirst, clast;      // characters [cfirst, clast)
  Kind kind;
};

}  // namespace text_parts

namespace {

using text_parts::Kind;
using text_parts::Unit;

bool is_han(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3134F);
}

// Letters and digits of every script but Han start a run that stays whole.
bool is_word_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (is_han(c)) return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Combining marks belong to the letter before them.
bool is_word_cont(char32_t c) {
  if (is_word_start(c)) return true;
  if (c < 0x80 || is_han(c)) return false;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

// Joiners stay inside a run when a letter or digit follows them: 3.14, e-mail, AT&T, foo_bar.
bool is_joiner(char32_t c) {
  switch (c) {
    case '.': case '-': case '_': case '+': case '#': case '&': case '%': return true;
    default: return false;
  }
}

// ...and these also at its end: C++, C#, 50%.
bool is_trailer(char32_t c) { return c == '+' || c == '#' || c == '%'; }

}  // namespace

// The text decoded once: its characters and its units (one Han character, one run of letters and
// digits, or one other character). Pieces are ranges of units.
struct Segmenter::Text {
  std::string_view src;
  std::vector<char32_t> chars;
  std::vector<Unit> units;

  explicit Text(std::string_view s) : src(s) {
    std::vector<std::size_t> offs;
    chars.reserve(s.size());
    offs.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size();) {
      offs.push_back(i);
      chars.push_back(util::next_char(s, i));
    }
    offs.push_back(s.size());

    const std::size_t n = chars.size();
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      Kind kind = Kind::Other;
      if (is_han(chars[i])) {
        kind = Kind::Han;
      } else if (is_word_start(chars[i])) {
        kind = Kind::Word;
        while (j < n && is_word_cont(chars[j])) ++j;
        for (;;) {
          std::size_t k = j;
          while (k < n && is_joiner(chars[k])) ++k;
          if (k == j || k == n || !is_word_start(chars[k])) break;
          j = k + 1;
          while (j < n && is_word_cont(chars[j])) ++j;
        }
        while (j < n && is_trailer(chars[j])) ++j;
      }
      units.push_back({offs[i], offs[j], static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), kind});
      i = j;
    }
  }

  std::uint32_t char_len(std::size_t first, std::size_t last) const {
    return units[last - 1].clast - units[first].cfirst;
  }
  std::string_view view(std::size_t first, std::size_t last) const {
    return src.substr(units[first].begin, units[last - 1].end - units[first].begin);
  }
};

Result<Segmenter> Segmenter::from_packed(std::string_view compressed) {
  auto model = Model::load(compressed);
  if (!model) return std::unexpected(model.error());
  return Segmenter(std::move(*model));
}

std::uint32_t Segmenter::word_freq(const Text& t, std::size_t first, std::size_t last) const {
  std::uint32_t node = model_.root();
  for (std::uint32_t c = t.units[first].cfirst; c < t.units[last - 1].clast; ++c) {
    node = model_.child(node, t.chars[c]);
    if (node == Model::kNone) return 0;
  }
  return model_.freq(node);
}

bool Segmenter::contains(std::string_view word) const {
  if (word.empty()) return false;
  std::uint32_t node = model_.root();
  for (std::size_t i = 0; i < word.size();) {
    node = model_.child(node, util::next_char(word, i));
    if (node == Model::kNone) return false;
  }
  return model_.freq(node) != 0;
}

// Dictionary cut of one block of Han characters and letter runs: every dictionary word starting
// at a unit is a candidate edge, and the path with the highest sum of log probabilities wins,
// computed from the right end back. A unit that starts no word is a word of frequency 1.
void Segmenter::cut_block(const Text& t, std::size_t first, std::size_t last, bool hmm,
                          std::vector<Piece>& out) const {
  const std::size_t n = last - first;
  std::vector<double> score(n + 1, 0.0);
  std::vector<std::uint32_t> next(n + 1, 0);
  const double log_total = model_.log_total();
  for (std::size_t i = n; i-- > 0;) {
    double best = -std::numeric_limits<double>::infinity();
    std::size_t best_end = 0;
    std::uint32_t node = model_.root();
    for (std::size_t j = i; j < n && node != Model::kNone; ++j) {
      const Unit& u = t.units[first + j];
      for (std::uint32_t c = u.cfirst; c < u.clast && node != Model::kNone; ++c) node = model_.child(node, t.chars[c]);
      if (node == Model::kNone) break;
      if (std::uint32_t f = model_.freq(node)) {
        const double s = std::log(static_cast<double>(f)) - log_total + score[j + 1];
        if (s >= best) best = s, best_end = j + 1;  // on a tie the longer word wins
      }
    }
    if (best_end == 0) best = -log_total + score[i + 1], best_end = i + 1;
    score[i] = best;
    next[i] = static_cast<std::uint32_t>(best_end);
  }

  std::size_t singles = first;  // start of the pending run of one-unit pieces
  for (std::size_t i = 0; i < n; i = next[i]) {
    const std::size_t a = first + i, b = first + next[i];
    if (!hmm) {
      out.push_back({a, b});
    } else if (b - a > 1) {
      flush_singles(t, singles, a, out);
      out.push_back({a, b});
      singles = b;
    }
  }
  if (hmm) flush_singles(t, singles, last, out);
}

// A run of one-unit pieces may hide words the dictionary does not know. The model looks at its
// Han characters, unless the run is itself a dictionary word that the best path chose to split.
void Segmenter::flush_singles(const Text& t, std::size_t first, std::size_t last, std::vector<Piece>& out) const {
  if (first >= last) return;
  if (last - first == 1 || word_freq(t, first, last) != 0) {
    for (std::size_t u = first; u < last; ++u) out.push_back({u, u + 1});
    return;
  }
  for (std::size_t u = first; u < last;) {
    if (t.units[u].kind != Kind::Han) {
      out.push_back({u, u + 1});
      ++u;
      continue;
    }
    std::size_t e = u;
    while (e < last && t.units[e].kind == Kind::Han) ++e;
    // A Han unit is one character, so word lengths are unit counts.
    std::span<const char32_t> run(t.chars.data() + t.units[u].cfirst, e - u);
    for (std::uint32_t len : hmm_cut(model_, run)) {
      out.push_back({u, u + len});
      u += len;
    }
  }
}

std::vector<Segmenter::Piece> Segmenter::cut_units(const Text& t, bool hmm) const {
  std::vector<Piece> out;
  out.reserve(t.units.size());
  for (std::size_t u = 0; u < t.units.size();) {
    if (t.units[u].kind == Kind::Other) {
      out.push_back({u, u + 1});
      ++u;
      continue;
    }
    std::size_t e = u;
    while (e < t.units.size() && t.units[e].kind != Kind::Other) ++e;
    cut_block(t, u, e, hmm, out);
    u = e;
  }
  return out;
}

std::vector<std::string_view> Segmenter::cut(std::string_view text, bool hmm) const {
  Text t(text);
  std::vector<std::string_view> out;
  for (const Piece& p : cut_units(t, hmm)) out.push_back(t.view(p.first, p.last));
  return out;
}

std::vector<std::string_view> Segmenter::cut_for_search(std::string_view text, bool hmm) const {
  Text t(text);
  std::vector<std::string_view> out;
  for (const Piece& p : cut_units(t, hmm)) {
    const std::uint32_t len = t.char_len(p.first, p.last);
    // Sub-words of 2 then 3 characters, aligned to units so no letter run is split.
    for (std::uint32_t want : {2u, 3u}) {
      if (len <= want) break;
      for (std::size_t s = p.first; s < p.last; ++s) {
        std::size_t e = s;
        std::uint32_t got = 0;
        while (e < p.last && got < want) got += t.char_len(e, e + 1), ++e;
        if (got == want && word_freq(t, s, e) != 0) out.push_back(t.view(s, e));
      }
    }
    out.push_back(t.view(p.first, p.last));
  }
  return out;
}

bool has_han(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Han characters are never ASCII: skip those bytes without decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (is_han(util::next_char(text, i))) return true;
  }
  return false;
}

namespace {

// Without Han characters a text is cut into whole letter runs and single other characters,
// which needs no dictionary.
const Segmenter& for_text(std::string_view text) {
  static const Segmenter plain;
  return has_han(text) ? shared() : plain;
}

}  // namespace

std::vector<std::string_view> cut(std::string_view text, bool hmm) { return for_text(text).cut(text, hmm); }

std::vector<std::string_view> cut_for_search(std::string_view text, bool hmm) {
  return for_text(text).cut_for_search(text, hmm);
}

namespace {
std::atomic<bool> g_shared_built{false};
}  // namespace

bool shared_built() { return g_shared_built.load(std::memory_order_acquire); }

const Segmenter& shared() {
  static const Segmenter instance = [] {
    g_shared_built.store(true, std::memory_order_release);
    auto s = Segmenter::from_packed(detail::packed_data());
    if (s) return std::move(*s);
    util::log("word segmenter without dictionary: {}", s.error());
    return Segmenter();
  }();
  return instance;
}

}  // namespace segmenter
