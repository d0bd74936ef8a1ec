// Build-time converter for the word segmenter's data. Reads the dictionary ("word freq [tag]" per
// line) and the three model tables (Python literal dicts of start, transition and emission log
// probabilities), writes the packed layout of segmenter/data_format.hpp compressed with zstd, and
// a C++ file that embeds the compressed bytes.
//
// usage: segmenter_data_gen DICT START TRANS EMIT OUT.zst OUT.cpp
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "segmenter/data_format.hpp"
#include "util/utf8.hpp"

namespace sf = segmenter::format;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "segmenter_data_gen: " << msg << "\n";
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(util::next_char(s, i));
  return out;
}

// --- Python literal dicts: {'key': number | dict, ...} with \uXXXX escapes in keys ---

struct PyValue {
  double number = 0;
  std::map<std::u32string, PyValue> dict;
  bool is_dict = false;
};

class PyParser {
 public:
  explicit PyParser(std::string text, std::string name) : s_(std::move(text)), name_(std::move(name)) {}

  PyValue parse_top() {
    // Skip the module preamble ("from __future__ ...", "P=") up to the literal.
    pos_ = s_.find('{');
    if (pos_ == std::string::npos) die(name_ + ": no dict literal");
    return value();
  }

 private:
  void ws() {
    while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_])) ++pos_;
  }
  char peek() {
    ws();
    if (pos_ >= s_.size()) die(name_ + ": unexpected end");
    return s_[pos_];
  }
  void expect(char c) {
    if (peek() != c) die(name_ + ": expected '" + std::string(1, c) + "' at byte " + std::to_string(pos_));
    ++pos_;
  }
  std::u32string key() {
    char q = peek();
    if (q != '\'' && q != '"') die(name_ + ": expected a quoted key at byte " + std::to_string(pos_));
    ++pos_;
    std::u32string out;
    while (pos_ < s_.size() && s_[pos_] != q) {
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == 'u') {
        out.push_back(static_cast<char32_t>(std::stoul(s_.substr(pos_ + 2, 4), nullptr, 16)));
        pos_ += 6;
      } else if (s_[pos_] == '\\') {
        die(name_ + ": unsupported escape at byte " + std::to_string(pos_));
      } else {
        out.push_back(util::next_char(s_, pos_));
      }
    }
    expect(q);
    return out;
  }
  PyValue value() {
    PyValue v;
    if (peek() == '{') {
      ++pos_;
      v.is_dict = true;
      while (peek() != '}') {
        std::u32string k = key();
        expect(':');
        v.dict[k] = value();
        if (peek() == ',') ++pos_;
      }
      ++pos_;
      return v;
    }
    const char* start = s_.c_str() + pos_;
    char* end = nullptr;
    v.number = std::strtod(start, &end);
    if (end == start) die(name_ + ": expected a number at byte " + std::to_string(pos_));
    pos_ += static_cast<size_t>(end - start);
    return v;
  }

  std::string s_;
  std::string name_;
  size_t pos_ = 0;
};

int state_index(const std::u32string& k, const std::string& where) {
  if (k.size() == 1) {
    switch (k[0]) {
      case U'B': return sf::B;
      case U'M': return sf::M;
      case U'E': return sf::E;
      case U'S': return sf::S;
    }
  }
  die(where + ": unknown state");
}

PyValue parse_py(const std::string& path) {
  PyValue v = PyParser(read_file(path), path).parse_top();
  if (!v.is_dict) die(path + ": not a dict");
  return v;
}

// --- dictionary trie ---

struct Trie {
  std::vector<uint32_t> chr, first, freq;
};

Trie build_trie(const std::string& dict_path, uint64_t& total) {
  std::ifstream in(dict_path, std::ios::binary);
  if (!in) die("cannot read " + dict_path);
  // Word -> frequency; a word listed twice keeps its last frequency, the total counts both lines.
  std::unordered_map<std::u32string, uint32_t> words;
  total = 0;
  std::string line;
  size_t lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lineno == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string word;
    uint64_t f = 0;
    if (!(fields >> word >> f)) die(dict_path + ":" + std::to_string(lineno) + ": expected 'word freq'");
    if (f > UINT32_MAX) die(dict_path + ":" + std::to_string(lineno) + ": frequency too large");
    words[decode(word)] = static_cast<uint32_t>(f);
    total += f;
  }
  if (words.empty()) die(dict_path + ": no words");

  // Pointer trie first (edges keyed by parent and code point), then laid out breadth-first.
  std::vector<uint32_t> node_freq{0};
  std::unordered_map<uint64_t, uint32_t> edge;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> children(1);
  edge.reserve(words.size() * 2);
  for (const auto& [w, f] : words) {
    uint32_t n = 0;
    for (char32_t c : w) {
      uint64_t key = (uint64_t{n} << 21) | c;
      auto it = edge.find(key);
      if (it == edge.end()) {
        uint32_t id = static_cast<uint32_t>(node_freq.size());
        node_freq.push_back(0);
        children.emplace_back();
        children[n].push_back({c, id});
        it = edge.emplace(key, id).first;
      }
      n = it->second;
    }
    node_freq[n] = f;
  }

  Trie t;
  const size_t count = node_freq.size();
  t.chr.reserve(count);
  std::vector<uint32_t> order{0};  // old ids in breadth-first order
  std::vector<uint32_t> chars{0};
  for (size_t i = 0; i < order.size(); ++i) {
    auto& kids = children[order[i]];
    std::sort(kids.begin(), kids.end());
    t.first.push_back(static_cast<uint32_t>(order.size()));
    for (auto [c, id] : kids) {
      order.push_back(id);
      chars.push_back(c);
    }
  }
  t.first.push_back(static_cast<uint32_t>(order.size()));
  t.chr = std::move(chars);
  for (uint32_t old : order) t.freq.push_back(node_freq[old]);
  return t;
}

