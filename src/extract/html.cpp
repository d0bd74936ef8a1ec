// Web pages to text, on gumbo's HTML5 tree.
#include <gumbo.h>

#include <memory>
#include <vector>

#include "extract/extract.hpp"
#include "util/utf8.hpp"

namespace extract {

namespace {

struct OutputFree {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

const GumboVector* children_of(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT:
      return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
      return &n->v.element.children;
    default:
      // Template contents are an inert fragment, not part of the page's tree.
      return nullptr;
  }
}

// Visits the nodes below `root` in document order, without recursion (pages nest deeply).
template <class Visit>
void walk(const GumboNode* root, Visit&& visit) {
  std::vector<std::pair<const GumboVector*, unsigned>> stack;
  if (const GumboVector* c = children_of(root)) stack.emplace_back(c, 0);
  while (!stack.empty()) {
    auto& [vec, i] = stack.back();
    if (i >= vec->length) {
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(vec->data[i++]);
    if (!visit(node)) return;
    if (const GumboVector* c = children_of(node)) stack.emplace_back(c, 0);
  }
}

const GumboNode* first_element(const GumboNode* document, GumboTag tag) {
  const GumboNode* found = nullptr;
  walk(document, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag) found = n;
    return found == nullptr;
  });
  return found;
}

}  // namespace

PageText html_to_text(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  // Recorded parse errors each copy the open-element stack: quadratic memory on deep pages.
  options.max_errors = 0;
  std::unique_ptr<GumboOutput, OutputFree> out(gumbo_parse_with_options(&options, html.data(), html.size()));
  PageText page;
  if (!out) return page;
  const GumboNode* doc = out->document;

  if (const GumboNode* title = first_element(doc, GUMBO_TAG_TITLE)) {
    std::string joined;
    walk(title, [&](const GumboNode* n) {
      if (is_text(n)) joined += n->v.text.text;
      return true;
    });
    page.title = std::string(util::trim(joined));
  }

  const GumboNode* root = first_element(doc, GUMBO_TAG_ARTICLE);
  if (!root) root = first_element(doc, GUMBO_TAG_MAIN);
  if (!root) root = first_element(doc, GUMBO_TAG_BODY);
  if (!root) return page;

  std::string& text = page.text;
  walk(root, [&](const GumboNode* n) {
    if (!is_text(n)) return true;
    // Text nodes may hold line breaks themselves: every line stands alone.
    std::string_view rest = n->v.text.text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = util::trim(rest.substr(0, nl));
      if (!line.empty()) {
        if (!text.empty()) text += '\n';
        text += line;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return true;
  });
  if (util::char_count(text) > kPageTextChars) {
    text.resize(util::cut_chars(text, kPageTextChars).size());
    text += kPageCutNote;
  }
  return page;
}

}  // namespace extract
