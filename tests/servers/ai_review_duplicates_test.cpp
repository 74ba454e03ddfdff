// The pure stages of duplicate-take detection: sentences, chunks, reply
// forms, the local rules and the UTF-16 conversion.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "core/ai_review/duplicate_task.hpp"
#include "core/ai_review/identify_duplicates.hpp"

namespace brelvo::ai_identify_duplicates {
namespace {

// The list is taken by value so that each text can be moved out of it. The two optional fields
// after the text stay unset.
std::vector<AiDuplicateSegmentInput> segs(std::vector<std::string> texts) {
  std::vector<AiDuplicateSegmentInput> out;
  for (auto& t : texts) out.push_back({std::move(t), std::nullopt, std::nullopt});
  return out;
}

// Numbers the sentences from 0 in the order given and leaves their last two fields at 0. Ranges in
// the tests that use this therefore count from the start of a sentence, not of a longer segment.
Chunk chunk_of(std::vector<std::string> texts) {
  Chunk c;
  std::uint32_t id = 0;
  for (auto& t : texts) c.push_back({std::move(t), id++, 0, 0});
  return c;
}

TEST(DuplicateSentences, PiecesEndAfterTheMarks) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
    std::vector<std::uint32_t> starts;
  };
  // The ideographic and ASCII commas, full stops and the marks ! and ? end a piece and stay with
  // it. A colon, a semicolon and the enumeration comma do not split. Blanks between pieces belong
  // to neither, so "there" in "Hi.  there" starts at 5: three characters for "Hi." and two spaces.
  const Case cases[] = {
      {"嗯，好的。然后呢", {"嗯，", "好的。", "然后呢"}, {0, 2, 5}},
      {",.!?", {",", ".", "!", "?"}, {0, 1, 2, 3}},
      {"    ", {}, {}},
      {"a: b; c、d", {"a: b; c、d"}, {0}},
      {"Hi.  there", {"Hi.", "there"}, {0, 5}},
  };
  for (const auto& c : cases) {
    auto s = prepare_sentences(segs({c.text}));
    ASSERT_EQ(s.size(), c.pieces.size()) << c.text;
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].text, c.pieces[i]) << c.text;
      // Starts count characters, not bytes: "好的。" starts at 2 although the two characters before
      // it take six bytes in UTF-8.
      EXPECT_EQ(s[i].start_char, c.starts[i]) << c.text;
      EXPECT_EQ(s[i].id, i);
    }
  }
  // The empty segment gives no sentence but still uses up its index. "b" is thus the second
  // sentence, id 1, of the third segment, index 2, and the two numbers must not be mixed up.
  auto two = prepare_sentences(segs({"a.", "", "b"}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].segment_index, 2u);
  EXPECT_EQ(two[1].id, 1u);
}

TEST(DuplicateChunks, SizesAndOverlap) {
  // These 120 characters are far below the limit of 4000, so it is the number of sentences that
  // closes a chunk here. A full chunk takes 48 of them, and the next one begins 3 earlier for the
  // overlap: 0 to 47, 45 to 92, then 90 to 119.
  std::vector<DuplicateSentence> one_char(120);
  for (std::uint32_t i = 0; i < 120; ++i) one_char[i] = {"x", i, 0, 0};
  auto chunks = split_sentences_by_text_length(one_char, 4000, 3);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].front().id, 0u);
  EXPECT_EQ(chunks[0].back().id, 47u);
  EXPECT_EQ(chunks[1].front().id, 45u);
  EXPECT_EQ(chunks[1].back().id, 92u);
  EXPECT_EQ(chunks[2].front().id, 90u);
  EXPECT_EQ(chunks[2].back().id, 119u);

  // A limit that is too small is raised to 500, and an absent one becomes 4000.
  EXPECT_EQ(effective_max_chunk_chars(100), 500u);
  EXPECT_EQ(effective_max_chunk_chars(std::nullopt), 4000u);
  // Four sentences of 125 characters make exactly 500, which still fits, so without overlap the
  // second chunk starts at sentence 4.
  std::vector<DuplicateSentence> wide(8);
  for (std::uint32_t i = 0; i < 8; ++i) wide[i] = {std::string(125, 'a'), i, 0, 0};
  auto disjoint = split_sentences_by_text_length(wide, 500, 0);
  ASSERT_EQ(disjoint.size(), 2u);
  EXPECT_EQ(disjoint[1].front().id, 4u);
  // The overlap of 10 is larger than the four sentences a chunk can hold. The next chunk still
  // starts one sentence further on, at 1, since stepping back by the full overlap would never move
  // forward.
  auto shifted = split_sentences_by_text_length(wide, 500, 10);
  EXPECT_EQ(shifted[1].front().id, 1u);
  EXPECT_TRUE(split_sentences_by_text_length({}, 4000, 3).empty());
  // A sentence longer than the limit is neither cut nor dropped. It fills a chunk of its own, and
  // the overlap does not bring it back into the next one.
  std::vector<DuplicateSentence> long_one = {{std::string(900, 'b'), 0, 0, 0}, {"c", 1, 0, 0}};
  EXPECT_EQ(split_sentences_by_text_length(long_one, 500, 3).size(), 2u);
}

