// Fuzz target: the JSON text reader and the record reader on arbitrary bytes.
//  - parse_limited gives the verdict and the value of the tree parser (nlohmann) on every text
//    within the nesting limit, and a clear error beyond it;
//  - a session store that reads writes back to text that reads to the same store again;
//  - a record with every kind of member reads, writes back and reads again to the same text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>
#include <string_view>

#include "session/session.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Inner {
  std::string s;
  int8_t i8 = 0;
};

struct Probe {
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  double f = 0;
  bool b = false;
  std::optional<std::string> opt;
  std::vector<Inner> list;
  std::map<std::string, uint16_t> map;
  std::unordered_map<std::string, bool> hash;
  util::json::Json any;
};

}  // namespace

template <>
struct util::json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("s", &Inner::s), field("i8", &Inner::i8, kDefault)};
};

template <>
struct util::json::Record<Probe> {
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields = std::tuple{
      field("u8", &Probe::u8, kDefault),     field("u16", &Probe::u16),           field("u32", &Probe::u32, kDefault),
      field("u64", &Probe::u64, kDefault),   field("i32", &Probe::i32, kDefault), field("i64", &Probe::i64, kDefault),
      field("f", &Probe::f, kDefault),       field("b", &Probe::b, kDefault),     field("opt", &Probe::opt, kSkipIfNone),
      field("list", &Probe::list, kDefault | kSkipIfEmpty), field("map", &Probe::map, kDefault),
      field("hash", &Probe::hash, kDefault), field("any", &Probe::any, kDefault)};
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr size_t kDepth = 64;

  auto mine = util::json::parse_limited(text, kDepth);
  util::json::Json theirs = util::json::Json::parse(text, nullptr, false);
  // The tree parser takes a NUL byte for the end of the text and ignores what follows; this
  // reader does not. Beyond the nesting limit only this reader refuses.
  const bool nul = text.find('\0') != std::string_view::npos;
  if (mine) {
    check(!theirs.is_discarded() && *mine == theirs && util::json::dump(*mine) == util::json::dump(theirs));
  } else if (mine.error().find("nested deeper than") == std::string::npos && !nul) {
    check(theirs.is_discarded());
  }

  if (auto doc = util::json::parse_doc(text, kDepth)) check(mine && doc->value == *mine);

  if (auto store = util::json::from_text<session::SessionStore>(text)) {
    const std::string out = util::json::to_text(*store);
    auto again = util::json::from_text<session::SessionStore>(out);
    check(again.has_value());
    check(util::json::to_text(*again) == out);
  }

  if (auto probe = util::json::from_text<Probe>(text)) {
    for (int indent : {-1, 2}) {
      const std::string out = util::json::to_text(*probe, indent);
      check(out == util::json::dump(util::json::to_ojson(*probe), indent));
      auto again = util::json::from_text<Probe>(out);
      check(again.has_value() && util::json::to_text(*again, indent) == out);
    }
  }
  return 0;
}
