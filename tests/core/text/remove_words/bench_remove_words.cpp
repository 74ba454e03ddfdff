// Smart removal's text stages (candidate analysis, vector stage, retake
// settling) on a generated two-hour Chinese transcript of about 40k tokens
// and on adversarial repeats. Beside each time stands a floor: the scan
// tries 128 unit lengths and up to 121 retake starts at every token, so
// tokens x 249 token comparisons at the measured comparison rate of this
// machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/text/remove_words/remove_words.hpp"

namespace {

using namespace brelvo::remove_words;

const char* const kWords[] = {"我们", "今天", "要",   "讲",   "一下", "这个", "问题", "其实", "就是", "说",   "大家",
                              "可以", "看到", "产品", "的",   "设计", "非常", "重要", "然后", "我",   "觉得", "了",
                              "用户", "体验", "需要", "考虑", "很多", "方面", "比如", "价格", "质量", "服务"};

// About 2000 segments of 20 ideographs (7200 s), with stutters, fillers and
// restarted sentences mixed in as speech has them.
std::vector<RemoveWordsSegment> two_hour_transcript() {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> roll(0, 19);
  std::vector<RemoveWordsSegment> out;
  std::int32_t t = 500;
  for (int k = 0; k < 2000; ++k) {
    std::string text;
    std::string previous_clause;
    while (text.size() < 60) {
      std::string clause;
      for (int w = 0; w < 5; ++w) clause += kWords[word(rng)];
      const int r = roll(rng);
      if (r == 0) clause = "嗯，" + clause;
      if (r == 1) clause = std::string(kWords[0]) + kWords[0] + clause;  // stutter
      if (r == 2 && !previous_clause.empty()) clause = previous_clause;  // retake
      text += clause + (roll(rng) < 15 ? "，" : "。");
      previous_clause = clause;
    }
    out.push_back({k + 1, t, t + 3000, text, std::nullopt});
    t += 3600;
  }
  return out;
}

// Every token a take boundary opening with the same ideograph, and takes
// that differ only at their ends: each start runs the aligner many times.
std::vector<RemoveWordsSegment> adversarial_retakes() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 2);
  const char* const tail[] = {"甲", "乙", "丙"};
  std::vector<RemoveWordsSegment> out;
  for (int k = 0; k < 400; ++k) {
    std::string text;
    for (int c = 0; c < 12; ++c) {
      text += "我们的产品设计";
      for (int w = 0; w < 3; ++w) text += tail[pick(rng)];
      text += "，";
    }
    out.push_back({k + 1, k * 4000, k * 4000 + 3500, text, std::nullopt});
  }
  return out;
}

// Two tokens in random order: every position has near-repeats of every
// unit length.
std::vector<RemoveWordsSegment> adversarial_repeats() {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> coin(0, 1);
  std::vector<RemoveWordsSegment> out;
  for (int k = 0; k < 400; ++k) {
    std::string text;
    for (int c = 0; c < 100; ++c) text += coin(rng) ? "甲" : "乙";
    out.push_back({k + 1, k * 4000, k * 4000 + 3500, text, std::nullopt});
  }
  return out;
}

std::size_t token_count(const std::vector<RemoveWordsSegment>& segments) {
  std::size_t n = 0;
  for (const auto& s : segments) n += tokenize(s.text).size();
  return n;
}

// Token comparisons per second: equal-prefix scans over interned ids, the
// inner step of the repetition and retake tests.
double comparison_rate() {
  std::vector<std::uint32_t> a(1 << 20), b(1 << 20);
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = b[k] = static_cast<std::uint32_t>(k % 7);
  const auto start = std::chrono::steady_clock::now();
  std::size_t compared = 0;
  for (int round = 0; round < 50; ++round) {
    b[b.size() - 1 - static_cast<std::size_t>(round)] ^= 1;
    compared += static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin()) + 1;
    benchmark::DoNotOptimize(compared);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(compared) / seconds;
}

void run(benchmark::State& state, const std::vector<RemoveWordsSegment>& segments) {
  const RemoveWordsSettings settings = default_remove_words_settings();
  const std::vector<std::optional<std::int32_t>> speakers(segments.size());
  std::vector<SegmentEmbedding> embeddings;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (const auto& s : segments) {
    std::vector<float> v(384);
    for (float& x : v) x = normal(rng);
    embeddings.push_back({s.id, std::move(v)});
  }
  std::size_t ranges = 0;
  for (auto _ : state) {
    RemoveWordsAnalysis a = analyze_transcript_segments(segments, settings);
    add_vector_assisted_duplicates(a.text_ranges, segments, speakers, embeddings, settings);
    finalize_retakes(a.text_ranges, segments, speakers, settings);
    ranges = a.text_ranges.size();
    benchmark::DoNotOptimize(a);
  }
  const double tokens = static_cast<double>(token_count(segments));
  static const double rate = comparison_rate();
  state.counters["tokens"] = tokens;
  state.counters["ranges"] = static_cast<double>(ranges);
  state.counters["floor_ms"] = tokens * 249.0 / rate * 1000.0;
  state.counters["compare_rate_G/s"] = rate / 1e9;
}

void BM_TwoHourChinese(benchmark::State& state) {
  static const auto segments = two_hour_transcript();
  run(state, segments);
}
void BM_AdversarialRetakes(benchmark::State& state) {
  static const auto segments = adversarial_retakes();
  run(state, segments);
}
void BM_AdversarialRepeats(benchmark::State& state) {
  static const auto segments = adversarial_repeats();
  run(state, segments);
}

BENCHMARK(BM_TwoHourChinese)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdversarialRetakes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdversarialRepeats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
