#include <gtest/gtest.h>
#include <zstd.h>

#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "segmenter/segmenter.hpp"

namespace {

std::string slashed(const std::vector<std::string_view>& pieces) { return fmt::format("{}", fmt::join(pieces, "/")); }

const segmenter::Segmenter& seg() { return segmenter::shared(); }

}  // namespace

TEST(Segmenter, CutsKnownSentences) {
  struct Case {
    const char* text;
    bool hmm;
    const char* want;
  };
  const Case cases[] = {
      {"我来到北京清华大学", false, "我/来到/北京/清华大学"},
      {"我来到北京清华大学", true, "我/来到/北京/清华大学"},
      {"南京市长江大桥", false, "南京市/长江大桥"},
      {"结过婚的和尚未结过婚的", false, "结过婚/的/和/尚未/结过婚/的"},
      {"工信处女干事每月经过下属科室都要亲口交代24口交换机等技术性器件的安装工作", true,
       "工信处/女干事/每月/经过/下属/科室/都/要/亲口/交代/24/口/交换机/等/技术性/器件/的/安装/工作"},
      // Characters the dictionary does not join are words of their own without the model...
      {"他来到了网易杭研大厦", false, "他/来到/了/网易/杭/研/大厦"},
      {"小明硕士毕业于中国科学院计算所，后在日本京都大学深造", false,
       "小/明/硕士/毕业/于/中国科学院/计算所/，/后/在/日本京都大学/深造"},
      // ...and the model finds the unknown words among them.
      {"他来到了网易杭研大厦", true, "他/来到/了/网易/杭研/大厦"},
      {"小明硕士毕业于中国科学院计算所，后在日本京都大学深造", true,
       "小明/硕士/毕业/于/中国科学院/计算所/，/后/在/日本京都大学/深造"},
      // Characters the model has never seen make every state equally unlikely; such runs fall
      // apart into single characters rather than forming arbitrary words.
      {"珞爖挈瓶之知", true, "珞/爖/挈瓶之知"},
      {"降为餰萨尔迪瓦", true, "降/为/餰/萨尔迪瓦"},
      // Runs of letters and digits stay whole, with their inner joiners; dictionary words that mix
      // letters and Chinese characters are still found.
      {"我用C++和python3.11写了e-mail程序", false, "我/用/C++/和/python3.11/写/了/e-mail/程序"},
      {"AT&T的B超和T恤衫", true, "AT&T/的/B超/和/T恤衫"},
      {"下载v1.2.3版本的app.exe文件", true, "下载/v1.2.3/版本/的/app.exe/文件"},
      {"今天是2024年5月1日，气温25.5度", true, "今天/是/2024/年/5/月/1/日/，/气温/25.5/度"},
      {"café和naïve", true, "café/和/naïve"},
      // Other characters, spaces included, are pieces of their own; a joiner needs letters after it.
      {"hello  world", true, "hello/ / /world"},
      {"Hello.", false, "Hello/."},
      {"-5%", false, "-/5%"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slashed(seg().cut(c.text, c.hmm)), c.want) << c.text << " hmm=" << c.hmm;
}

TEST(Segmenter, SearchModeAddsDictionaryWordsInsideLongWords) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"我来到北京清华大学", "我/来到/北京/清华/华大/大学/清华大学"},
      {"小明硕士毕业于中国科学院计算所",
       "小明/硕士/毕业/于/中国/科学/学院/科学院/中国科学院/计算/计算所"},
      {"南京市长江大桥", "南京/京市/南京市/长江/大桥/长江大桥"},
      {"AT&T的T恤衫", "AT&T/的/T恤/恤衫/T恤衫"},
      {"他来到了网易杭研大厦", "他/来到/了/网易/杭研/大厦"},
  };
  for (const auto& c : cases) EXPECT_EQ(slashed(seg().cut_for_search(c.text, true)), c.want) << c.text;
  EXPECT_EQ(slashed(seg().cut_for_search("他来到了网易杭研大厦", false)), "他/来到/了/网易/杭/研/大厦");
}

