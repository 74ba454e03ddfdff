// Number normalisation of finished transcripts: spoken numbers in segment
// texts and words rewritten in digits, word timings kept consistent.
//
// Chinese and Japanese go through the WeText inverse-normalisation grammars
// (wetext_normalizer.hpp); English through the rules of english_numbers.hpp.
// Chinese texts keep a few expressions out of the grammars (十分重要 and the
// like, approximate numbers built on 几, numbers already in ASCII digits with
// a unit straight after them, such as 5斤, 5千 or 1,000). Word runs that spell one number
// become one word spanning them, and decimals split across words (3 . 5,
// 1. 2, 1 .5) are joined.
//
// The grammar directory ("fsts": zh, en and ja, each with itn/tagger.fst and
// itn/verbalizer.fst) is found once per process: set at start-up by
// `init_wetext_fst_resources`, or by the first successful search, which
// tries WETEXT_FSTS_DIR and then the places beside the executable. Each call
// builds its own normaliser, so calls may run on several threads at once.
// Diagnostic lines beginning "[WeText]" go to standard error.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/text/numbers/wetext_normalizer.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::numbers {

// The language text trimmed and ASCII-lower-cased: zh, zh-cn, zh-tw, 中文,
// 国语, chinese, 普通话; en, en-us, en-gb, 英文, 英语, english; ja, jp, ja-jp,
// 日文, 日语, japanese. Anything else (auto, the empty text) is none.
std::optional<wetext::Language> classify_language(std::string_view language);

// Nothing, or "缺少 WeText FST 文件: {path}" for the first of the six grammar
// files (zh, en, ja; tagger before verbalizer) that is not a regular file.
Status validate_wetext_fst_dir(const std::filesystem::path& dir);

// The process-wide grammar directory: empty at first, then set once; the
// first directory stored stays.
class FstDirCell {
 public:
  std::optional<std::filesystem::path> get() const;
  // Stores `dir` unless a directory is already stored; returns the stored one.
  std::filesystem::path set_once(const std::filesystem::path& dir);

 private:
  std::once_flag once_;
  std::atomic<bool> set_{false};
  std::filesystem::path dir_;
};
FstDirCell& process_fst_dir();

// What the search looks at: the value of WETEXT_FSTS_DIR and the folder of
// the running executable.
struct FstSearchPlaces {
  std::optional<std::filesystem::path> env_dir;
  std::optional<std::filesystem::path> exe_dir;
};
FstSearchPlaces current_fst_search_places();
// In order: the variable's folder; <exe>/resources/fsts; <exe>/fsts;
// <exe>/../Resources/fsts; <exe>/../Resources/resources/fsts.
std::vector<std::filesystem::path> fst_dir_candidates(const FstSearchPlaces& places);
// The stored directory, else the first complete candidate (then stored), else
// "找不到完整的 WeText FST 资源目录 resources/fsts".
Result<std::filesystem::path> find_fst_dir(FstDirCell& cell, const FstSearchPlaces& places);

// Start-up: the bundled resource "fsts" (in `resource_dir`, default the
// executable's folder, or its "resources" folder) checked and stored in the
// process cell. Errors: "找不到 WeText FST 资源目录 resources/fsts" and those of
// `validate_wetext_fst_dir`; the caller logs them and carries on.
Status init_wetext_fst_resources(std::optional<std::filesystem::path> resource_dir = std::nullopt);
Status init_wetext_fst_resources(FstDirCell& cell, std::optional<std::filesystem::path> resource_dir);

// The transcript's segments with their numbers rewritten, or the first error
// of the normaliser ("WeText 数字标准化失败: {}") or of the search. An
// unsupported language returns the segments unchanged.
Result<std::vector<transcript::Segment>> normalize_numbers(std::vector<transcript::Segment> segments,
                                                                    std::string_view language);
Result<std::vector<transcript::Segment>> normalize_numbers(std::vector<transcript::Segment> segments,
                                                                    std::string_view language, FstDirCell& cell,
                                                                    const FstSearchPlaces& places);

// How many bytes of text the grammars may still read (for one segment), of
// its text and again of its words. They read only the stretches around
// numbers, each with a few characters of context, so a segment of any
// length costs a bounded time.
inline constexpr std::size_t kGrammarBytesPerSegment = 1024;
struct GrammarBudget {
  std::size_t bytes_left = 0;
};
// Empty and all-white-space texts come back unchanged; otherwise the
// normaliser's written form of the stretches around numbers (each number
// with a few characters on either side), as long as the budget lasts; the
// rest of the text as it was.
Result<std::string> normalize_text_with_wetext(wetext::Normalizer& normalizer, std::string_view text);
Result<std::string> normalize_text_with_wetext(wetext::Normalizer& normalizer, std::string_view text,
                                               GrammarBudget& budget);
// The same on the text without its outer white space, which is put back.
Result<std::string> normalize_keeping_outer_whitespace(wetext::Normalizer& normalizer, std::string_view text);
Result<std::string> normalize_keeping_outer_whitespace(wetext::Normalizer& normalizer, std::string_view text,
                                                       GrammarBudget& budget);
// Joins decimals that recognition split across words: "3" "." "5", "1." "2",
// "1" ".5" each become one word.
std::vector<transcript::WordTimestamp> merge_split_decimal_words(const std::vector<transcript::WordTimestamp>& words);

}  // namespace brelvo::numbers
