#pragma once
// The memory index of the system prompt: one line "- about {label} [{id}]" per memory, where the
// label is a few topic words of the memory's first clause, preferring words that recur across the
// indexed memories. Pure apart from creating the process-wide word segmenter on the first text
// with Han characters; safe on any thread.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ai {

// Words that never become index words.
inline constexpr std::array<std::string_view, 25> MEMORY_STOP_WORDS = {
    "我的", "我们", "用户", "关于", "使用", "喜欢", "习惯", "经常", "一个", "这个", "那个", "自己", "以后",
    "之后", "时候", "现在", "还有", "但是", "然后", "可以", "应该", "需要", "进行", "通过", "已经"};

// Occurrences of each word over all indexed memories; the keys view the callers' word lists.
using WordCounts = std::unordered_map<std::string_view, std::size_t>;

// One line per (id, content) pair, in input order (newest first, at most 20 by the caller's
// choice). Loads the segmenter's dictionary only when a first clause holds Han characters.
std::vector<std::string> memory_index_lines(const std::vector<std::pair<std::string, std::string>>& entries);

// The index words of one memory: the first clause (after a "fact:"-style prefix) cut by the
// dictionary, without stop words, numbers and pieces shorter than two characters.
std::vector<std::string> memory_words(std::string_view content);

// The label of one memory from its words, the occurrence table and its stored content: recurring
// words first, shorter first, joined until 4 characters (never beyond 12); falls back to the start
// of the content, then to "未命名".
std::string topic_label(const std::vector<std::string>& words, const WordCounts& counts, std::string_view content);

}  // namespace ai
