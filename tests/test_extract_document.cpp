// Uploads to text: content decoding, reader choice, CSV, workbooks and Word documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "extract/extract.hpp"
#include "security/hash.hpp"
#include "support/zip_writer.hpp"
#include "test_paths.hpp"

namespace {

using testsupport::ZipMethod;
using testsupport::ZipWriter;

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(QAV_SOURCE_DIR) / "tests/fixtures/extract" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

std::string b64(std::string_view bytes) { return security::base64_encode(bytes); }

std::string error_of(const Result<std::string>& r) { return r ? "(ok) " + *r : r.error(); }

const std::string kExampleTable =
    "## 工作表：Sheet1\n"
    "\n"
    "| Name | 列2 | Qty |\n"
    "| --- | --- | --- |\n"
    "| a |  | 3 |\n"
    "\n";

// ---- content decoding and the choice of reader ----

TEST(ExtractUpload, Base64FaultsAreReportedBeforeTheFileType) {
  struct Case {
    std::string content, description;
  };
  const std::vector<Case> cases = {
      {"data:abc", "Invalid symbol 58, offset 4."},                // no comma: not a data URL
      {" data:text/csv;base64,QQ==", "Invalid symbol 58, offset 4."},  // trimmed, but not a data URL
      {"QU\nJD", "Invalid symbol 10, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"=", "Invalid symbol 61, offset 0."},
      {"a!cd!", "Invalid symbol 33, offset 4."},  // a stray last symbol is reported first
      {"Q", "Invalid input length: 1"},
      {"QUJDQ", "Invalid input length: 5"},
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUJDQQ", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(extract::extract("notes.txt", c.content)), "base64 解码失败: " + c.description) << c.content;
  }
}

TEST(ExtractUpload, DataUrlsAndBareBase64DecodeAlike) {
  const std::string csv = "a,b\r\n1,2\r\n";
  for (const std::string& content : {b64(csv), "data:text/csv;base64," + b64(csv), "data:," + b64(csv),
                                     "\n  " + b64(csv) + " \t\n", "data:x;y," + b64(csv) + "\r\n"}) {
    EXPECT_EQ(error_of(extract::extract("t.csv", content)), "(ok) " + csv) << content;
  }
}

TEST(ExtractUpload, FileNameEndingChoosesTheReader) {
  const std::string book = b64(fixture("example.xlsx"));
  const std::string csv = b64("x;y\n");
  struct Case {
    std::string name, content, expected;
  };
  const std::vector<Case> cases = {
      {"REPORT.XLSX", book, "(ok) " + kExampleTable},
      {"old.xls", book, "(ok) " + kExampleTable},  // an .xls that is really Office Open XML
      {"macro.XlSm", book, "(ok) " + kExampleTable},
      {".csv", csv, "(ok) x;y\n"},
      {"DATA.CSV", csv, "(ok) x;y\n"},
      {"data.xlsx.txt", book, "暂不支持的文件类型：data.xlsx.txt（支持 .xlsx/.xls/.docx/.csv）"},
      {"csv", csv, "暂不支持的文件类型：csv（支持 .xlsx/.xls/.docx/.csv）"},
      {"", csv, "暂不支持的文件类型：（支持 .xlsx/.xls/.docx/.csv）"},
      {"Slides.PPTX", csv, "暂不支持的文件类型：Slides.PPTX（支持 .xlsx/.xls/.docx/.csv）"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(extract::extract(c.name, c.content)), c.expected) << c.name;
}

TEST(ExtractUpload, EmptyContent) {
  EXPECT_EQ(error_of(extract::extract("a.csv", "")), "(ok) ");
  EXPECT_TRUE(error_of(extract::extract("a.xlsx", "")).starts_with("打开 Excel 失败: ")) << error_of(extract::extract("a.xlsx", ""));
  EXPECT_TRUE(error_of(extract::extract("a.docx", "")).starts_with("打开 docx 失败: "));
}

TEST(ExtractUpload, CsvPassesThroughUnlessItIsNotUtf8) {
  const std::string kept = "\xEF\xBB\xBFname,\"qty\"\r\n\"a,b\",3\r\n中文,\n";
  EXPECT_EQ(error_of(extract::extract("t.csv", b64(kept))), "(ok) " + kept);

  struct Case {
    std::string bytes, description;
  };
  const std::vector<Case> cases = {
      {"\xC4\xE3\xBA\xC3", "invalid utf-8 sequence of 1 bytes from index 0"},  // GBK
      {"ab\xE4\xB8", "incomplete utf-8 byte sequence from index 2"},
      {"a\xF0\x9F\x98" "b", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"ok\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(extract::extract("t.csv", b64(c.bytes))), "CSV 读取失败: " + c.description) << c.description;
}

TEST(ExtractUpload, LimitsEndInAClearError) {
  extract::Limits small;
  small.max_input = 1000;
  EXPECT_EQ(error_of(extract::extract("t.csv", b64(std::string(1001, 'x')), small)), "文件过大：超过上限 1000 字节");
  EXPECT_EQ(error_of(extract::extract("t.csv", b64(std::string(100000, 'x')), small)), "文件过大：超过上限 1000 字节");
  EXPECT_EQ(error_of(extract::extract("t.csv", b64(std::string(1000, 'x')), small)), "(ok) " + std::string(1000, 'x'));

  extract::Limits text;
  text.max_text = 10;
  EXPECT_EQ(error_of(extract::extract("t.csv", b64("0123456789a"), text)), "提取的文本过长：超过上限 10 字节");
  EXPECT_EQ(error_of(extract::extract("a.xlsx", b64(fixture("example.xlsx")), text)), "提取的文本过长：超过上限 10 字节");
  EXPECT_EQ(error_of(extract::extract("a.docx", b64(fixture("report.docx")), text)), "提取的文本过长：超过上限 10 字节");
  text.max_text = std::size_t{20} << 20;
  EXPECT_EQ(extract::Limits{}.max_text, text.max_text);
}

// ---- workbooks ----

TEST(ExtractWorkbook, WorkedExampleIsExact) {
  // Also packed with LZMA by Python's zipfile, which libzip cannot inflate by itself.
  for (const char* name : {"example.xlsx", "example-lzma.xlsx"})
    EXPECT_EQ(error_of(extract::excel_to_markdown(fixture(name))), "(ok) " + kExampleTable) << name;
}

TEST(ExtractWorkbook, CellKindsHiddenEmptyAndChartSheets) {
  // Written by openpyxl: the range starts at C2, a header cell holds a space, row 5 is empty;
  // the empty sheet and the chart sheet are left out, the hidden one is not.
  const std::string expected =
      "## 工作表：Data\n"
      "\n"
      "| Item |   | a\\|b | When |\n"
      "| --- | --- | --- | --- |\n"
      "| int | 3 | 2.5 | 45292 |\n"
      "| line break | true | #DIV/0! | 45292.5 |\n"
      "|  |  |  |  |\n"
      "| small | 0.1 | 0.0000001 | -42 |\n"
      "\n"
      "## 工作表：Hidden\n"
      "\n"
      "| secret |\n"
      "| --- |\n"
      "\n";
  EXPECT_EQ(error_of(extract::excel_to_markdown(fixture("mixed.xlsx"))), "(ok) " + expected);
  EXPECT_EQ(error_of(extract::excel_to_markdown(fixture("empty.xlsx"))), "Excel 内容为空");
}

// A minimal package: the workbook lists `sheets` (name, sheet XML or "" for a missing part).
std::string workbook(const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& shared = "",
                     const std::string& prefix = "") {
  const std::string p = prefix.empty() ? "" : prefix + ":";
  ZipWriter zip;
  zip.add("_rels/.rels",
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
          "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  std::string wb = "<" + p + "workbook xmlns" + (prefix.empty() ? "" : ":" + prefix) +
                   "=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                   "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><" + p + "sheets>";
  std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    wb += "<" + p + "sheet name=\"" + sheets[i].first + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" + std::to_string(i + 1) + ".xml\"/>";
    if (!sheets[i].second.empty()) zip.add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheets[i].second);
  }
  wb += "</" + p + "sheets></" + p + "workbook>";
  rels += "<Relationship Id=\"rIdS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
          "sharedStrings\" Target=\"/xl/sharedStrings.xml\"/></Relationships>";
  zip.add("xl/workbook.xml", wb);
  zip.add("xl/_rels/workbook.xml.rels", rels);
  if (!shared.empty()) zip.add("xl/sharedStrings.xml", shared);
  return zip.finish();
}

std::string sheet(const std::string& rows) {
  return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + rows +
         "</sheetData></worksheet>";
}

TEST(ExtractWorkbook, CellValuesAsTheReaderSeesThem) {
  const std::string shared =
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<si><r><t>Hel</t></r><r><rPr><b/></rPr><t>lo</t></r><rPh><t>ハロー</t></rPh></si>"
      "<si><t>pipe|and\nbreak</t></si>"
      "<si><t>cr_x000D_here x_x005F_x0041_ &#x1F600;_xD83D__xDE00_</t></si>"
      "<si/>"
      "</sst>";
  // Cells without "r" follow the previous one; a row without "r" follows the previous row.
  const std::string rows =
      "<row r=\"1\"><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>3</v></c><c><v>1</v></c></row>"
      "<row><c t=\"s\"><v>2</v></c><c t=\"b\"><v>0</v></c><c t=\"str\"><f>A1</f><v>formula</v></c>"
      "<c t=\"d\"><v>2024-01-01T12:00:00</v></c></row>"
      "<row r=\"3\"><c r=\"A3\"><v>1E+20</v></c><c r=\"B3\"><v>-0</v></c><c r=\"C3\"><v>9.2233720368547758E+18</v></c>"
      "<c r=\"D3\" t=\"e\"><v>#N/A</v></c></row>"
      "<row r=\"4\"><c r=\"A4\" s=\"3\"/><c r=\"B4\"><f>SUM(A1)</f></c><c r=\"C4\" t=\"inlineStr\"><is><t>in</t><r><t>line</t></r></is></c>"
      "<c r=\"D4\"><v>0.30000000000000004</v></c></row>";
  const std::string expected =
      "## 工作表：S\n"
      "\n"
      "| Hello | pipe\\|and break | 列3 | 1 |\n"
      "| --- | --- | --- | --- |\n"
      "| cr\rhere x_x0041_ 😀😀 | false | formula | 2024-01-01T12:00:00 |\n"
      "| 100000000000000000000 | 0 | 9223372036854775808 | #N/A |\n"
      "|  |  | inline | 0.30000000000000004 |\n"
      "\n";
  EXPECT_EQ(error_of(extract::excel_to_markdown(workbook({{"S", sheet(rows)}}, shared))), "(ok) " + expected);
}

TEST(ExtractWorkbook, UnnamedColumnsCountFromTheRangeStart) {
  const std::string rows = "<row r=\"3\"><c r=\"D3\"><v>5</v></c></row>"
                           "<row r=\"4\"><c r=\"C4\"><v>1</v></c></row>"
                           "<row r=\"6\"><c r=\"D6\" t=\"inlineStr\"><is><t>z</t></is></c></row>";
  EXPECT_EQ(error_of(extract::excel_to_markdown(workbook({{"C", sheet(rows)}}))),
            "(ok) ## 工作表：C\n\n| 列1 | 5 |\n| --- | --- |\n| 1 |  |\n|  |  |\n|  | z |\n\n");
}

TEST(ExtractWorkbook, SheetsThatCannotBeReadAreLeftOut) {
  const std::string good = sheet("<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>ok</t></is></c></row>");
  const std::string expected = "## 工作表：Good\n\n| ok |\n| --- |\n\n";
  const std::string book = workbook({{"Broken", sheet("<row><c><v>1</v></row>")},
                                     {"Missing", ""},
                                     {"BadRef", sheet("<row><c r=\"1A\"><v>1</v></c></row>")},
                                     {"Good", good}});
  EXPECT_EQ(error_of(extract::excel_to_markdown(book)), "(ok) " + expected);
  EXPECT_EQ(error_of(extract::excel_to_markdown(workbook({{"Broken", sheet("<row><c><v>1</v></row>")}}))),
            "Excel 内容为空");
  EXPECT_EQ(error_of(extract::excel_to_markdown(workbook({}))), "Excel 中没有工作表");
}

TEST(ExtractWorkbook, PrefixedSpreadsheetMarkupReadsTheSame) {
  const std::string rows = "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                           "<x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>7</x:v></x:c></x:row></x:sheetData>"
                           "</x:worksheet>";
  EXPECT_EQ(error_of(extract::excel_to_markdown(workbook({{"P", rows}}, "", "x"))),
            "(ok) ## 工作表：P\n\n| 7 |\n| --- |\n\n");
}

TEST(ExtractWorkbook, PackagesThatAreNotWorkbooks) {
  ZipWriter ods;  // an OpenDocument spreadsheet is a ZIP without the workbook part
  ods.add("mimetype", "application/vnd.oasis.opendocument.spreadsheet", ZipMethod::kStored);
  ods.add("content.xml", "<office:document-content/>");
  const auto r = extract::extract("sheet.ods", b64(ods.finish()));
  EXPECT_TRUE(error_of(r).starts_with("打开 Excel 失败: ")) << error_of(r);
  const std::string legacy = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(504, '\0');
  EXPECT_TRUE(error_of(extract::extract("old.xls", b64(legacy))).starts_with("打开 Excel 失败: "));
  const std::string broken = workbook({{"S", sheet("")}}, "<sst><si><t>x</si></sst>");
  EXPECT_TRUE(error_of(extract::excel_to_markdown(broken)).starts_with("打开 Excel 失败: xl/sharedStrings.xml: "))
      << error_of(extract::excel_to_markdown(broken));
}

TEST(ExtractWorkbook, HugeUsedRangeStopsAtTheTextCap) {
  // Two cells at opposite corners of the grid: a range of 17 billion cells.
  const std::string rows = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                           "<row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row>";
  EXPECT_EQ(error_of(extract::excel_to_markdown(workbook({{"S", sheet(rows)}}))), "提取的文本过长：超过上限 20 MB");
}

// ---- Word documents ----

std::string docx(const std::string& body, ZipMethod method = ZipMethod::kDeflate) {
  ZipWriter zip;
  zip.add("[Content_Types].xml", "<Types/>");
  zip.add("word/document.xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body +
              "</w:body></w:document>",
          method);
  return zip.finish();
}

std::string para(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
std::string run(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }

TEST(ExtractWord, DocumentFromARealProducer) {
  const std::string expected = "Quarterly report\na\nb\nr0c0\nr0c1\nr1c0\nr1c1\n\t\tindented\nTom & Jerry <3\n中文段落";
  EXPECT_EQ(error_of(extract::docx_to_text(fixture("report.docx"))), "(ok) " + expected);
  EXPECT_EQ(error_of(extract::docx_to_text(fixture("report-bzip2.docx"))), "(ok) " + expected);
  EXPECT_EQ(error_of(extract::extract("Report.DOCX", b64(fixture("report.docx")))), "(ok) " + expected);
}

TEST(ExtractWord, ParagraphTextRules) {
  struct Case {
    std::string what, body, expected;
  };
  const std::vector<Case> cases = {
      {"break inside a run", para("<w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r>"), "a\nb"},
      {"empty paragraphs fold", para(run("x")) + "<w:p></w:p><w:p></w:p><w:p></w:p>" + para(run("y")), "x\n\ny"},
      {"empty-element paragraph adds nothing", para(run("x")) + "<w:p/><w:p/>" + para(run("y")), "x\ny"},
      {"tab stops and tabs",
       para(run("x")) + para("<w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/><w:tab w:val=\"left\" "
                             "w:pos=\"1440\"/></w:tabs></w:pPr>" + run("y")),
       "x\n\t\ty"},
      {"tabs first in the text are trimmed", para("<w:r><w:tab/><w:t>x</w:t></w:r>"), "x"},
      {"a tab written with an end tag is no tab", para("<w:r><w:tab></w:tab><w:t>z</w:t></w:r>"), "z"},
      {"references and CDATA",
       para("<w:r><w:t>Tom &amp; Jerry &#x4E2D;&#25991; &lt;&gt;&quot;&apos;</w:t><w:t><![CDATA[ <raw>]]></w:t></w:r>"),
       "Tom & Jerry 中文 <>\"' <raw>"},
      {"line ends inside text", para("<w:r><w:t>a\r\nb\rc</w:t></w:r>"), "a\nb\nc"},
      {"trailing blanks go, leading ones stay", para(run("x")) + para(run("  y \u3000")), "x\n  y"},
      {"deleted text and field codes are not text",
       para("<w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText></w:r>" +
            run("kept")),
       "kept"},
      {"text between runs is not text", para("<w:r>loose<w:t>in</w:t></w:r>"), "in"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(extract::docx_to_text(docx(c.body))), "(ok) " + c.expected) << c.what;
}

TEST(ExtractWord, LongPartsAreCheckedAcrossReadPieces) {
  // Three-byte characters across the archive reader's piece boundaries.
  std::string chinese;
  for (int i = 0; i < 100000; ++i) chinese += "中";
  EXPECT_EQ(error_of(extract::docx_to_text(docx(para(run(chinese))))), "(ok) " + chinese);

  const std::string bad = docx(para(run(chinese + "\xE4\xB8")) + "\xFF");
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                           "<w:body><w:p><w:r><w:t xml:space=\"preserve\">";
  EXPECT_EQ(error_of(extract::docx_to_text(bad)),
            fmt::format("读取 document.xml 失败: invalid utf-8 sequence of 2 bytes from index {}",
                        head.size() + chinese.size()));
}

TEST(ExtractWord, Failures) {
  struct Case {
    std::string what, bytes, expected;
    bool prefix_only = false;
  };
  ZipWriter none;
  none.add("word/other.xml", "<x/>");
  ZipWriter cased;
  cased.add("Word/Document.xml", "<w:t>x</w:t>");
  ZipWriter encrypted;
  encrypted.add("word/document.xml", "<w:t>x</w:t>", ZipMethod::kStored, true);
  ZipWriter bad_crc;
  bad_crc.add("word/document.xml", "<w:p><w:r><w:t>x</w:t></w:r></w:p>", ZipMethod::kDeflate);
  bad_crc.break_last_crc();
  ZipWriter laughs;  // nested entities that would expand to gigabytes
  std::string dtd = "<!DOCTYPE w:document [<!ENTITY a0 \"hahahahahahahahahaha\">";
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&a" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  laughs.add("word/document.xml", dtd + "]><w:document xmlns:w=\"urn:w\"><w:p><w:r><w:t>&a9;</w:t></w:r></w:p></w:document>");
  ZipWriter not_utf8;
  not_utf8.add("word/document.xml", "<w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p>");

  const std::vector<Case> cases = {
      {"not an archive", "plain text", "打开 docx 失败: ", true},
      {"no document part", none.finish(), "docx 中找不到 word/document.xml"},
      {"the name differs in case", cased.finish(), "docx 中找不到 word/document.xml"},
      {"encrypted member", encrypted.finish(), "docx 中找不到 word/document.xml"},
      {"CRC mismatch", bad_crc.finish(), "读取 document.xml 失败: ", true},
      {"not UTF-8", not_utf8.finish(), "读取 document.xml 失败: invalid utf-8 sequence of 1 bytes from index 18"},
      {"mismatched tags", docx(para("<w:r><w:t>x</w:r>")), "解析 docx 失败: mismatched tag at line 2, column ", true},
      {"entity expansion", laughs.finish(), "解析 docx 失败: ", true},
      {"other prefix", docx("<x:p xmlns:x=\"urn:x\"><x:r><x:t>hi</x:t></x:r></x:p>"), "Word 文档内容为空"},
      {"empty text elements", docx(para("<w:r><w:t/><w:t></w:t><w:t> </w:t></w:r>")), "Word 文档内容为空"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(extract::docx_to_text(c.bytes));
    if (c.prefix_only) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

}  // namespace
