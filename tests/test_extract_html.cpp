// Web pages to title and text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "extract/extract.hpp"
#include "test_paths.hpp"

namespace {

std::string html_fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(QAV_SOURCE_DIR) / "tests/fixtures/extract" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

std::vector<std::string> html_lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ExtractHtml, TitleRootAndLines) {
  struct Case {
    std::string what, html, title, text;
  };
  const std::vector<Case> cases = {
      {"every text node is a line", "<p>Hello <b>world</b>!</p>", "", "Hello\nworld\n!"},
      {"scripts and styles count as text",
       "<html><head><style>p{x:1}</style></head><body><p>x</p><script>var a = 1;\n  foo();\n</script></body></html>", "",
       "x\nvar a = 1;\nfoo();"},
      {"the article wins", "<body><main>m</main><p>out</p><article><h1>In</h1><p>side</p></article></body>", "",
       "In\nside"},
      {"an empty first article wins too", "<body><main>m</main><article> </article><article>b</article></body>", "", ""},
      {"main before body", "<body><nav>menu</nav><main><p>m</p><footer>f</footer></main></body>", "", "m\nf"},
      {"title trimmed inside kept", "<title>\n Report\n</title><title>second</title><p>t</p>", "Report", "t"},
      {"title keeps inner breaks", "<title>A  B\nC</title>", "A  B\nC", ""},
      {"references", "<p>&nbsp;&#160;</p><p>a &amp; b&lt;c&gt;</p>", "", "a & b<c>"},
      {"comments are not text", "<p>a<!-- hidden -->b</p>", "", "a\nb"},
      {"line ends and blank lines", "<pre>a\r\n\r\n   b  \n\u3000\n</pre><p>c</p>", "", "a\nb\nc"},
      {"frameset page", "<html><head><title>F</title></head><frameset><frame src=\"a\"></frameset></html>", "F", ""},
      {"empty input", "", "", ""},
      {"plain text", "line one\n\n  line two  ", "", "line one\nline two"},
      {"repaired markup", "<ul><li>one<li>two</ul><p>para<p>next", "", "one\ntwo\npara\nnext"},
  };
  for (const auto& c : cases) {
    const extract::PageText page = extract::html_to_text(c.html);
    EXPECT_EQ(page.title, c.title) << c.what;
    EXPECT_EQ(page.text, c.text) << c.what;
  }
}

TEST(ExtractHtml, TextIsCutAtTwentyThousandCharacters) {
  const std::string note = "\n…（正文过长已截断）";
  ASSERT_EQ(note, extract::kPageCutNote);
  ASSERT_EQ(note.size(), 31u);

  EXPECT_EQ(extract::html_to_text("<p>" + std::string(20001, 'a') + "</p>").text, std::string(20000, 'a') + note);
  EXPECT_EQ(extract::html_to_text("<p>" + std::string(20000, 'a') + "</p>").text, std::string(20000, 'a'));

  std::string chinese;
  for (int i = 0; i < 20000; ++i) chinese += "中";
  EXPECT_EQ(extract::html_to_text("<p>" + chinese + "</p>").text, chinese);
  // Characters, not bytes: the cut never splits one, and line feeds between nodes count.
  const auto cut = extract::html_to_text("<p>" + chinese.substr(0, 3 * 19999) + "</p><p>尾巴</p>").text;
  EXPECT_EQ(cut, chinese.substr(0, 3 * 19999) + "\n" + note);
}

TEST(ExtractHtml, RealPages) {
  {
    // A book page: the text of <main> only, without the menu bar, sidebar and scripts.
    const auto page = extract::html_to_text(html_fixture("book-page.html"));
    EXPECT_EQ(page.title, "Jobserver - The rustc book");
    const auto lines = html_lines_of(page.text);
    ASSERT_GT(lines.size(), 8u);
    const std::vector<std::string> head = {"Jobserver", "Internally,", "rustc", "may take advantage of parallelism.",
                                           "rustc", "will coordinate", "with the build system calling it if a",
                                           "GNU Make jobserver"};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8), head);
    EXPECT_EQ(lines.back(), ")");
    EXPECT_EQ(page.text.find("The rustc book"), std::string::npos);
    EXPECT_EQ(page.text.find("path_to_root"), std::string::npos);
  }
  {
    // A manual page without <main>: the whole body, navigation line and code included.
    const auto page = extract::html_to_text(html_fixture("texinfo-page.html"));
    EXPECT_EQ(page.title, "Closure Example (libffi: the portable foreign function interface library)");
    const auto lines = html_lines_of(page.text);
    ASSERT_GT(lines.size(), 22u);
    const std::vector<std::string> head = {
        "Next:", "Thread Safety", ", Previous:", "The Closure API", ", Up:", "Using libffi", "[", "Index", "]",
        "2.6 Closure Example", "A trivial example that creates a new", "puts", "by binding", "fputs", "with",
        "stdout", ".", "#include <stdio.h>", "#include <ffi.h>",
        "/* Acts like puts with the file given at time of enclosure. */",
        "void puts_binding(ffi_cif *cif, void *ret, void* args[],", "void *stream)", "{"};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 23), head);
  }
  {
    // An older page in upper-case-free HTML 4 with attributes on <body>.
    const auto page = extract::html_to_text(html_fixture("old-page.html"));
    EXPECT_EQ(page.title, "zlib Usage Example");
    const auto lines = html_lines_of(page.text);
    ASSERT_GT(lines.size(), 5u);
    const std::vector<std::string> head = {"zlib Usage Example", "We often get questions about how the", "deflate()",
                                           "and", "inflate()", "functions should be used."};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), head);
    EXPECT_NE(page.text.find("int def(FILE *source, FILE *dest, int level)"), std::string::npos);
  }
}

}  // namespace
