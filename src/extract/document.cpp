// Uploads to text: content decoding, the choice of reader, workbooks as markdown, Word text.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "extract/codec.hpp"
#include "extract/extract.hpp"
#include "extract/messages.hpp"
#include "extract/xlsx.hpp"
#include "extract/xml.hpp"
#include "extract/zip.hpp"
#include "util/utf8.hpp"

namespace extract {

namespace {

// Text that refuses to grow past its cap.
class CappedText {
 public:
  explicit CappedText(std::size_t cap) : cap_(cap) {}
  bool add(std::string_view s) {
    if (over_ || text_.size() + s.size() > cap_) {
      over_ = true;
      return false;
    }
    text_.append(s);
    return true;
  }
  bool over() const { return over_; }
  std::size_t cap() const { return cap_; }
  std::string& text() { return text_; }

 private:
  std::size_t cap_;
  std::string text_;
  bool over_ = false;
};

// Shortest text that reads back as the same double, never with an exponent.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == std::trunc(v) && std::fabs(v) < 9223372036854775808.0) return fmt::format("{}", static_cast<std::int64_t>(v));
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void append_cell_text(std::string& out, const xlsx::Cell& c, const xlsx::SheetCells& sheet, const xlsx::Workbook& book) {
  auto table_text = [&](std::string_view s) {
    for (char ch : s) {
      if (ch == '|') {
        out += "\\|";
      } else if (ch == '\n') {
        out += ' ';
      } else {
        out += ch;
      }
    }
  };
  switch (c.kind) {
    case xlsx::Kind::kNumber:
      out += float_text(c.number);
      break;
    case xlsx::Kind::kText:
      table_text(sheet.text(c));
      break;
    case xlsx::Kind::kShared:
      table_text(book.shared(c.span.index));
      break;
    case xlsx::Kind::kBool:
      out += c.flag ? "true" : "false";
      break;
    case xlsx::Kind::kError:
    case xlsx::Kind::kIso:
      out += sheet.text(c);
      break;
  }
}

bool flush(CappedText& out, std::string& line) {
  if (!out.add(line)) return false;
  line.clear();
  return true;
}

// One sheet's table; false when the text cap was reached.
bool append_table(CappedText& out, std::string_view name, const xlsx::SheetCells& sheet, const xlsx::Workbook& book) {
  const auto& cells = sheet.cells;
  std::uint32_t min_col = cells.front().col, max_col = cells.front().col;
  for (const auto& c : cells) {
    min_col = std::min<std::uint32_t>(min_col, c.col);
    max_col = std::max<std::uint32_t>(max_col, c.col);
  }
  const std::uint32_t first_row = cells.front().row, last_row = cells.back().row;
  const std::uint32_t width = max_col - min_col + 1;

  if (!out.add(fmt::format("## 工作表：{}\n\n", name))) return false;
  std::string line, cell;
  std::size_t k = 0;
  for (std::uint32_t row = first_row; row <= last_row; ++row) {
    line = "| ";
    for (std::uint32_t col = min_col; col <= max_col; ++col) {
      cell.clear();
      if (k < cells.size() && cells[k].row == row && cells[k].col == col) append_cell_text(cell, cells[k++], sheet, book);
      if (row == first_row && cell.empty()) cell = fmt::format("列{}", col - min_col + 1);
      if (col != min_col) line += " | ";
      line += cell;
      // A row as wide as the grid must not build up past the cap before it is checked.
      if (line.size() > 4096 && !flush(out, line)) return false;
    }
    line += " |\n";
    if (row == first_row) {
      line += "| ";
      for (std::uint32_t i = 0; i < width; ++i) {
        line += i == 0 ? "---" : " | ---";
        if (line.size() > 4096 && !flush(out, line)) return false;
      }
      line += " |\n";
    }
    if (!out.add(line)) return false;
  }
  return out.add("\n");
}

constexpr std::string_view kDocumentPart = "word/document.xml";

Result<std::string> csv_text(std::string decoded) {
  if (auto fault = utf8_fault(decoded)) return fail("CSV 读取失败: {}", *fault);
  return decoded;
}

// Word's paragraph text: w:t runs, w:tab and w:br elements, a line end per paragraph. Lines lose
// their trailing blanks and runs of empty lines fold to one as the text is built.
class DocxHandler : public XmlHandler {
 public:
  explicit DocxHandler(std::size_t cap) : out_(cap) {}

  void start(std::string_view name, const char**, bool empty) override {
    if (empty) {
      if (name == "w:tab") add("\t");
      if (name == "w:br") add("\n");
    } else if (name == "w:t") {
      in_text_ = true;
    }
  }
  void end(std::string_view name, bool empty) override {
    if (empty) return;
    if (name == "w:t") in_text_ = false;
    if (name == "w:p") add("\n");
  }
  void text(std::string_view data) override {
    if (in_text_) add(data);
  }
  bool stopped() const override { return out_.over(); }

  // The folded text, trimmed; empty when nothing but blanks was found.
  std::string finish() {
    if (!line_.empty()) end_line();
    return std::string(util::trim(out_.text()));
  }
  bool over() const { return out_.over(); }

