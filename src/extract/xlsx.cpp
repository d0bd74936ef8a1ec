#include "extract/xlsx.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "extract/xml.hpp"
#include "util/utf8.hpp"

namespace extract::xlsx {

namespace {

constexpr std::uint32_t kMaxRows = 1048576;
constexpr std::uint32_t kMaxCols = 16384;
static_assert(sizeof(Cell) == 16);

std::unexpected<Fault> fault(std::string text) { return std::unexpected(Fault{false, std::move(text)}); }

std::unexpected<Fault> fault(const ZipError& e) {
  return std::unexpected(Fault{e.kind == ZipError::kTooLarge, e.text});
}

// "xl/worksheets/../a.xml" -> "xl/a.xml"; a leading "/" means the package root.
std::string resolve(std::string_view base_dir, std::string_view target) {
  std::string joined;
  if (target.starts_with('/')) {
    joined = std::string(target.substr(1));
  } else {
    joined = std::string(base_dir) + std::string(target);
  }
  std::replace(joined.begin(), joined.end(), '\\', '/');
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string_view dir_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

bool ends_with_type(std::string_view type, std::string_view suffix) {
  return type.size() > suffix.size() && type.ends_with(suffix) && type[type.size() - suffix.size() - 1] == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "_xHHHH_" at `i`: the UTF-16 code unit, or -1.
long escaped_unit(std::string_view s, std::size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  long v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Resolves the "_xHHHH_" escapes with which OOXML writes characters that XML cannot carry
// ("_x000D_" for a carriage return, "_x005F_" for a literal underscore).
void append_unescaped(std::string& out, std::string_view s) {
  if (s.find("_x") == std::string_view::npos) {
    out.append(s);
    return;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    const long unit = escaped_unit(s, i);
    if (unit < 0) {
      out.push_back(s[i++]);
      continue;
    }
    i += 7;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escaped_unit(s, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 7;
        util::append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        continue;
      }
      util::append_utf8(out, U'\uFFFD');
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      util::append_utf8(out, U'\uFFFD');
    } else {
      util::append_utf8(out, static_cast<char32_t>(unit));
    }
  }
}

// "AB12" -> column 27, row 11 (0-based).
bool parse_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  std::uint32_t c = 0;
  while (i < ref.size() && i < 4) {
    char ch = ref[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch < 'A' || ch > 'Z') break;
    c = c * 26 + static_cast<std::uint32_t>(ch - 'A' + 1);
    ++i;
  }
  if (i == 0 || c > kMaxCols) return false;
  std::uint32_t r = 0;
  const auto [p, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  if (ec != std::errc() || p != ref.data() + ref.size() || r == 0 || r > kMaxRows) return false;
  row = r - 1;
  col = c - 1;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Streams a part of the archive through an XML handler.
std::expected<void, Fault> parse_part(const ZipArchive& zip, const std::string& path, UnpackBudget& budget,
                                      XmlHandler& handler, const std::string* handler_fault) {
  XmlStream xml(handler);
  std::string xml_error;
  auto read = zip.read(
      path, budget,
      [&](std::string_view piece) {
        auto r = xml.feed(piece, false);
        if (!r) xml_error = r.error();
        return r.has_value();
      },
      true);
  if (!read) return fault(read.error());
  if (xml_error.empty()) {
    if (auto r = xml.feed({}, true); !r) xml_error = r.error();
  }
  if (xml_error.empty()) return {};
  if (handler_fault && !handler_fault->empty()) return fault(fmt::format("{}: {}", path, *handler_fault));
  return fault(fmt::format("{}: {}", path, xml_error));
}

struct Relationship {
  std::string type;
  std::string target;  // resolved to a member name
};

class RelsHandler : public XmlHandler {
 public:
  explicit RelsHandler(std::string_view base_dir) : base_dir_(base_dir) {}
  void start(std::string_view name, const char** attrs, bool) override {
    if (local_name(name) != "Relationship") return;
    const char* id = attribute(attrs, "Id");
    const char* type = attribute(attrs, "Type");
    const char* target = attribute(attrs, "Target");
    const char* mode = attribute(attrs, "TargetMode");
    if (!id || !type || !target || (mode && std::string_view(mode) == "External")) return;
    rels.emplace(id, Relationship{type, resolve(base_dir_, target)});
  }
  void end(std::string_view, bool) override {}
  void text(std::string_view) override {}

  std::map<std::string, Relationship, std::less<>> rels;

 private:
  std::string base_dir_;
};

// The relationships of `part` ("xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"); none when
// the part has no relationship file.
std::expected<std::map<std::string, Relationship, std::less<>>, Fault> read_rels(const ZipArchive& zip,
                                                                                 std::string_view part,
                                                                                 UnpackBudget& budget) {
  const std::string_view dir = dir_of(part);
  const std::string path = std::string(dir) + "_rels/" + std::string(part.substr(dir.size())) + ".rels";
  if (!zip.contains(path, true)) return std::map<std::string, Relationship, std::less<>>{};
  RelsHandler handler(dir);
  if (auto r = parse_part(zip, path, budget, handler, nullptr); !r) return std::unexpected(r.error());
  return std::move(handler.rels);
}

class WorkbookHandler : public XmlHandler {
 public:
  void start(std::string_view name, const char** attrs, bool) override {
    if (local_name(name) != "sheet") return;
    const char* sheet_name = attribute(attrs, "name");
    const char* id = nullptr;
    // The relationship id is the namespaced "r:id" (any prefix), not "sheetId".
    for (const char** a = attrs; a && a[0]; a += 2)
      if (std::string_view(a[0]).find(':') != std::string_view::npos && local_name(a[0]) == "id") id = a[1];
    sheets.push_back({sheet_name ? sheet_name : "", id ? id : ""});
  }
  void end(std::string_view, bool) override {}
  void text(std::string_view) override {}

  struct Entry {
    std::string name;
    std::string rel_id;
  };
  std::vector<Entry> sheets;
};

class SharedStringsHandler : public XmlHandler {
 public:
  SharedStringsHandler(std::string& strings, std::vector<std::uint32_t>& ends) : strings_(strings), ends_(ends) {}

  void start(std::string_view name, const char**, bool empty) override {
    const std::string_view ln = local_name(name);
    if (ln == "si") {
      in_si_ = true;
      current_.clear();
      if (empty) finish();
    } else if (ln == "rPh") {
      ++phonetic_;
    } else if (ln == "t" && in_si_ && phonetic_ == 0) {
      in_t_ = true;
    }
  }
  void end(std::string_view name, bool empty) override {
    const std::string_view ln = local_name(name);
    if (ln == "t") {
      in_t_ = false;
    } else if (ln == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (ln == "si" && !empty) {
      finish();
    }
  }
  void text(std::string_view data) override {
    if (in_t_) current_.append(data);
  }
  bool stopped() const override { return !fault.empty(); }

  std::string fault;

 private:
  void finish() {
    in_si_ = false;
    append_unescaped(strings_, current_);
    if (strings_.size() > std::numeric_limits<std::uint32_t>::max()) {
      fault = "shared strings too large";
      return;
    }
    ends_.push_back(static_cast<std::uint32_t>(strings_.size()));
  }

  std::string& strings_;
  std::vector<std::uint32_t>& ends_;
  std::string current_;
  bool in_si_ = false;
  bool in_t_ = false;
  int phonetic_ = 0;
};

class SheetHandler : public XmlHandler {
 public:
  SheetHandler(SheetCells& out, std::size_t shared_count, const Workbook& book)
      : out_(out), shared_count_(shared_count), book_(book) {}

  void start(std::string_view name, const char** attrs, bool) override {
    const std::string_view ln = local_name(name);
    if (in_cell_) {
      if (ln == "v") {
        in_v_ = true;
        has_v_ = true;
      } else if (ln == "is") {
        in_is_ = true;
        has_is_ = true;
      } else if (in_is_ && ln == "rPh") {
        ++phonetic_;
      } else if (in_is_ && ln == "t" && phonetic_ == 0) {
        in_t_ = true;
      }
      return;
    }
    if (ln == "row") {
      const char* r = attribute(attrs, "r");
      std::uint32_t n = 0;
      if (r) {
        const std::string_view rs(r);
        const auto [p, ec] = std::from_chars(rs.data(), rs.data() + rs.size(), n);
        if (ec != std::errc() || p != rs.data() + rs.size() || n == 0 || n > kMaxRows) {
          fault = fmt::format("invalid row number \"{}\"", rs);
          return;
        }
        row_ = n - 1;
      } else {
        row_ = started_ ? row_ + 1 : 0;
        if (row_ >= kMaxRows) {
          fault = "too many rows";
          return;
        }
      }
      started_ = true;
      next_col_ = 0;
    } else if (ln == "c") {
      const char* r = attribute(attrs, "r");
      if (r) {
        if (!parse_ref(r, cell_row_, cell_col_)) {
          fault = fmt::format("invalid cell reference \"{}\"", r);
          return;
        }
      } else {
        if (next_col_ >= kMaxCols) {
          fault = "too many cells in a row";
          return;
        }
        cell_row_ = row_;
        cell_col_ = next_col_;
      }
      next_col_ = cell_col_ + 1;
      const char* t = attribute(attrs, "t");
      type_ = t ? t : "n";
      in_cell_ = true;
      has_v_ = has_is_ = in_v_ = in_is_ = in_t_ = false;
      phonetic_ = 0;
      value_.clear();
    }
  }

  void end(std::string_view name, bool) override {
    if (!in_cell_) return;
    const std::string_view ln = local_name(name);
    if (ln == "v") {
      in_v_ = false;
    } else if (ln == "t") {
      in_t_ = false;
    } else if (ln == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (ln == "is") {
      in_is_ = false;
    } else if (ln == "c") {
      in_cell_ = false;
      finish_cell();
    }
  }

  void text(std::string_view data) override {
    if ((in_v_ && !in_is_) || in_t_) value_.append(data);
  }

  bool stopped() const override { return !fault.empty(); }

  std::string fault;

 private:
  void add_text(Kind kind, std::string_view text, bool unescape) {
    Cell c = cell(kind);
    const std::size_t start = out_.texts.size();
    if (unescape) {
      append_unescaped(out_.texts, text);
    } else {
      out_.texts.append(text);
    }
    if (out_.texts.size() == start) return;  // an empty text is no value
    if (out_.texts.size() > std::numeric_limits<std::uint32_t>::max()) {
      fault = "sheet text too large";
      return;
    }
    c.span = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(out_.texts.size() - start)};
    out_.cells.push_back(c);
  }

  Cell cell(Kind kind) const {
    Cell c;
    c.row = cell_row_;
    c.col = static_cast<std::uint16_t>(cell_col_);
    c.kind = kind;
    return c;
  }

  void finish_cell() {
    if (type_ == "inlineStr") {
      if (has_is_ || has_v_) add_text(Kind::kText, value_, true);
      return;
    }
    if (!has_v_) return;  // a styled or formula-only cell without a value
    if (type_ == "s") {
      std::uint32_t i = 0;
      const std::string_view v = trim_ascii(value_);
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
      if (ec != std::errc() || p != v.data() + v.size() || i >= shared_count_) {
        fault = fmt::format("invalid shared string index \"{}\"", v);
        return;
      }
      if (book_.shared(i).empty()) return;
      Cell c = cell(Kind::kShared);
      c.span = {i, 0};
      out_.cells.push_back(c);
    } else if (type_ == "str") {
      add_text(Kind::kText, value_, true);
    } else if (type_ == "e") {
      add_text(Kind::kError, trim_ascii(value_), false);
    } else if (type_ == "d") {
      add_text(Kind::kIso, trim_ascii(value_), false);
    } else if (type_ == "b") {
      const std::string_view v = trim_ascii(value_);
      if (v == "1" || v == "true" || v == "0" || v == "false") {
        Cell c = cell(Kind::kBool);
        c.flag = v == "1" || v == "true";
        out_.cells.push_back(c);
      } else {
        add_text(Kind::kText, value_, false);
      }
    } else {
      const std::string_view v = trim_ascii(value_);
      if (v.empty()) return;
      double d = 0;
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
      if (ec == std::errc() && p == v.data() + v.size()) {
        Cell c = cell(Kind::kNumber);
        c.number = d;
        out_.cells.push_back(c);
      } else {
        // Not a number after all: shown as written rather than losing the sheet.
        add_text(Kind::kText, v, false);
      }
    }
  }

  SheetCells& out_;
  std::size_t shared_count_;
  const Workbook& book_;
  bool started_ = false;
  std::uint32_t row_ = 0;
  std::uint32_t next_col_ = 0;
  bool in_cell_ = false;
  std::uint32_t cell_row_ = 0, cell_col_ = 0;
  std::string type_;
  bool has_v_ = false, has_is_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
  int phonetic_ = 0;
  std::string value_;
};

}  // namespace

std::expected<Workbook, Fault> Workbook::open(std::string_view bytes, UnpackBudget& budget) {
  auto zip = ZipArchive::open(bytes);
  if (!zip) return fault(zip.error());
  Workbook book(std::move(*zip));
  const ZipArchive& z = book.zip_;

  std::string workbook_path = "xl/workbook.xml";
  auto root = read_rels(z, "", budget);
  if (!root) return std::unexpected(root.error());
  for (const auto& [id, rel] : *root) {
    if (ends_with_type(rel.type, "officeDocument")) {
      workbook_path = rel.target;
      break;
    }
  }
  if (!z.contains(workbook_path, true))
    return fault(fmt::format("not an Office Open XML workbook: {} is missing", workbook_path));

  WorkbookHandler wb;
  if (auto r = parse_part(z, workbook_path, budget, wb, nullptr); !r) return std::unexpected(r.error());
  auto rels = read_rels(z, workbook_path, budget);
  if (!rels) return std::unexpected(rels.error());

  std::string strings_path;
  for (const auto& [id, rel] : *rels) {
    if (ends_with_type(rel.type, "sharedStrings")) {
      strings_path = rel.target;
      break;
    }
  }
  if (strings_path.empty()) strings_path = std::string(dir_of(workbook_path)) + "sharedStrings.xml";
  if (z.contains(strings_path, true)) {
    SharedStringsHandler handler(book.strings_, book.string_ends_);
    if (auto r = parse_part(z, strings_path, budget, handler, &handler.fault); !r) return std::unexpected(r.error());
  }

  for (auto& entry : wb.sheets) {
    SheetRef ref;
    if (auto it = rels->find(entry.rel_id); it != rels->end()) {
      ref.path = it->second.target;
      ref.worksheet = ends_with_type(it->second.type, "worksheet");
    }
    book.names_.push_back(std::move(entry.name));
    book.sheets_.push_back(std::move(ref));
  }
  return book;
}

std::string_view Workbook::shared(std::uint32_t i) const {
  if (i >= string_ends_.size()) return {};
  const std::uint32_t begin = i == 0 ? 0 : string_ends_[i - 1];
  return std::string_view(strings_).substr(begin, string_ends_[i] - begin);
}

std::expected<SheetCells, Fault> Workbook::read_sheet(std::size_t i, UnpackBudget& budget) const {
  if (i >= sheets_.size()) return fault("no such sheet");
  const SheetRef& ref = sheets_[i];
  if (ref.path.empty()) return fault(fmt::format("sheet \"{}\" has no part", names_[i]));
  SheetCells out;
  if (!ref.worksheet) return out;
  SheetHandler handler(out, string_ends_.size(), *this);
  if (auto r = parse_part(zip_, ref.path, budget, handler, &handler.fault); !r) return std::unexpected(r.error());

  auto& cells = out.cells;
  std::stable_sort(cells.begin(), cells.end(),
                   [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  // A position written twice keeps its last value.
  std::size_t w = 0;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (w > 0 && cells[w - 1].row == cells[k].row && cells[w - 1].col == cells[k].col) {
      cells[w - 1] = cells[k];
    } else {
      cells[w++] = cells[k];
    }
  }
  cells.resize(w);
  return out;
}

}  // namespace extract::xlsx
