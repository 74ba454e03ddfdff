// The post-processing of a remote transcription answer at the reply's cap:
// one segment whose text fills the 65,536 bytes a text may have, with one
// word per character, in Chinese ('长' repeated, a text of one unpunctuated
// run, mixed Chinese with Latin words and digits, numerals everywhere) and in
// Japanese. The
// time of each is printed; nothing is asserted about it.
//   cmake --build build --target remote_format_bench && build/tests/core/remote_transcribe/remote_format_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <filesystem>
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

void BM_PostProcessAtTheCap(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool with_words = state.range(1) != 0;
  brelvo::remote_transcribe::RemoteTranscriptionOptions options;
  options.language = kind == 3 ? "ja" : "zh";
  options.max_line_length = 20;
  const Segment seg = capped_segment(cycle_of(kind), with_words, kMaxResultTextBytes / state.range(2));
  // The application's own number grammars, as a run uses them.
  const auto grammars = [](std::vector<Segment> segments, std::string_view language) {
    namespace numbers = brelvo::change_number_by_wetext_rs;
    numbers::FstDirCell cell;
    return numbers::change_number_by_wetext_rs(std::move(segments), language, cell,
                                               {std::filesystem::path(BRELVO_NUMBER_GRAMMARS_DIR), std::nullopt});
  };
  for (auto _ : state) {
    auto out = brelvo::remote_transcribe::post_process({seg}, options, std::nullopt, grammars);
    if (!out.ok()) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(seg.text.size());
}
// kind: 0 '长' repeated, 1 unpunctuated Chinese, 2 mixed, 3 Japanese, 4
// numerals everywhere (every character near a number); words
// off / on; the text a quarter, half or all of the cap (the time should grow
// in step with the length).
BENCHMARK(BM_PostProcessAtTheCap)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}, {4, 2, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
