#pragma once
// Plain text out of uploaded documents and fetched web pages.
//
// extract() turns an upload (file name plus Base64 or data-URL content) into text: a workbook
// (.xlsx/.xls/.xlsm/.ods, read as Office Open XML) becomes one markdown table per sheet, a Word
// document (.docx) its paragraph text, a .csv file passes through. Errors are the user-facing
// texts, verbatim. html_to_text() reduces a page to its title and main text; it refuses only a
// page too deep or too slow to parse (PageLimits).
//
// Every function here is pure and keeps no state: any thread may call any of them at once. The
// document functions are blocking (decompression, parsing) and belong on a worker thread.
//
// Uploads are bounded by Limits so that a crafted archive (a ZIP bomb, a sheet whose used range
// spans the whole grid) ends in an error instead of exhausting memory:
//   "文件过大：超过上限 {}"                      the decoded upload is larger than max_input
//   "文件解压后过大：{member} 超过上限 {}"       one archive member unpacks to more than max_member
//   "文件解压后过大：解压总量超过上限 {}"        the members read unpack to more than max_unpacked
//   "提取的文本过长：超过上限 {}"                the text would grow past max_text
// A limit reads "50 MB" when it is a whole number of MiB, otherwise "{n} 字节".
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace extract {

struct Limits {
  std::size_t max_input = std::size_t{50} << 20;      // decoded upload
  std::size_t max_member = std::size_t{100} << 20;    // one archive member, unpacked
  std::size_t max_unpacked = std::size_t{500} << 20;  // every member read for one upload, unpacked
  std::size_t max_text = std::size_t{20} << 20;       // the extracted text
};

// The text of an upload. `content` is Base64, bare or as a data URL ("data:...,<base64>");
// the ending of `filename` (ASCII case-insensitive) chooses the reader.
Result<std::string> extract(std::string_view filename, std::string_view content, const Limits& limits = {});

// One "## 工作表：<name>" heading and markdown table per sheet that holds a value.
Result<std::string> excel_to_markdown(std::string_view bytes, const Limits& limits = {});

// The paragraph text of word/document.xml, one line per paragraph, runs of empty lines folded.
Result<std::string> docx_to_text(std::string_view bytes, const Limits& limits = {});

struct PageText {
  std::string title;
  std::string text;
};

// Longest page text kept, in characters; a longer text is cut and ends with kPageCutNote.
inline constexpr std::size_t kPageTextChars = 20000;
inline constexpr std::string_view kPageCutNote = "\n…（正文过长已截断）";

// Bounds on the work for one page.
struct PageLimits {
  // Deepest element tree read (as page_depth_estimate counts it); browsers flatten trees at
  // a few hundred levels, so real pages stay far below this.
  std::size_t max_depth = 2000;
  // Longest parse, a guard for pages that are slow to build by another route.
  std::chrono::milliseconds max_parse{3000};
};

// Title and readable text of an HTML page: the text of the first <article>, else the first
// <main>, else <body>, one line per text node. Errors (a page that is refused unread):
//   "网页元素嵌套过深：超过上限 {} 层"     the page nests its elements deeper than max_depth
//   "网页过于复杂：解析超过上限 {} 毫秒"   its parse took longer than max_parse
Result<PageText> html_to_text(std::string_view html, const PageLimits& limits = {});

// The error texts above.
std::string page_too_deep(std::size_t limit);
std::string page_too_complex(std::chrono::milliseconds limit);

// The depth of the element tree an HTML5 parser builds for `html`, estimated from its tags in one
// pass with the parser's usual rules (void elements, end tags, raw text, comments, the implied
// ends of p, li, td and the like); stops counting once it passes `stop_above`.
std::size_t page_depth_estimate(std::string_view html, std::size_t stop_above);

}  // namespace extract
