// Archive members in every compression method, and archives built to exhaust memory.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>

#include "extract/extract.hpp"
#include "support/zip_writer.hpp"

namespace {

using testsupport::ZipMethod;
using testsupport::ZipWriter;

std::string zip_error_of(const Result<std::string>& r) { return r ? "(ok) " + *r : r.error(); }

std::string document_xml(const std::string& text) {
  return "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>" + text + "</w:t></w:r></w:p></w:body></w:document>";
}

TEST(ExtractZip, EveryCompressionMethodUnpacks) {
  // Long enough that each method really compresses, with a line that differs per copy.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the body. ";
  for (ZipMethod m : {ZipMethod::kStored, ZipMethod::kDeflate, ZipMethod::kBzip2, ZipMethod::kLzma, ZipMethod::kZstd,
                      ZipMethod::kXz}) {
    ZipWriter zip;
    zip.add("word/document.xml", document_xml(text), m);
    EXPECT_EQ(zip_error_of(extract::docx_to_text(zip.finish())), "(ok) " + text.substr(0, text.size() - 1))
        << static_cast<int>(m);
  }
}

TEST(ExtractZip, DamagedMembersAreReadFailures) {
  for (ZipMethod m : {ZipMethod::kDeflate, ZipMethod::kLzma, ZipMethod::kZstd, ZipMethod::kXz}) {
    ZipWriter zip;
    zip.add("word/document.xml", document_xml("checked"), m);
    zip.break_last_crc();
    const std::string got = zip_error_of(extract::docx_to_text(zip.finish()));
    EXPECT_TRUE(got.starts_with("读取 document.xml 失败: ")) << static_cast<int>(m) << ": " << got;
  }
  // Packed data cut short: the archive's directory still points past the end of the member.
  ZipWriter cut;
  std::string digits;
  for (unsigned i = 0; i < 5000; ++i) digits += static_cast<char>('0' + (i * 7919u + i / 7) % 10);
  cut.add("word/document.xml", document_xml(digits), ZipMethod::kZstd);
  std::string bytes = cut.finish();
  // Overwrite the middle of the packed data; the sizes stay as recorded.
  for (std::size_t i = 60; i < 80; ++i) bytes[i] = '\x7F';
  const std::string got = zip_error_of(extract::docx_to_text(bytes));
  EXPECT_TRUE(got.starts_with("读取 document.xml 失败: ")) << got;
}

TEST(ExtractZip, UnknownMethodIsAMissingDocument) {
  ZipWriter zip;
  zip.add("word/document.xml", document_xml("x"), ZipMethod::kStored);
  std::string bytes = zip.finish();
  // Method 98 (PPMd) in the central directory, which is what readers trust.
  const auto cd = bytes.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  bytes[cd + 10] = 98;
  EXPECT_EQ(zip_error_of(extract::docx_to_text(bytes)), "docx 中找不到 word/document.xml");
}

TEST(ExtractZip, BombsEndAtTheMemberCap) {
  extract::Limits limits;
  limits.max_member = 4u << 20;
  limits.max_unpacked = 6u << 20;

  ZipWriter doc;
  doc.add_bomb("word/document.xml", 64);
  EXPECT_EQ(zip_error_of(extract::docx_to_text(doc.finish(), limits)), "文件解压后过大：word/document.xml 超过上限 4 MB");

  // The header may claim a small size; what counts is what unpacks.
  ZipWriter liar;
  liar.add_bomb("word/document.xml", 64, std::string_view("\0", 1), {}, {}, 100);
  EXPECT_EQ(zip_error_of(extract::docx_to_text(liar.finish(), limits)), "文件解压后过大：word/document.xml 超过上限 4 MB");

  // A sheet of valid XML that never ends, and shared strings likewise.
  const std::string rels = "<Relationships><Relationship Id=\"r1\" Type=\"x/worksheet\" Target=\"s.xml\"/></Relationships>";
  const std::string wb = "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>";
  ZipWriter sheet;
  sheet.add("xl/workbook.xml", wb);
  sheet.add("xl/_rels/workbook.xml.rels", rels);
  sheet.add_bomb("xl/s.xml", 64, "    ", "<worksheet><sheetData>", "</sheetData></worksheet>");
  EXPECT_EQ(zip_error_of(extract::excel_to_markdown(sheet.finish(), limits)), "文件解压后过大：xl/s.xml 超过上限 4 MB");

  ZipWriter strings;
  strings.add("xl/workbook.xml", wb);
  strings.add("xl/_rels/workbook.xml.rels", rels);
  strings.add_bomb("xl/sharedStrings.xml", 64, "<si><t>abcd</t></si>            ", "<sst>", "</sst>");
  EXPECT_EQ(zip_error_of(extract::excel_to_markdown(strings.finish(), limits)),
            "文件解压后过大：xl/sharedStrings.xml 超过上限 4 MB");

  // Members each under the cap, together over the total.
  ZipWriter many;
  many.add("xl/workbook.xml",
           "<workbook xmlns:r=\"r\"><sheets><sheet name=\"A\" r:id=\"r1\"/><sheet name=\"B\" r:id=\"r1\"/>"
           "<sheet name=\"C\" r:id=\"r1\"/></sheets></workbook>");
  many.add("xl/_rels/workbook.xml.rels", rels);
  many.add_bomb("xl/s.xml", 3, "    ", "<worksheet><sheetData>", "</sheetData></worksheet>");
  EXPECT_EQ(zip_error_of(extract::excel_to_markdown(many.finish(), limits)), "文件解压后过大：解压总量超过上限 6 MB");
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Runs `work` in a child process and returns how far the child's peak resident memory rose
// above what this process holds, in MiB (about 0 when it needed nothing new); nothing when
// `work` returned false or the child failed.
std::optional<long> child_peak_growth_mib(const std::function<bool()>& work) {
  std::fflush(nullptr);
  const long start = rss_kib();
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return (usage.ru_maxrss - start) / 1024;
}

TEST(ExtractZip, GigabyteBombsStayWithinBoundedMemory) {
  // Default limits; each bomb unpacks to 1 GiB.
  ZipWriter doc;
  doc.add_bomb("word/document.xml", 1024);
  const std::string docx = doc.finish();
  ASSERT_LT(docx.size(), 2u << 20);
  ZipWriter book;
  book.add("xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>");
  book.add("xl/_rels/workbook.xml.rels",
           "<Relationships><Relationship Id=\"r1\" Type=\"x/worksheet\" Target=\"s.xml\"/></Relationships>");
  // Every cell at the same place: the grid's bounds do not stop it, only the cap does.
  book.add_bomb("xl/s.xml", 1024, "<c r=\"A1\"><v>1</v></c>          ", "<worksheet><sheetData><row r=\"1\">",
                "</row></sheetData></worksheet>");
  const std::string xlsx = book.finish();

  // Both are streamed up to the 100 MB cap; the sheet keeps its (here 3 million) cells.
#if defined(__SANITIZE_THREAD__)
  constexpr long kBoundMib = 600;  // ThreadSanitizer's shadow of what is touched counts too
#else
  constexpr long kBoundMib = 200;
#endif
  const auto doc_growth = child_peak_growth_mib(
      [&] { return zip_error_of(extract::docx_to_text(docx)) == "文件解压后过大：word/document.xml 超过上限 100 MB"; });
  ASSERT_TRUE(doc_growth) << "wrong outcome in the child";
  EXPECT_LT(*doc_growth, kBoundMib);

  const auto sheet_growth = child_peak_growth_mib(
      [&] { return zip_error_of(extract::excel_to_markdown(xlsx)) == "文件解压后过大：xl/s.xml 超过上限 100 MB"; });
  ASSERT_TRUE(sheet_growth) << "wrong outcome in the child";
  EXPECT_LT(*sheet_growth, kBoundMib);
}

}  // namespace