TEST(DuplicatePrompts, UserTextAndManuscript) {
  // The quotes inside the text check that it is escaped as JSON and not pasted in, as a bare quote
  // would end the string early.
  auto user = build_duplicate_user_message(chunk_of({"好的\"q\""}), "en");
  ASSERT_TRUE(user.ok());
  EXPECT_NE(user->find("{\"sentences\":[{\"id\":0,\"index\":0,\"text\":\"好的\\\"q\\\"\"}]}"), std::string::npos) << *user;
  std::string u = *user;
  // The rules are trimmed first and then written as a JSON string, so neither the outer blanks nor
  // the line break reach the prompt.
  append_custom_rules(u, std::string("  keep names \n"));
  EXPECT_TRUE(u.ends_with("\ncustom_duplicate_rules: \"keep names\""));
  std::string p = "S";
  // A manuscript of blanks counts as none and leaves the prompt exactly as it was.
  append_duplicate_manuscript(p, "en", std::string("   "));
  EXPECT_EQ(p, "S");
  append_duplicate_manuscript(p, "zh", std::string(" 文稿 "));
  EXPECT_TRUE(p.ends_with("\n{\"manuscript\":\"文稿\"}")) << p;
  EXPECT_TRUE(build_duplicate_system_prompt("zh", true, std::nullopt).starts_with("你是一名专业的视频剪辑助手"));
  // The limit counts characters, and the dots are added only when something was cut. "好的" has two
  // characters in six bytes and so passes a limit of 2 whole.
  EXPECT_EQ(preview_text("abcdef", 3), "abc...");
  EXPECT_EQ(preview_text("好的", 2), "好的");
}

// The normal pass over one reply, as the chunk's ranges.
std::vector<SentenceRange> normal_pass(const std::string& reply, const Chunk& chunk) {
  auto parsed = parse_duplicate_ranges(reply, chunk);
  // A reply that can't be parsed comes back as a range with the error as its text. Comparing it
  // with the expected ranges then fails and prints the reason, where an empty list could pass for
  // a reply without deletions.
  if (!parsed) return {{"ERROR: " + parsed.error(), 99, 0, 0}};
  // This step also adds the ranges found by the local rules. A case that expects an empty list
  // thus relies on its chunk holding no repeat of its own.
  return accepted_duplicate_ranges(chunk, *parsed);
}

