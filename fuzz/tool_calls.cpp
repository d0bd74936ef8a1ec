// Fuzz target: the tolerant reader of tool calls written into a reply. Whatever the model wrote,
// the reader never crashes, every call comes out in canonical shape, the offsets it reports lie
// inside the text, and valid UTF-8 stays valid through the repairs and the visible-text writer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/text_calls.hpp"
#include "util/utf8.hpp"

// Names the property that failed, so that a finding explains itself.
#define check(ok)                                                   \
  do {                                                              \
    if (!(ok)) {                                                    \
      std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #ok); \
      std::abort();                                                 \
    }                                                               \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = util::is_valid_utf8(text);

  if (auto calls = agent::parse_tool_calls(text)) {
    check(!calls->empty());
    for (const auto& c : *calls) {
      check(c.is_object() && c.size() == 2);
      check(c.contains("tool") && c["tool"].is_string());
      const auto& name = c["tool"].get_ref<const std::string&>();
      check(!name.empty() && util::trim(name) == std::string_view(name));
      check(c.contains("params") && !c["params"].is_null() && !c["params"].is_string());
      if (utf8) (void)c.dump();
    }
    const auto native = agent::text_calls_to_native(*calls);
    check(native.size() == calls->size());
    for (size_t i = 0; i < native.size(); ++i) check(native[i].id == "txt-" + std::to_string(i));
  }

  if (auto at = agent::find_unterminated_tool_json(text)) {
    check(*at < text.size());
    check(text[*at] == '{' || text[*at] == '[');
  }

  size_t last_end = 0;
  for (const auto& found : agent::find_tool_objects(text)) {
    check(found.start >= last_end && found.start < found.end && found.end <= text.size());
    check(text[found.start] == '{' && text[found.end - 1] == '}');
    last_end = found.end;
  }

  const auto repaired = agent::repair_tool_json(text);
  const auto thinkless = agent::strip_think_blocks(text);
  const auto visible = agent::visible_text(text);
  check(thinkless.size() <= text.size());
  check(util::trim(visible) == std::string_view(visible));
  if (utf8) {
    check(!repaired || util::is_valid_utf8(*repaired));
    check(util::is_valid_utf8(thinkless));
    check(util::is_valid_utf8(visible));
  }
  return 0;
}
