#pragma once
// Reader of Office Open XML workbooks (.xlsx/.xlsm): sheet names in workbook order and the
// cells of a sheet that hold a value.
//
// Parts are found through the package relationships; sheets and shared strings are streamed
// from the archive, so memory grows with the number of cells, not with the XML around them.
// Number cells keep their stored value: a date is its serial day number, so no number format
// is consulted. Strings have their "_xHHHH_" escapes resolved and phonetic runs left out.
//
// A Workbook belongs to one thread at a time.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "extract/zip.hpp"

namespace extract::xlsx {

enum class Kind : std::uint8_t {
  kNumber,  // `number`
  kText,    // text in SheetCells::texts
  kShared,  // shared string `index`
  kBool,    // `flag`
  kError,   // error code ("#DIV/0!") in SheetCells::texts
  kIso,     // ISO 8601 date-time or duration text in SheetCells::texts
};

// 16 bytes: a sheet may hold millions of them.
struct Cell {
  struct Span {
    std::uint32_t index;  // shared string index, or offset into SheetCells::texts
    std::uint32_t size;   // length in SheetCells::texts
  };
  std::uint32_t row = 0;  // 0-based
  std::uint16_t col = 0;  // 0-based
  Kind kind = Kind::kNumber;
  bool flag = false;
  union {
    double number = 0;
    Span span;
  };
};

// The cells of one sheet that hold a value, sorted by row, then column; one per position.
struct SheetCells {
  std::vector<Cell> cells;
  std::string texts;
  std::string_view text(const Cell& c) const { return std::string_view(texts).substr(c.span.index, c.span.size); }
};

struct Fault {
  bool limit = false;  // an unpack cap was reached: `text` is the user-facing message
  std::string text;
};

class Workbook {
 public:
  // Opens the package, reads its workbook part, relationships and shared strings.
  static std::expected<Workbook, Fault> open(std::string_view bytes, UnpackBudget& budget);

  // Every sheet of the workbook, in workbook order, chart sheets and hidden sheets included.
  const std::vector<std::string>& sheet_names() const { return names_; }

  // The cells of sheet `i`; a chart sheet (or any sheet that is not a worksheet) has none.
  std::expected<SheetCells, Fault> read_sheet(std::size_t i, UnpackBudget& budget) const;

  std::string_view shared(std::uint32_t i) const;

 private:
  struct SheetRef {
    std::string path;  // empty when the relationship is missing
    bool worksheet = false;
  };

  explicit Workbook(ZipArchive zip) : zip_(std::move(zip)) {}

  ZipArchive zip_;
  std::vector<std::string> names_;
  std::vector<SheetRef> sheets_;
  std::string strings_;                      // shared strings, end to end
  std::vector<std::uint32_t> string_ends_;  // end offset of each shared string
};

}  // namespace extract::xlsx