TEST(Segmenter, PiecesCoverTheWholeText) {
  const char* texts[] = {
      "混合 text，含emoji😀与\r\n换行\t和全角：“引号”",
      "bad \xff\xfe bytes 中\xe4\xb8 文",
      "ひらがなとカタカナ、한국어 단어, Ελληνικά 123 ",
      "...---+++###",
      "a.b-c_d+e#f&g%h 中文.英文",
  };
  for (const char* t : texts) {
    for (bool hmm : {false, true}) {
      std::string joined;
      for (std::string_view p : seg().cut(t, hmm)) {
        EXPECT_FALSE(p.empty()) << t;
        joined += p;
      }
      EXPECT_EQ(joined, t) << "hmm=" << hmm;
    }
  }
}

TEST(Segmenter, DictionaryLookup) {
  EXPECT_GT(seg().word_count(), 300000u);
  EXPECT_TRUE(seg().contains("清华大学"));
  EXPECT_TRUE(seg().contains("C++"));
  EXPECT_FALSE(seg().contains("杭研"));
  EXPECT_FALSE(seg().contains("清华大"));  // a prefix only
  EXPECT_FALSE(seg().contains(""));
}

TEST(Segmenter, WithoutDataEveryChineseCharacterStandsAlone) {
  const segmenter::Segmenter empty;
  EXPECT_EQ(slashed(empty.cut("我来到abc 12", true)), "我/来/到/abc/ /12");
  EXPECT_EQ(slashed(empty.cut_for_search("清华大学", true)), "清/华/大/学");
  EXPECT_FALSE(empty.contains("清华"));
}

TEST(Segmenter, RejectsDamagedData) {
  EXPECT_FALSE(segmenter::Segmenter::from_packed("not zstd at all"));
  const std::string_view good = segmenter::detail::packed_data();
  EXPECT_TRUE(segmenter::Segmenter::from_packed(good));
  EXPECT_FALSE(segmenter::Segmenter::from_packed(good.substr(0, good.size() / 2)));

  // A well-formed frame whose content is not the packed layout.
  const std::string junk(4096, 'x');
  std::string frame(ZSTD_compressBound(junk.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), junk.data(), junk.size(), 1));
  auto r = segmenter::Segmenter::from_packed(frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "segmenter data: bad header");
}

TEST(Segmenter, SharedInstanceIsCreatedOnce) {
  std::set<const segmenter::Segmenter*> seen;
  std::mutex m;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      const auto* p = &segmenter::shared();
      const auto pieces = p->cut("我来到北京清华大学", true);
      std::lock_guard lock(m);
      seen.insert(p);
      EXPECT_EQ(pieces.size(), 4u);
    });
  threads.clear();
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Segmenter, TextsWithoutHanAreCutAlikeWithoutTheDictionary) {
  const std::string_view texts[] = {"plain english, with 3.14 and e-mail", "C++ and C# at 50%!", "かなカナ 한국어 ελληνικά",
                                    "emoji 😀 tabs\tnew\nlines", "", "AT&T foo_bar v2.0-beta"};
  for (std::string_view t : texts) {
    EXPECT_FALSE(segmenter::has_han(t)) << t;
    for (bool hmm : {false, true}) {
      EXPECT_EQ(segmenter::cut(t, hmm), seg().cut(t, hmm)) << t;
      EXPECT_EQ(segmenter::cut_for_search(t, hmm), seg().cut_for_search(t, hmm)) << t;
    }
  }
  EXPECT_TRUE(segmenter::has_han("abc 清华"));
  EXPECT_TRUE(segmenter::has_han("\xF0\xA0\x80\x80"));  // U+20000, an extension character
  EXPECT_EQ(slashed(segmenter::cut("我来到北京清华大学", false)), slashed(seg().cut("我来到北京清华大学", false)));
}
