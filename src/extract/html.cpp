// Web pages to text, on gumbo's HTML5 tree.
//
// Gumbo's tree building costs time in proportion to the depth of the open elements for each tag,
// so a page of deeply nested elements takes time quadratic in its size (100,000 nested elements:
// many seconds). Two bounds keep a page from holding its caller: a scan of the tags estimates
// the tree's depth before anything is built and refuses a page beyond kPageMaxDepth, and every
// allocation of the parser looks at a deadline, which ends a parse that takes too long by any
// other route (the parser's memory is kept in a list of our own and freed at once). The deadline
// is in the parsing thread's processor time: a busy machine must not refuse an ordinary page for
// the time it spent waiting for a core.
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "extract/extract.hpp"
#include "util/utf8.hpp"

namespace extract {

namespace {

// The calling thread's processor time.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// ---- The depth estimate -------------------------------------------------------------------------

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

bool is_void(std::string_view n) {
  return one_of(n, {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param",
                    "source", "track", "wbr", "basefont", "bgsound", "frame", "image", "menuitem"});
}

// Elements whose start closes an open paragraph.
bool closes_p(std::string_view n) {
  return one_of(n, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                    "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
                    "header", "hgroup", "hr", "main", "menu", "nav", "ol", "p", "pre", "section", "summary",
                    "table", "ul", "li", "dd", "dt", "listing", "xmp", "plaintext"});
}

// Elements whose text is not markup (outside SVG and MathML).
bool is_raw_text(std::string_view n) {
  return one_of(n, {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"});
}

bool is_formatting(std::string_view n) {
  return one_of(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// The open elements as the scan sees them: names interned to numbers, with the count of each
// name that is open, so an end tag finds its element without a search. A formatting element
// closed by another element's end stays in the parser's list of active formatting elements and
// is opened again in front of later text (at most three alike, as the parser keeps them); the
// scan counts each such element as one level more for as long as it stays in that list.
class OpenElements {
 public:
  int id(std::string_view name) {
    auto [it, added] = ids_.try_emplace(std::string(name), static_cast<int>(open_.size()));
    if (added) {
      open_.push_back(0);
      reopened_.emplace_back();
    }
    return it->second;
  }
  std::size_t depth() const { return stack_.size() + reopened_total_; }
  bool is_open(int id) const { return open_[static_cast<std::size_t>(id)] > 0; }
  int top() const { return stack_.empty() ? -1 : stack_.back().id; }
  // `key` names a formatting element with its attributes; empty for any other element.
  void push(int id, std::string key) {
    stack_.push_back({id, std::move(key)});
    ++open_[static_cast<std::size_t>(id)];
  }
  void pop_to(int id) {  // pops up to and including the topmost `id`, which must be open
    while (!stack_.empty()) {
      Entry top = std::move(stack_.back());
      stack_.pop_back();
      --open_[static_cast<std::size_t>(top.id)];
      if (top.id == id) return;
      if (!top.key.empty()) reopen(top.id, std::move(top.key));
    }
  }
  // The end tag of a formatting element that is no longer open takes it out of the list.
  void forget_reopened(int id) {
    auto& keys = reopened_[static_cast<std::size_t>(id)];
    if (keys.empty()) return;
    if (--alike_[keys.back()] == 0) alike_.erase(keys.back());
    keys.pop_back();
    --reopened_total_;
  }
  // Closes the topmost element named in `targets` when it lies among the few topmost elements
  // and no element named in `stops` is above it: the implied end of li, td, p and the like.
  void close_near(std::initializer_list<int> targets, std::initializer_list<int> stops) {
    constexpr std::size_t kLook = 8;
    for (std::size_t k = 0; k < std::min(kLook, stack_.size()); ++k) {
      const int e = stack_[stack_.size() - 1 - k].id;
      for (int t : targets)
        if (e == t) return pop_to(t);
      for (int s : stops)
        if (e == s) return;
    }
  }

 private:
  struct Entry {
    int id;
    std::string key;
  };
  void reopen(int id, std::string key) {
    auto& n = alike_[key];
    if (n >= 3) return;  // the parser keeps no more than three alike
    ++n;
    reopened_[static_cast<std::size_t>(id)].push_back(std::move(key));
    ++reopened_total_;
  }

  std::unordered_map<std::string, int> ids_;
  std::vector<int> open_;
  std::vector<Entry> stack_;
  std::vector<std::vector<std::string>> reopened_;  // per name, the keys in the list
  std::unordered_map<std::string, int> alike_;     // entries per key
  std::size_t reopened_total_ = 0;
};

// Case-insensitive search for `</name` from `from`; the end of `html` when there is none.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 1)) {
    std::size_t k = 0;
    while (k < name.size() && i + 2 + k < html.size() && lower(html[i + 2 + k]) == name[k]) ++k;
    if (k == name.size()) return i;
  }
  return html.size();
}

}  // namespace

std::size_t page_depth_estimate(std::string_view html, std::size_t stop_above) {
  OpenElements open;
  const int p = open.id("p"), li = open.id("li"), dd = open.id("dd"), dt = open.id("dt"), option = open.id("option"),
            optgroup = open.id("optgroup"), td = open.id("td"), th = open.id("th"), tr = open.id("tr"),
            thead = open.id("thead"), tbody = open.id("tbody"), tfoot = open.id("tfoot"), table = open.id("table"),
            ul = open.id("ul"), ol = open.id("ol"), button = open.id("button"), svg = open.id("svg"),
            math = open.id("math"), select = open.id("select");
  constexpr std::size_t kRoot = 2;  // html and body, which a page cannot open twice
  std::size_t deepest = kRoot;
  std::string name;
  const std::size_t n = html.size();
  std::size_t i = 0;
  while (i < n && deepest <= stop_above) {
    i = html.find('<', i);
    if (i == std::string_view::npos || i + 1 >= n) break;
    const char c = html[i + 1];
    if (html.substr(i, 4) == "<!--") {
      if (html.substr(i + 4, 1) == ">") {
        i += 5;  // <!-->
      } else if (html.substr(i + 4, 2) == "->") {
        i += 6;  // <!--->
      } else {
        const std::size_t a = html.find("-->", i + 4), b = html.find("--!>", i + 4);
        i = a == std::string_view::npos && b == std::string_view::npos ? n : a <= b ? a + 3 : b + 4;
      }
      continue;
    }
    const bool closing = c == '/';
    if (c == '!' || c == '?' || (closing && (i + 2 >= n || !ascii_alpha(html[i + 2])))) {
      const std::size_t end = html.find('>', i + 2);  // a declaration or a bogus comment
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    if (!ascii_alpha(closing ? html[i + 2] : c)) {
      ++i;  // a lone '<' is text
      continue;
    }
    // The tag's name, then its attributes up to the '>' outside quoted values.
    std::size_t j = i + (closing ? 2 : 1);
    name.clear();
    while (j < n && !html_space(html[j]) && html[j] != '/' && html[j] != '>') name += lower(html[j++]);
    const std::size_t attrs = j;
    bool self_closing = false;
    while (j < n && html[j] != '>') {
      if (html[j] == '=') {
        ++j;
        while (j < n && html_space(html[j])) ++j;
        if (j < n && (html[j] == '"' || html[j] == '\'')) {
          const std::size_t q = html.find(html[j], j + 1);
          j = q == std::string_view::npos ? n : q + 1;
          self_closing = false;
          continue;
        }
      }
      self_closing = html[j] == '/';
      if (!html_space(html[j]) && html[j] != '/') self_closing = false;
      ++j;
    }
    i = j + 1;
    if (name == "html" || name == "body" || name == "head") continue;
    const int id = open.id(name);
    if (closing) {
      if (open.is_open(id)) open.pop_to(id);
      else if (is_formatting(name)) open.forget_reopened(id);
      continue;
    }
    const bool foreign = open.is_open(svg) || open.is_open(math);
    if (closes_p(name)) open.close_near({p}, {button, table, td, th});
    if (id == li) open.close_near({li}, {ul, ol, table});
    if (id == dd || id == dt) open.close_near({dd, dt}, {table});
    if (id == option || id == optgroup) open.close_near({option}, {select});
    if (id == optgroup) open.close_near({optgroup}, {select});
    if (id == td || id == th) open.close_near({td, th}, {tr, table});
    if (id == tr) open.close_near({tr}, {table});
    if (id == thead || id == tbody || id == tfoot) open.close_near({thead, tbody, tfoot}, {table});
    // Rows and cells put straight into a table get the row group (and row) the parser adds.
    if ((id == tr || id == td || id == th) && open.top() == table) open.push(tbody, {});
    if ((id == td || id == th) && (open.top() == tbody || open.top() == thead || open.top() == tfoot)) open.push(tr, {});
    // The element itself is a level, even when nothing can go inside it.
    deepest = std::max(deepest, kRoot + open.depth() + 1);
    if (is_void(name) || (foreign && self_closing)) continue;
    open.push(id, is_formatting(name) ? name + '\0' + std::string(html.substr(attrs, std::min(j, n) - attrs)) : std::string());
    if (name == "plaintext" && !foreign) break;  // the rest of the page is text
    if (is_raw_text(name) && !foreign) {
      i = find_end_tag(html, i, name);
      continue;
    }
  }
  return deepest;
}

namespace {

// ---- The parser's memory ------------------------------------------------------------------------

// Every block the parser allocates, in a list of our own: a parse given up midway frees them all,
// and a finished one too, without a walk of the tree.
struct alignas(std::max_align_t) Block {
  Block* prev;
  Block* next;
};

struct ParseArena {
  Block head{&head, &head};
  Clock::time_point deadline;
  unsigned calls = 0;
  std::jmp_buf out_of_time;

  ~ParseArena() {
    for (Block* b = head.next; b != &head;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
  }
};

void* arena_allocate(void* userdata, size_t size) {
  auto* arena = static_cast<ParseArena*>(userdata);
  // The parser allocates at least once per tag: the clock is read often enough.
  if ((++arena->calls & 63) == 0 && Clock::now() > arena->deadline) std::longjmp(arena->out_of_time, 1);
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
  if (!b) std::abort();  // as gumbo's own allocator would fail
  b->next = arena->head.next;
  b->prev = &arena->head;
  arena->head.next->prev = b;
  arena->head.next = b;
  return b + 1;
}

void arena_free(void*, void* ptr) {
  if (!ptr) return;
  Block* b = static_cast<Block*>(ptr) - 1;
  b->prev->next = b->next;
  b->next->prev = b->prev;
  std::free(b);
}

// Parses `html` within `limit`; none when the deadline passed. The tree lives as long as `arena`.
// Nothing with a destructor may live between the setjmp and the parser's allocations.
GumboOutput* parse_within(ParseArena& arena, std::string_view html, std::chrono::milliseconds limit) {
  GumboOptions options = kGumboDefaultOptions;
  // Recorded parse errors each copy the open-element stack: quadratic memory on deep pages.
  options.max_errors = 0;
  options.allocator = arena_allocate;
  options.deallocator = arena_free;
  options.userdata = &arena;
  arena.deadline = Clock::now() + limit;
  if (setjmp(arena.out_of_time) != 0) return nullptr;
  return gumbo_parse_with_options(&options, html.data(), html.size());
}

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

std::string page_too_deep(std::size_t limit) { return fmt::format("网页元素嵌套过深：超过上限 {} 层", limit); }

std::string page_too_complex(std::chrono::milliseconds limit) {
  return fmt::format("网页过于复杂：解析超过上限 {} 毫秒", limit.count());
}

Result<PageText> html_to_text(std::string_view html, const PageLimits& limits) {
  if (page_depth_estimate(html, limits.max_depth) > limits.max_depth) return fail(page_too_deep(limits.max_depth));
  ParseArena arena;
  GumboOutput* out = parse_within(arena, html, limits.max_parse);
  if (!out) return fail(page_too_complex(limits.max_parse));
  PageText page;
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
