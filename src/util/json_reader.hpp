#pragma once
// Reading JSON text front to back without building a tree: the record reader (record.hpp) pulls
// each value straight into its record, so a 20 MB store costs the records and little more.
//
// Every read has a nesting limit (kOutsideDepth, kStoreDepth in json.hpp).
//
// A Reader belongs to one thread at a time. Values are read in document order, each at most
// once; a value that is not read is skipped (and still checked) when the reader moves on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fs.hpp"
#include "util/json.hpp"

namespace util::json {

// A read failure: the message and where in the document it happened ("messages[0].role"). The
// path is built on the way out of a failed read only.
struct ReadError {
  std::string message;
  std::string path;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

// The bytes of one JSON text followed by the zeroed tail that the reader may read past the end.
// Large texts live in pages of their own, which a reader may hand back to the system as it
// moves past them (see Reader), so a store and the records read from it are not both whole in
// memory at once.
class Text {
 public:
  Text() = default;
  ~Text();
  Text(Text&& o) noexcept;
  Text& operator=(Text&& o) noexcept;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  static Text copy(std::string_view s);
  // A whole file; on failure the errno value (ENOENT for a missing file). `stamp` receives the
  // stamp of the file that was read. Only a regular file of at most `max_bytes` is read, as
  // util::read_file reads (kNotRegularFile, EFBIG).
  static std::expected<Text, int> read_file(const std::filesystem::path& path, FileStamp* stamp = nullptr,
                                            uint64_t max_bytes = kNoSizeLimit);

  std::string_view view() const { return {data_, size_}; }

  // Gives back the memory of the text inside [from, to) in whole blocks of a few pages (large
  // texts only); their bytes are gone. Threads may give back disjoint ranges at the same time.
  void discard(size_t from, size_t to) const;

 private:
  static Text allocate(size_t size, bool populate = true);
  // Reads all of `t` from `fd` on `parts` threads; false when the file's size is not `t`'s.
  static bool read_in_parts(int fd, Text& t, size_t parts);
  // Gives back the whole pages before `offset`; their bytes are gone (large texts only).
  void release_before(size_t offset);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;     // length of the page mapping, or 0 for a heap buffer
  size_t released_ = 0;   // bytes at the front already handed back
  friend class Reader;
};

// parse_limited (json.hpp) of a text already read, such as one copied out of a buffer that is
// let go before the tree is built.
Result<Json> parse_limited(const Text& text, size_t max_depth);

// Whether `text` is one well-formed JSON value (nothing but white space after it) nested at
// most `max_depth` arrays and objects deep, checked in one fast pass that builds nothing; the
// failure is the fast parser's reason. Stricter than the reader in one way: an integer beyond
// 64 bits fails. For text handed on as it is, or cut into its values by a scanner that may then
// trust it.
ReadStatus check_text(const Text& text, size_t max_depth);

// The vector kernel that reading runs on, named as simdjson names its kernels ("icelake",
// "haswell", "westmere", "fallback"): the one simdjson picked for the CPU, once per process
// (SIMDJSON_FORCE_IMPLEMENTATION names a lesser one).
std::string_view kernel();
// For tests and benchmarks: reading runs on `name` from now on (simdjson's part in parsers made
// from now on: a thread's kept parsers keep theirs). False, and nothing changed, when the CPU
// cannot run it.
bool force_kernel(std::string_view name);

// Where the elements of one array lie in a text (byte offsets from the text's first byte).
struct ArraySplit {
  size_t open = 0;   // the array's '['
  size_t close = 0;  // just past its ']'
  // Each element from its first byte to the comma or bracket after it (white space before that
  // included).
  std::vector<std::pair<size_t, size_t>> elements;
};

// Finds the array that is the value of `key` in the top-level object of `text` and where its
// elements lie, by a scan for strings and brackets that reads none of them. None when the text is
// not laid out so (nor the key given once, unescaped): a full read then says what is wrong. The
// scan checks only the text between the elements: each element and the rest of the text must
// still be read to know they are well-formed.
std::optional<ArraySplit> split_member_array(std::string_view text, std::string_view key);

// Cuts JSON text that is one value or a list of values into its items without building a tree,
// in one reading: the text is checked whole as check_text checks it, and each item (each element
// of a top-level array, else the value itself) comes out as it stands in the text, an object
// item with its members (decoded key, value as it stands). For messages read one after another,
// such as a sink's batches: it keeps its parsers and their room (for texts up to kKeptRoom) from
// one text to the next. One thread at a time.
class ItemCutter {
 public:
  static constexpr size_t kKeptRoom = 128 * 1024;

  struct Member {
    std::string_view key;   // decoded
    std::string_view text;  // the value as it stands
  };
  struct Item {
    bool object = false;
    uint32_t first = 0;  // its members: members()[first, first + count)
    uint32_t count = 0;
  };

  ItemCutter();
  ~ItemCutter();
  ItemCutter(const ItemCutter&) = delete;
  ItemCutter& operator=(const ItemCutter&) = delete;

  // Reads `text` (copied into the cutter's room); on failure the check's reason. What it found
  // stays valid until the next cut.
  ReadStatus cut(std::string_view text, size_t max_depth);
  const std::vector<Item>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Item> items_;
  std::vector<Member> members_;
};

class Reader {
 public:
  enum class Kind : uint8_t { Null, Boolean, Number, String, Array, Object };
  struct Number {
    enum class Type : uint8_t { Unsigned, Signed, Float } type = Type::Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
  };

  // `text` must outlive the reader. A text that is not UTF-8 fails at the first call. With
  // `consume`, the reader hands the pages of `text` that it has passed back to the system: the
  // text is for this reader only.
  Reader(const Text& text, size_t max_depth);
  Reader(Text& text, size_t max_depth, bool consume);
  // Reads the bytes [from, to) of `text` as a text of their own (see split_member_array); the
  // offsets it gives count from the first byte of `text`.
  Reader(const Text& text, size_t from, size_t to, size_t max_depth);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the value at the cursor (not consumed).
  ReadResult<Kind> kind();
  // Each of these consumes the value at the cursor, which must be of its kind (see kind()).
  ReadStatus string(std::string& out);
  ReadStatus boolean(bool& out);
  ReadStatus number(Number& out);
  // True, and consumed, when the value at the cursor is null.
  ReadResult<bool> null();
  // The value at the cursor as a tree; objects keep the last of repeated keys. With `dups`,
  // repeated keys are noted by the JSON pointer of their object (built for those objects only).
  ReadStatus value(Json& out, Dups* dups = nullptr);
  // The value at the cursor, checked and dropped.
  ReadStatus skip();

  // Arrays: enter_array(), then while next_element() gives true, read or skip one value.
  ReadStatus enter_array();
  ReadResult<bool> next_element();
  // Objects: enter_object(), then while next_key() gives true, read or skip the key's value. The
  // key stays valid until the next call on the reader.
  ReadStatus enter_object();
  ReadResult<bool> next_key(std::string_view& key);

  // After the top value: only white space may follow.
  ReadStatus finish();

  // How many elements the array at the cursor holds (0 when it is not an array), without
  // reading it: lets a list reserve its room once.
  size_t count_elements();

  // Bytes of the text before the cursor (the text's length once past the end): where a read
  // stopped, for error positions.
  size_t offset();
  // The same position counted from the first byte of the text (a byte order mark included).
  size_t text_offset();

  // "invalid type: <what the cursor holds>, expected <expected>".
  ReadError type_error(std::string_view expected);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace util::json