// --- output ---

template <class T>
void put(std::string& out, size_t offset, const std::vector<T>& v) {
  std::memcpy(out.data() + offset, v.data(), v.size() * sizeof(T));
}

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) die("cannot write " + path);
}

std::string asm_quote(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) die("usage: segmenter_data_gen DICT START TRANS EMIT OUT.zst OUT.cpp");
  const std::string dict_path = argv[1], zst_path = argv[5], cpp_path = argv[6];

  sf::Header h{};
  std::memcpy(h.magic, sf::kMagic, sizeof h.magic);
  Trie trie = build_trie(dict_path, h.total_freq);
  h.node_count = static_cast<uint32_t>(trie.chr.size());

  for (auto& v : h.start) v = sf::kImpossible;
  for (auto& row : h.trans)
    for (auto& v : row) v = sf::kImpossible;
  for (const auto& [k, v] : parse_py(argv[2]).dict) h.start[state_index(k, argv[2])] = v.number;
  for (const auto& [from, row] : parse_py(argv[3]).dict)
    for (const auto& [to, v] : row.dict) h.trans[state_index(from, argv[3])][state_index(to, argv[3])] = v.number;

  // Emission rows: one sorted list of characters, one column of log probabilities per state.
  std::map<char32_t, std::array<double, sf::kStates>> emit;
  for (const auto& [st, row] : parse_py(argv[4]).dict) {
    int s = state_index(st, argv[4]);
    for (const auto& [k, v] : row.dict) {
      if (k.size() != 1) die(std::string(argv[4]) + ": a key is not one character");
      auto [it, fresh] = emit.try_emplace(k[0]);
      if (fresh) it->second.fill(sf::kImpossible);
      it->second[s] = v.number;
    }
  }
  h.emit_count = static_cast<uint32_t>(emit.size());
  std::vector<uint32_t> emit_char;
  std::vector<double> emit_logp(sf::kStates * emit.size());
  for (const auto& [c, probs] : emit) {
    size_t i = emit_char.size();
    emit_char.push_back(c);
    for (int s = 0; s < sf::kStates; ++s) emit_logp[s * emit.size() + i] = probs[s];
  }

  const sf::Layout at = sf::layout(h);
  std::string raw(at.total, '\0');
  std::memcpy(raw.data(), &h, sizeof h);
  put(raw, at.node_char, trie.chr);
  put(raw, at.node_first, trie.first);
  put(raw, at.node_freq, trie.freq);
  put(raw, at.emit_char, emit_char);
  put(raw, at.emit_logp, emit_logp);

  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 19);
  if (ZSTD_isError(n)) die(std::string("zstd: ") + ZSTD_getErrorName(n));
  packed.resize(n);
  write_file(zst_path, packed);

  // The size and digest make the file change whenever the data does, so compiler caches that do
  // not follow .incbin still see a new translation unit.
  std::ostringstream cpp;
  cpp << "// Generated by segmenter_data_gen from " << dict_path << "; do not edit.\n"
      << "// " << raw.size() << " bytes packed, " << packed.size() << " compressed, fnv1a64 " << std::hex
      << fnv1a(packed) << std::dec << "\n"
      << "#include <string_view>\n\n"
      << "extern \"C\" const char qav_segmenter_data[];\n\n"
      << "__asm__(\n"
      << "    \".section .rodata.qav_segmenter_data,\\\"a\\\",@progbits\\n\"\n"
      << "    \".balign 16\\n\"\n"
      << "    \".globl qav_segmenter_data\\n\"\n"
      << "    \".type qav_segmenter_data, @object\\n\"\n"
      << "    \".size qav_segmenter_data, " << packed.size() << "\\n\"\n"
      << "    \"qav_segmenter_data:\\n\"\n"
      << "    \".incbin \\\"" << asm_quote(asm_quote(zst_path)) << "\\\"\\n\"\n"
      << "    \".previous\\n\");\n\n"
      << "namespace segmenter::detail {\n"
      << "std::string_view packed_data() { return {qav_segmenter_data, " << packed.size() << "}; }\n"
      << "}  // namespace segmenter::detail\n";
  write_file(cpp_path, cpp.str());
  return 0;
}
