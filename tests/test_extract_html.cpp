// Web pages to title and text.
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "extract/extract.hpp"
#include "test_paths.hpp"

namespace {

// The limits as the program ships them; a sanitizer build parses several times slower and gets
// ten times the time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const extract::PageLimits kHtmlLimits{.max_parse = std::chrono::milliseconds(30000)};
#else
const extract::PageLimits kHtmlLimits{};
#endif

extract::PageText page_of(std::string_view html) {
  auto page = extract::html_to_text(html, kHtmlLimits);
  EXPECT_TRUE(page) << page.error();
  return page.value_or(extract::PageText{});
}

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
    const extract::PageText page = page_of(c.html);
    EXPECT_EQ(page.title, c.title) << c.what;
    EXPECT_EQ(page.text, c.text) << c.what;
  }
}

TEST(ExtractHtml, TextIsCutAtTwentyThousandCharacters) {
  const std::string note = "\n…（正文过长已截断）";
  ASSERT_EQ(note, extract::kPageCutNote);
  ASSERT_EQ(note.size(), 31u);

  EXPECT_EQ(page_of("<p>" + std::string(20001, 'a') + "</p>").text, std::string(20000, 'a') + note);
  EXPECT_EQ(page_of("<p>" + std::string(20000, 'a') + "</p>").text, std::string(20000, 'a'));

  std::string chinese;
  for (int i = 0; i < 20000; ++i) chinese += "中";
  EXPECT_EQ(page_of("<p>" + chinese + "</p>").text, chinese);
  // Characters, not bytes: the cut never splits one, and line feeds between nodes count.
  const auto cut = page_of("<p>" + chinese.substr(0, 3 * 19999) + "</p><p>尾巴</p>").text;
  EXPECT_EQ(cut, chinese.substr(0, 3 * 19999) + "\n" + note);
}

TEST(ExtractHtml, RealPages) {
  {
    // A book page: the text of <main> only, without the menu bar, sidebar and scripts.
    const auto page = page_of(html_fixture("book-page.html"));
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
    const auto page = page_of(html_fixture("texinfo-page.html"));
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
    const auto page = page_of(html_fixture("old-page.html"));
    EXPECT_EQ(page.title, "zlib Usage Example");
    const auto lines = html_lines_of(page.text);
    ASSERT_GT(lines.size(), 5u);
    const std::vector<std::string> head = {"zlib Usage Example", "We often get questions about how the", "deflate()",
                                           "and", "inflate()", "functions should be used."};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), head);
    EXPECT_NE(page.text.find("int def(FILE *source, FILE *dest, int level)"), std::string::npos);
  }
}

// The depth of the tree gumbo builds (html and body included), for comparison with the estimate.
std::size_t gumbo_depth_of(const std::string& html) {
  GumboOutput* out = gumbo_parse(html.c_str());
  std::size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> todo{{out->root, 1}};
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    for (unsigned i = 0; i < n->v.element.children.length; ++i) {
      const auto* c = static_cast<const GumboNode*>(n->v.element.children.data[i]);
      if (c->type == GUMBO_NODE_ELEMENT) todo.emplace_back(c, d + 1);
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return deepest;
}

std::string repeat_html(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ExtractHtml, DeeplyNestedPagesAreRefusedAtOnce) {
  const std::string deep = repeat_html("<div>", 100000) + "deep";
  const auto refused = extract::html_to_text(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "网页元素嵌套过深：超过上限 2000 层");
  EXPECT_EQ(extract::page_too_deep(2000), refused.error());
  // Nested by the parser itself: unclosed formatting elements, each unlike the others, that it
  // opens again in every later paragraph.
  std::string reopened;
  for (int i = 0; i < 20000; ++i) reopened += "<p><b class=c" + std::to_string(i) + ">x</p>";
  const auto many = extract::html_to_text(reopened, kHtmlLimits);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), refused.error());

  // At the limit a page is read; one level more is refused.
  const extract::PageLimits small{.max_depth = 50};
  EXPECT_EQ(extract::html_to_text(repeat_html("<div>", 48) + "x", small).value_or(extract::PageText{}).text, "x");
  EXPECT_FALSE(extract::html_to_text(repeat_html("<div>", 49) + "x", small));

  // A parse that outlasts its time is given up, whatever the shape of the page.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "<p>paragraph <b>number</b> " + std::to_string(i) + "</p>";
  const auto slow = extract::html_to_text(big, {.max_parse = std::chrono::milliseconds(1)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "网页过于复杂：解析超过上限 1 毫秒");
  EXPECT_TRUE(extract::html_to_text(big, kHtmlLimits));
}

TEST(ExtractHtml, DepthEstimateIsNeverBelowTheTreeAndCloseOnOrdinaryPages) {
  struct Case {
    std::string what, html;
    std::size_t slack;  // how far above the real depth the estimate may be
  };
  const std::vector<Case> cases = {
      {"closed divs", repeat_html("<div><p>a</p></div>", 3000), 0},
      {"unclosed list items", "<ul>" + repeat_html("<li>item <a href=x>link</a>", 3000) + "</ul>", 0},
      {"unclosed paragraphs", repeat_html("<p>para <span>x</span>", 3000), 0},
      {"list items holding paragraphs", "<ul>" + repeat_html("<li><p>text", 3000) + "</ul>", 1},
      {"unclosed cells and rows", "<table>" + repeat_html("<tr><td>a<td>b<th>c", 3000) + "</table>", 1},
      {"options", "<select>" + repeat_html("<option>o", 3000) + "</select>", 0},
      {"definition lists", "<dl>" + repeat_html("<dt>t<dd>d", 3000) + "</dl>", 0},
      {"void and self-closed svg elements",
       repeat_html("<br><img src=a><input><svg><path d='M0'/><circle r=1 /></svg>", 3000), 0},
      {"comments and scripts hold tags", repeat_html("<!-- <div> --><script>'<div>'</script><style>/*<b>*/</style>", 3000), 0},
      {"attributes hold brackets", repeat_html("<a title='<div>' href=\"x>y\">t</a>", 3000), 0},
      {"nested lists", repeat_html("<ul><li>", 300), 0},
      {"self-closed html elements nest", repeat_html("<div/>", 500), 0},
      {"end tags hidden in comments", repeat_html("<div><!-- </div> -->", 500), 0},
      {"end tags hidden in scripts", repeat_html("<div><script></div></script>", 500), 0},
      {"end tags in attribute values", repeat_html("<div title='</div>'>", 500), 0},
      {"an empty comment ends at once", repeat_html("<div><!--><div>", 500), 0},
      {"formatting elements left open", repeat_html("<p><b><i><u>x</p>", 3000), 4},
      {"formatting elements left open, each unlike", [] {
         std::string h;
         for (int i = 0; i < 300; ++i) h += "<p><b class=c" + std::to_string(i) + ">x</p>";
         return h;
       }(), 4},
  };
  for (const auto& c : cases) {
    const std::size_t real = gumbo_depth_of(c.html);
    const std::size_t estimate = extract::page_depth_estimate(c.html, 100000);
    EXPECT_GE(estimate, real) << c.what;
    EXPECT_LE(estimate, real + c.slack) << c.what;
  }
}

}  // namespace
