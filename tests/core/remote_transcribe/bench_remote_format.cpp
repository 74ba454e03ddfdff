// The post-processing of a remote transcription answer at the reply's cap:
// one segment whose text fills the 65,536 bytes a text may have, with one
// word per character, in Chinese ('长' repeated, a text of one unpunctuated
// run, mixed Chinese with Latin words and digits, numerals everywhere) and in
// Japanese; and replies of thousands of distinct short lines dense with
// numerals, in Chinese, Japanese and English, each line read by the number
// grammars on its own. The time of each is printed beside the bound it
// should stay well under; nothing is asserted about it.
//   cmake --build build --target remote_format_bench && build/tests/core/remote_transcribe/remote_format_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/remote_transcribe/result.hpp"
#include "core/text/numbers/number_normalisation.hpp"

namespace {

using brelvo::remote_transcribe::kMaxResultTextBytes;
using brelvo::transcript::Segment;
using brelvo::transcript::WordTimestamp;

// Pieces repeated until the next one would pass `cap` bytes.
std::vector<std::string> pieces_to_cap(const std::vector<std::string>& cycle, std::size_t cap) {
  std::vector<std::string> out;
  std::size_t bytes = 0;
  for (std::size_t i = 0;; ++i) {
    const std::string& p = cycle[i % cycle.size()];
    if (bytes + p.size() > cap) break;
    bytes += p.size();
    out.push_back(p);
  }
  return out;
}

Segment capped_segment(const std::vector<std::string>& cycle, bool with_words, std::size_t cap) {
  Segment s;
  const std::vector<std::string> pieces = pieces_to_cap(cycle, cap);
  const double step = 0.01;
  if (with_words) s.words.emplace();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    s.text += pieces[i];
    if (with_words) s.words->push_back(WordTimestamp{pieces[i], step * i, step * (i + 1), 0.9f});
  }
  s.start = 0;
  s.end = step * pieces.size();
  return s;
}

const std::vector<std::string>& cycle_of(int kind) {
  static const std::vector<std::string> kinds[] = {
      {"长"},
      {"我", "们", "今", "天", "讨", "论", "剪", "辑", "流", "程"},
      {"我们", "用", "Brelvo", "剪辑", "the", "interview", "3", "GB", "百分之", "五", "一", "米"},
      {"今", "日", "は", "い", "い", "天", "気", "で", "す", "ね"},
      {"一", "长", "二", "长", "三", "百", "长"},
  };
  return kinds[kind];
}

// The segment post-processed once per iteration, with the application's own
// number grammars as a run uses them.
void post_process_each_iteration(benchmark::State& state, const Segment& seg,
                                 const brelvo::remote_transcribe::RemoteTranscriptionOptions& options) {
  const auto grammars = [](std::vector<Segment> segments, std::string_view language) {
    brelvo::numbers::FstDirCell cell;
    return brelvo::numbers::normalize_numbers(std::move(segments), language, cell,
                                              {std::filesystem::path(BRELVO_NUMBER_GRAMMARS_DIR), std::nullopt});
  };
  for (auto _ : state) {
    auto out = brelvo::remote_transcribe::post_process({seg}, options, std::nullopt, grammars);
    if (!out.ok()) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(seg.text.size());
}

void BM_PostProcessAtTheCap(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool with_words = state.range(1) != 0;
  brelvo::remote_transcribe::RemoteTranscriptionOptions options;
  options.language = kind == 3 ? "ja" : "zh";
  options.max_line_length = 20;
  post_process_each_iteration(state, capped_segment(cycle_of(kind), with_words, kMaxResultTextBytes / state.range(2)),
                              options);
}
// kind: 0 '长' repeated, 1 unpunctuated Chinese, 2 mixed, 3 Japanese, 4
// numerals everywhere (every character near a number); words
// off / on; the text a quarter, half or all of the cap (the time should grow
// in step with the length).
BENCHMARK(BM_PostProcessAtTheCap)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}, {4, 2, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A numeral-dense text of about `cap` bytes whose every stretch of a line's
// length differs from the others: numerals, units and a few plain words
// drawn from a fixed seed.
Segment distinct_numeral_lines(int language, std::size_t cap) {
  static const std::vector<std::string> zh = {"一", "二", "两", "三", "四", "五", "六", "七", "八", "九", "十", "百",
                                              "千", "万", "亿", "零", "点", "百分之", "分之", "第", "年", "月", "日",
                                              "号", "分", "秒", "半", "我们", "长", "个", "米", "3", "1,000", "的"};
  static const std::vector<std::string> ja = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十", "百",
                                              "千", "万", "億", "〇", "点", "第", "年", "月", "日", "時", "分",
                                              "秒", "半", "今日", "は", "円", "人", "5", "です"};
  static const std::vector<std::string> en = {"one", "two", "three", "twenty", "hundred", "thousand", "million",
                                              "point", "five", "nine", "percent", "and", "the", "first", "3",
                                              "1.5", "seventy", "minus", "eleven", "dollars"};
  const std::vector<std::string>& pieces = language == 0 ? zh : language == 1 ? ja : en;
  std::mt19937 pick(20261219);
  Segment s;
  s.words.emplace();
  const double step = 0.01;
  for (std::size_t i = 0;; ++i) {
    std::string piece = pieces[pick() % pieces.size()];
    if (language == 2) piece += ' ';
    if (s.text.size() + piece.size() > cap) break;
    s.words->push_back(WordTimestamp{piece, step * i, step * (i + 1), 0.9f});
    s.text += piece;
  }
  s.start = 0;
  s.end = step * s.words->size();
  return s;
}

void BM_DistinctNumeralLinesAtTheCap(benchmark::State& state) {
  const int language = static_cast<int>(state.range(0));
  brelvo::remote_transcribe::RemoteTranscriptionOptions options;
  options.language = language == 0 ? "zh" : language == 1 ? "ja" : "en";
  options.max_line_length = 20;
  post_process_each_iteration(state, distinct_numeral_lines(language, kMaxResultTextBytes / state.range(1)), options);
  state.counters["bound_ms"] = 1000;
}
// language: 0 Chinese, 1 Japanese, 2 English; the text a quarter, half or
// all of the cap.
BENCHMARK(BM_DistinctNumeralLinesAtTheCap)
    ->ArgsProduct({{0, 1, 2}, {4, 2, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