 private:
  void add(std::string_view s) {
    while (!s.empty() && !out_.over()) {
      const auto nl = s.find('\n');
      line_.append(s.substr(0, nl));
      if (out_.text().size() + line_.size() > out_.cap()) {
        out_.add(line_);  // marks the text as over its cap
        return;
      }
      if (nl == std::string_view::npos) return;
      end_line();
      s.remove_prefix(nl + 1);
    }
  }
  void end_line() {
    const std::string_view kept = util::trim_end(line_);
    if (!kept.empty()) {
      out_.add(kept);
      out_.add("\n");
    } else if (!last_empty_) {
      out_.add("\n");
    }
    last_empty_ = kept.empty();
    line_.clear();
  }

  CappedText out_;
  std::string line_;
  bool in_text_ = false;
  bool last_empty_ = false;
};

}  // namespace

Result<std::string> excel_to_markdown(std::string_view bytes, const Limits& limits) {
  UnpackBudget budget{limits.max_member, limits.max_unpacked};
  auto book = xlsx::Workbook::open(bytes, budget);
  if (!book) {
    if (book.error().limit) return fail(book.error().text);
    return fail("打开 Excel 失败: {}", book.error().text);
  }
  const auto& names = book->sheet_names();
  if (names.empty()) return fail("Excel 中没有工作表");

  CappedText out(limits.max_text);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto sheet = book->read_sheet(i, budget);
    if (!sheet) {
      if (sheet.error().limit) return fail(sheet.error().text);
      continue;  // an unreadable sheet is left out
    }
    if (sheet->cells.empty()) continue;
    if (!append_table(out, names[i], *sheet, *book)) return fail(text_too_long(limits.max_text));
  }
  if (util::trim(out.text()).empty()) return fail("Excel 内容为空");
  return std::move(out.text());
}

Result<std::string> docx_to_text(std::string_view bytes, const Limits& limits) {
  auto zip = ZipArchive::open(bytes);
  if (!zip) return fail("打开 docx 失败: {}", zip.error());
  auto read_fault = [](const ZipError& e) {
    switch (e.kind) {
      case ZipError::kMissing:
      case ZipError::kUnreadable:
        return std::string("docx 中找不到 word/document.xml");
      case ZipError::kTooLarge:
        return e.text;
      case ZipError::kCorrupt:
        break;
    }
    return fmt::format("读取 document.xml 失败: {}", e.text);
  };

  // The part is unpacked twice rather than held whole: first to check that all of it is UTF-8
  // (that fault is reported before any XML fault), then to parse it.
  UnpackBudget budget{limits.max_member, limits.max_unpacked};
  Utf8Check utf8;
  if (auto r = zip->read(kDocumentPart, budget, [&](std::string_view piece) { return utf8.feed(piece); }); !r)
    return fail(read_fault(r.error()));
  utf8.finish();
  if (utf8.fault()) return fail("读取 document.xml 失败: {}", *utf8.fault());

  budget.used = 0;  // the same bytes again
  DocxHandler handler(limits.max_text);
  XmlStream stream(handler);
  Result<void> parsed;
  auto r = zip->read(kDocumentPart, budget, [&](std::string_view piece) {
    parsed = stream.feed(piece, false);
    return parsed.has_value();
  });
  if (!r) return fail(read_fault(r.error()));
  if (parsed) parsed = stream.feed({}, true);
  if (handler.over()) return fail(text_too_long(limits.max_text));
  if (!parsed) return fail("解析 docx 失败: {}", parsed.error());
  std::string text = handler.finish();
  if (handler.over()) return fail(text_too_long(limits.max_text));
  if (text.empty()) return fail("Word 文档内容为空");
  return text;
}

Result<std::string> extract(std::string_view filename, std::string_view content, const Limits& limits) {
  std::string_view b64 = content;
  if (content.starts_with("data:")) {
    if (const auto comma = content.find(','); comma != std::string_view::npos) b64 = content.substr(comma + 1);
  }
  b64 = util::trim(b64);
  // Refused before decoding, so that an oversized upload costs no second copy.
  if (b64.size() / 4 * 3 > limits.max_input + 2) return fail(input_too_large(limits.max_input));
  auto bytes = decode_base64(b64);
  if (!bytes) return fail("base64 解码失败: {}", bytes.error());
  if (bytes->size() > limits.max_input) return fail(input_too_large(limits.max_input));

  const std::string name = util::ascii_lower(filename);
  Result<std::string> text;
  if (name.ends_with(".xlsx") || name.ends_with(".xls") || name.ends_with(".xlsm") || name.ends_with(".ods")) {
    text = excel_to_markdown(*bytes, limits);
  } else if (name.ends_with(".docx")) {
    text = docx_to_text(*bytes, limits);
  } else if (name.ends_with(".csv")) {
    text = csv_text(std::move(*bytes));
  } else {
    return fail("暂不支持的文件类型：{}（支持 .xlsx/.xls/.docx/.csv）", filename);
  }
  if (text && text->size() > limits.max_text) return fail(text_too_long(limits.max_text));
  return text;
}

}  // namespace extract
