// Extraction throughput: a 10 MB workbook and a 5 MB web page, in MB/s; then what a ZIP bomb
// and a deeply nested page cost (time and peak resident memory). Reports only; no targets.
#include <ctime>
#include <cstdio>
#include <fstream>
#include <string>

#include "extract/extract.hpp"
#include "support/zip_writer.hpp"

namespace {

// Processor time of this process: on a busy machine it says more than the wall clock.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }
double mb(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Starts a fresh peak: VmHWM falls back to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::uint32_t rng_state = 12345;
std::uint32_t next_random() {
  rng_state = rng_state * 1664525u + 1013904223u;
  return rng_state >> 8;
}

std::string column_letters(unsigned col) {
  std::string s;
  for (++col; col > 0; col = (col - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
  return s;
}

// A workbook of `rows` rows with shared strings, numbers, dates, booleans and inline text.
std::string make_workbook(unsigned rows) {
  const char* words[] = {"alpha", "beta", "gamma", "delta", "订单", "客户", "north", "south", "east", "west"};
  std::string shared = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  constexpr unsigned kShared = 5000;
  for (unsigned i = 0; i < kShared; ++i)
    shared += std::string("<si><t>") + words[i % 10] + " " + words[(i / 10) % 10] + " #" + std::to_string(i) + "</t></si>";
  shared += "</sst>";

  std::string sheet = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (unsigned r = 1; r <= rows; ++r) {
    const std::string rn = std::to_string(r);
    sheet += "<row r=\"" + rn + "\">";
    auto ref = [&](unsigned c) { return column_letters(c) + rn; };
    sheet += "<c r=\"" + ref(0) + "\" t=\"s\"><v>" + std::to_string(next_random() % kShared) + "</v></c>";
    sheet += "<c r=\"" + ref(1) + "\"><v>" + std::to_string(next_random() % 100000) + "</v></c>";
    sheet += "<c r=\"" + ref(2) + "\"><v>" + std::to_string((next_random() % 1000000) / 100.0) + "</v></c>";
    sheet += "<c r=\"" + ref(3) + "\" s=\"1\"><v>" + std::to_string(45000 + next_random() % 1000) + "</v></c>";
    sheet += "<c r=\"" + ref(4) + "\" t=\"b\"><v>" + std::to_string(next_random() % 2) + "</v></c>";
    sheet += "<c r=\"" + ref(5) + "\" t=\"inlineStr\"><is><t>note " + std::to_string(next_random()) + "</t></is></c>";
    sheet += "<c r=\"" + ref(6) + "\" t=\"s\"><v>" + std::to_string(next_random() % kShared) + "</v></c>";
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";

  testsupport::ZipWriter zip;
  zip.add("xl/workbook.xml",
          "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  zip.add("xl/_rels/workbook.xml.rels",
          "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
          "<Relationship Id=\"rId2\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>");
  zip.add("xl/sharedStrings.xml", shared);
  zip.add("xl/worksheets/sheet1.xml", sheet);
  return zip.finish();
}

std::string make_page(std::size_t target) {
  std::string page =
      "<!DOCTYPE html><html lang=\"zh\"><head><meta charset=\"utf-8\"><title>Benchmark page</title>"
      "<style>body{font:14px sans-serif}.x>p{margin:0}</style><script>window.dataLayer=[];</script></head><body>"
      "<header><nav><ul><li><a href=\"/\">Home</a><li><a href=\"/news\">News</a></ul></nav></header><article>";
  for (unsigned i = 0; page.size() < target; ++i) {
    page += "<section id=\"s" + std::to_string(i) + "\"><h2>Section " + std::to_string(i) + " &amp; more</h2>"
            "<p>Lorem ipsum dolor sit amet, <b>consectetur</b> adipiscing elit, <a href=\"#\">sed do</a> eiusmod "
            "tempor incididunt ut labore et dolore magna aliqua.&nbsp;中文段落，包含一些汉字和标点。</p>"
            "<div class=\"x\"><p>Ut enim ad minim veniam, <em>quis</em> nostrud exercitation.</p>"
            "<ul><li>first<li>second<li>third</ul>"
            "<table><tr><th>k</th><th>v</th></tr><tr><td>a</td><td>1</td></tr></table></div>"
            "<pre><code>for (int i = 0; i &lt; n; ++i) {\n  sum += i;\n}</code></pre>"
            "<script>track(" + std::to_string(i) + ");</script><!-- comment --></section>\n";
  }
  page += "</article><footer>© bench</footer></body></html>";
  return page;
}

}  // namespace

int main() {
  extract::Limits open_limits;
  open_limits.max_input = open_limits.max_member = open_limits.max_unpacked = open_limits.max_text = std::size_t{4} << 30;

  // Scale the row count until the workbook file is about 10 MB.
  unsigned rows = 20000;
  std::string book = make_workbook(rows);
  for (int i = 0; i < 3 && (book.size() < (9u << 20) || book.size() > (11u << 20)); ++i) {
    rows = static_cast<unsigned>(rows * (10.0 * (1 << 20)) / static_cast<double>(book.size()));
    book = make_workbook(rows);
  }
  reset_peak();
  long base = status_kib("VmRSS:");
  double t = cpu_seconds();
  auto md = extract::excel_to_markdown(book, open_limits);
  double s = (cpu_seconds() - t);
  if (!md) {
    std::printf("workbook failed: %s\n", md.error().c_str());
    return 1;
  }
  std::printf("xlsx  %6.1f MB file, %u rows -> %6.1f MB markdown in %.2f s cpu: %6.1f MB/s of file, peak +%ld MB\n",
              mb(book.size()), rows, mb(md->size()), s, mb(book.size()) / s,
              (status_kib("VmHWM:") - base) / 1024);
  t = cpu_seconds();
  auto capped = extract::excel_to_markdown(book);
  std::printf("xlsx  default limits: %s after %.2f s cpu\n", capped ? "text" : capped.error().c_str(), (cpu_seconds() - t));

  const std::string page = make_page(5u << 20);
  reset_peak();
  base = status_kib("VmRSS:");
  t = cpu_seconds();
  const auto text = extract::html_to_text(page).value_or(extract::PageText{});
  s = (cpu_seconds() - t);
  std::printf("html  %6.1f MB page -> %zu bytes of text in %.2f s cpu: %6.1f MB/s, peak +%ld MB\n", mb(page.size()),
              text.text.size(), s, mb(page.size()) / s, (status_kib("VmHWM:") - base) / 1024);

  testsupport::ZipWriter bomb;
  bomb.add_bomb("word/document.xml", 2048);
  const std::string docx = bomb.finish();
  reset_peak();
  base = status_kib("VmRSS:");
  t = cpu_seconds();
  auto refused = extract::docx_to_text(docx);
  std::printf("bomb  %.1f MB docx unpacking to 2 GiB: \"%s\" after %.2f s cpu, peak +%ld MB\n", mb(docx.size()),
              refused ? "(no error)" : refused.error().c_str(), (cpu_seconds() - t),
              (status_kib("VmHWM:") - base) / 1024);

  for (unsigned depth : {1000u, 1990u, 10000u, 100000u}) {
    std::string nested;
    for (unsigned i = 0; i < depth; ++i) nested += "<div>";
    nested += "deep";
    reset_peak();
    base = status_kib("VmRSS:");
    t = cpu_seconds();
    const auto deep = extract::html_to_text(nested);
    std::printf("html  %u nested elements (%zu bytes): %.2f s cpu, peak +%ld MB, %s \"%s\"\n", depth, nested.size(),
                (cpu_seconds() - t), (status_kib("VmHWM:") - base) / 1024, deep ? "text" : "refused",
                deep ? deep->text.c_str() : deep.error().c_str());
  }
  return 0;
}