TEST(DuplicateReplies, EveryReplyForm) {
  // The sentences have 8, 5 and 6 characters. The case with joined text counts over all of them
  // with one character between neighbours, so "剪辑" at 3 in the second sentence is 8 + 1 + 3 = 12,
  // and 12..14 maps back to 3..5 of sentence 1.
  const Chunk chunk = chunk_of({"好的，我们开始吧", "今天讲剪辑", "这是第三句话"});
  struct Case {
    const char* name;
    std::string reply;
    std::vector<SentenceRange> want;
  };
  // Numbers may come as strings, even with a plus sign. A confidence of 0.89 is too low, while an
  // entry that gives none is not held back for it. An entry with only a text is located by
  // searching its sentence, as "第三" is found at 2..4. Elements of a wrong type are skipped without
  // failing the reply.
  const Case cases[] = {
      {"indexed with strings", R"({"deletions":[{"sentence_id":"0","start":"+0","end":"2","text":"好的","confidence":"0.95"}]})",
       {{"好的", 0, 0, 2}}},
      {"low confidence", R"({"deletions":[{"sentence_id":0,"start":0,"end":2,"text":"好的","confidence":0.89}]})", {}},
      {"negative start", R"({"deletions":[{"sentence_id":0,"start":-1,"end":2,"text":"好的","confidence":0.95}]})", {}},
      {"text mismatch", R"({"deletions":[{"sentence_id":0,"start":0,"end":2,"text":"好","confidence":0.95}]})", {}},
      {"out of range end", R"({"deletions":[{"sentence_index":1,"start":3,"end":40,"text":"剪辑","confidence":0.95}]})", {}},
      {"fenced json", "```json\n{\"deletions\":[{\"index\":1,\"start\":3,\"end\":5,\"text\":\"剪辑\",\"confidence\":1}]}\n```",
       {{"剪辑", 1, 3, 5}}},
      {"joined text", R"({"deletions":[{"start":12,"end":14,"text":"剪辑"}]})", {{"剪辑", 1, 3, 5}}},
      {"plain root array", R"([{"index":2,"text":"第三"}])", {{"第三", 2, 2, 4}}},
      {"plain ranges key", R"({"ranges":[{"index":2,"start":0,"end":2}]})", {{"这是", 2, 0, 2}}},
      // The reply's text stays beside the range it names, so a range whose
      // text is not there is seen as such and never applied.
      {"plain range whose text is elsewhere", R"({"ranges":[{"index":2,"start":0,"end":2,"text":"ignored"}]})",
       {{"ignored", 2, 0, 2}}},
      {"plain range whose text has blanks around it", R"({"ranges":[{"index":0,"start":3,"end":8,"text":" 我们开始吧 "}]})",
       {{"我们开始吧", 0, 3, 8}}},
      {"empty groups", R"({"duplicates":[]})", {}},
      {"malformed elements", R"({"deletions":["x",7,null]})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_pass(c.reply, chunk), c.want) << c.name;

  // Only the content decides whether a reply is readable once a known fence is removed. A fence
  // marked js is not one of these, so the valid JSON inside it is not reached.
  auto bad_fence = parse_duplicate_ranges("```js\n{\"deletions\":[]}\n```", chunk);
  ASSERT_FALSE(bad_fence.ok());
  EXPECT_TRUE(bad_fence.error().starts_with("Failed to parse duplicate detection response: ")) << bad_fence.error();
  auto truncated = parse_duplicate_ranges(R"({"deletions":[{"sentence_id":0,"start)", chunk);
  ASSERT_FALSE(truncated.ok());
  EXPECT_TRUE(truncated.error().starts_with("Failed to parse duplicate detection response: "));
  // Valid JSON without a list of ranges is an error with its own message. An empty list, as in the
  // case of empty groups, is a success that deletes nothing.
  auto missing = parse_duplicate_ranges(R"({"answer":"none"})", chunk);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Duplicate detection response did not contain a text range array");
}

TEST(DuplicateReplies, GroupsCutTheEarlierRetake) {
  const Chunk chunk = chunk_of({"今天我们", "今天我们讲剪辑", "别的"});
  // The reply asks to keep sentence 0 and remove sentence 1, yet the result cuts 0. Within a group
  // the later take is the one that stays, whichever way round the reply names them.
  EXPECT_EQ(normal_pass(R"({"duplicates":[{"keep_segment_ids":[0],"remove_segment_ids":[1]}]})", chunk),
            (std::vector<SentenceRange>{{"今天我们", 0, 0, 4}}));
}

TEST(DuplicateRules, LocalRangesAndSupport) {
  // The first copy is cut and the second stays: "V7版本" takes four characters, giving 0..4.
  auto inline_v7 = inline_repeat_ranges({"V7版本V7版本", 0, 0, 0}, 0);
  EXPECT_EQ(inline_v7, (std::vector<SentenceRange>{{"V7版本", 0, 0, 4}}));
  // The comma after the first copy goes with it, so the cut is 0..3 and the sentence does not
  // begin with a stray comma.
  EXPECT_EQ(inline_repeat_ranges({"今天，今天天气很好", 0, 0, 0}, 0), (std::vector<SentenceRange>{{"今天，", 0, 0, 3}}));

  // An LLM range overlapping a local one is dropped; one that only touches it stays.
  const Chunk v7 = chunk_of({"V7版本V7版本很好用"});
  // The local range 0..4 is found without any help from the reply. The given 2..5 shares two
  // characters with it and gives way, while 4..6 below starts just where the local one ends.
  EXPECT_EQ(accepted_duplicate_ranges(v7, {{"版本V", 0, 2, 5}}), (std::vector<SentenceRange>{{"V7版本", 0, 0, 4}}));
  EXPECT_EQ(accepted_duplicate_ranges(v7, {{"V7", 0, 4, 6}}),
            (std::vector<SentenceRange>{{"V7版本", 0, 0, 4}, {"V7", 0, 4, 6}}));

  // One-character reduplication.
  const Chunk xie = chunk_of({"谢谢大家", "好的好"});
  // Cutting one half of "谢谢" would damage a word, so the range is dropped. In "好的好" the two equal
  // characters are not adjacent, and the cut is allowed.
  EXPECT_TRUE(accepted_duplicate_ranges(xie, {{"谢", 0, 0, 1}}).empty());
  EXPECT_EQ(accepted_duplicate_ranges(xie, {{"好", 1, 0, 1}}).size(), 1u);

  // A whole unsupported sentence: dropped in the normal pass, kept in the refinement pass.
  const Chunk lone = chunk_of({"我们出发", "天空很蓝", "河水在流"});
  const std::vector<SentenceRange> whole = {{"我们出发", 0, 0, 4}};
  EXPECT_TRUE(accepted_duplicate_ranges(lone, whole).empty());
  EXPECT_EQ(accept_refinement_ranges(lone, whole), whole);
  // Deleting everything that was kept is ignored as a whole.
  EXPECT_TRUE(accept_refinement_ranges(lone, {{"我们出发", 0, 0, 4}, {"天空很蓝", 1, 0, 4}, {"河水在流", 2, 0, 4}}).empty());
  // A confidence of 0.9 is enough here, just above the 0.89 refused in the normal pass.
  auto refined = refine_duplicate_ranges(R"({"deletions":[{"index":0,"start":0,"end":4,"text":"我们出发","confidence":0.9}]})",
                                         lone, "zh");
  ASSERT_TRUE(refined.ok());
  EXPECT_EQ(*refined, whole);
  // The locale passed in selects the language of the error's opening words.
  auto refined_bad = refine_duplicate_ranges("nope", lone, "zh");
  ASSERT_FALSE(refined_bad.ok());
  EXPECT_TRUE(refined_bad.error().starts_with("解析重复识别响应失败：")) << refined_bad.error();
}

// A doubled character counts as a reduplication in the blocks from
// Extension A to the end of the common ideographs, and in no other script.
TEST(DuplicateAcceptance, ReduplicationByBlock) {
  // The accepted blocks form one unbroken span from 0x3400 to 0x9FFF. It therefore takes in the
  // hexagram symbols from 0x4DC0, which are not ideographs, and leaves out the compatibility
  // ideographs at 0xF900 and Extension B at 0x20000.
  const struct {
    char32_t c;
    bool doubled;
  } cases[] = {{0x3400, true},  {0x4DBF, true},  {0x4DC0, true},  {0x4E00, true},  {0x8C22, true},
               {0x9FFF, true},  {0x33FF, false}, {0xA000, false}, {0xF900, false}, {0x20000, false},
               {0x3042, false}, {0xFF71, false}, {0xAC00, false}, {0x0E01, false}, {U'a', false}};
  for (const auto& k : cases) {
    const std::string one = text::encode(std::u32string(1, k.c));
    EXPECT_EQ(is_cjk_reduplication({one, 0, 0, 1}, chunk_of({one + one + "x"})), k.doubled)
        << std::hex << static_cast<unsigned>(k.c);
    // With another character between the two copies it is no reduplication in any of the blocks.
    EXPECT_FALSE(is_cjk_reduplication({one, 0, 0, 1}, chunk_of({one + "x" + one})))
        << std::hex << static_cast<unsigned>(k.c);
  }
}

TEST(DuplicateConversion, Utf16OffsetsOfEmojiAndCjk) {
  // The emoji is one character but two UTF-16 units, so character 1 is unit 2. Offset 3, the end
  // of the text, is valid and gives 4; one past it gives nothing.
  EXPECT_EQ(char_offset_to_utf16_offset("😀好a", 0), 0u);
  EXPECT_EQ(char_offset_to_utf16_offset("😀好a", 1), 2u);
  EXPECT_EQ(char_offset_to_utf16_offset("😀好a", 3), 4u);
  EXPECT_EQ(char_offset_to_utf16_offset("😀好a", 4), std::nullopt);

  const auto segments = segs({"😀！今天天气，今天天气很好"});
  const auto sentences = prepare_sentences(segments);
  ASSERT_EQ(sentences.size(), 3u);
  const Chunk chunk(sentences.begin(), sentences.end());
  // No range comes from a reply here. The local rules alone find that the second sentence is said
  // again at the start of the third.
  auto ranges = convert_ranges(chunk, segments, accepted_duplicate_ranges(chunk, {}));
  ASSERT_EQ(ranges.size(), 1u);
  // The sentence starts at character 2 and has five characters, 2..7. The emoji before it adds one
  // unit to both ends, which gives 3..8.
  EXPECT_EQ(ranges[0], (AiDuplicateTextRange{0, 3, 8, "今天天气，"}));
  EXPECT_EQ(*text::utf16_slice(segments[0].text, 3, 8), "今天天气，");

  // The same range listed twice ends the chunk's ranges at the second copy.
  const SentenceRange r1{"今天", 1, 0, 2}, r2{"天气", 2, 2, 4};
  // r2 is a different range and is lost as well. Merely removing the repeat would leave two
  // ranges, so the count of one shows that the conversion stops there.
  auto repeated = convert_ranges(chunk, segments, {r1, r1, r2});
  EXPECT_EQ(repeated.size(), 1u);
}

TEST(DuplicateConversion, ARangeHoldsOnlyTheTextAtItsOffsets) {
  struct Case {
    const char* segment;
    std::uint32_t start, end;
    const char* text;
    bool holds;
  };
  // The first text occurs twice, so finding the words somewhere in the segment proves nothing. The
  // slice between the two offsets, in UTF-16 units, must equal the text exactly.
  const Case cases[] = {
      {"hello world hello world", 0, 12, "hello world ", true},
      {"hello world hello world", 0, 23, "hello world ", false},   // a longer range than its text
      {"hello world hello world", 12, 23, "hello world", true},
      {"hello world hello world", 1, 13, "hello world ", false},   // the text is beside it
      {"😀！今天天气", 2, 3, "！", true},                          // UTF-16 units past an emoji
      {"😀！今天天气", 1, 3, "！", false},                         // half an emoji
      {"hello", 2, 2, "", false},                                  // an empty range
      {"hello", 3, 9, "lo", false},                                // past the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(range_holds_text(c.segment, c.start, c.end, c.text), c.holds)
        << c.segment << " " << c.start << ".." << c.end << " " << c.text;
  }
}

TEST(DuplicateTask, RetainedFragmentsInUtf16Units) {
  using Pieces = std::vector<std::pair<std::string, std::uint32_t>>;
  struct Case {
    std::string text;
    std::vector<std::pair<std::int64_t, std::int64_t>> deleted;
    Pieces want;
  };
  // Offsets are UTF-16 units of the whole text, and a fragment keeps its leading blank, as "
  // world" at 5 does. The deleted ranges may be unsorted or empty. In "ab   cd" only the blanks at
  // 2..5 remain, and blanks alone make no fragment.
  const Case cases[] = {
      {"hello world", {{5, 11}}, {{"hello", 0}}},
      {"hello world", {{0, 5}}, {{" world", 5}}},
      {"ab   cd", {{2, 2}, {0, 2}, {5, 7}}, {}},
      {"😀好的，今天", {{0, 2}}, {{"好的，今天", 2}}},
      {"😀好的，今天", {{3, 4}}, {{"😀好", 0}, {"，今天", 4}}},
      {"   ", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ai_review::retained_duplicate_fragments(c.text, c.deleted), c.want) << c.text;
}

TEST(DuplicateTask, SupplierListKeepsOneBuiltInEntry) {
  auto list = ai_review::normalize_model_suppliers(
      {{{"supplier_id", "quornit"}, {"enabled", true}, {"api_url", " "}, {"api_key", "k"}, {"model", "other"}},
       {{"supplier_id", "custom"}, {"enabled", true}, {"api_url", "http://127.0.0.1:1/v1"}, {"api_key", ""}},
       {{"supplier_id", "aliyun-bailian"}, {"enabled", true}, {"api_url", "https://b"}, {"api_key", "x"}}},
      "https://svc");
  // The entry given first comes out last. Its blank address is filled in from the service base and
  // its model is replaced, but the key it came with is kept.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["supplier_id"], "aliyun-bailian");
  EXPECT_EQ(list[1]["supplier_id"], "custom");
  EXPECT_EQ(list[2]["api_url"], "https://svc/api/zebone-llm/v1");
  EXPECT_EQ(list[2]["model"], "qwen3.8-omni-flash");
  EXPECT_EQ(list[2]["api_key"], "k");
  // A built-in entry that is switched off is not put back, so the list can end up empty.
  auto off = ai_review::normalize_model_suppliers({{{"supplier_id", "quornit"}, {"enabled", false}}}, "https://svc");
  EXPECT_TRUE(off.empty());
}

}  // namespace
}  // namespace brelvo::ai_identify_duplicates
