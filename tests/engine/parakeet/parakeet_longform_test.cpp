// Parakeet's long-form orchestration (routes, the window plan, the pipeline
// against the sequential run, streamed chunks, the gap fill) and the session
// route under both of the family's backend names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "families/parakeet/parakeet_impl.h"
#include "families/parakeet/parakeet_segment_windows.h"
#include "orvikasr.h"
#include "parakeet_model.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using parakeet_test::Ctx;
using parakeet_test::Options;

// One row of the route table: an input length with the options and environment given to
// parakeet_choose_route, then the route and window expected back. The window is checked on every
// row, including those that take a single pass.
struct RouteCase {
  const char* name;
  double seconds;
  // In the table a bounded 20 s input is streamed with 12 s windows, while an unbounded one still
  // fits a single pass at 200 s.
  bool bounded;
  // Tells an explicit chunk length of 0 from one left at 0: with the flag set, 40 s already goes
  // long form in 30 s windows.
  bool chunk_set;
  bool chunk_output;
  int32_t chunk_seconds;
  std::vector<std::pair<const char*, const char*>> env;
  int32_t route;
  int32_t window_s;
};

TEST(ParakeetLongForm, RouteTable) {
  TempDir dir;
  Ctx ctx(parakeet_test::open(parakeet_test::model(Options{}), dir / "m.gguf"));
  ASSERT_TRUE(ctx);
  using namespace orvikasr;
  // A budget far above any estimate for these lengths, so rows that use it are decided by duration
  // and options and not by memory.
  const std::pair<const char*, const char*> big{"ORVIKASR_PARAKEET_VRAM_BUDGET_MB", "1000000"};
  const std::vector<RouteCase> cases = {
      {"200 s single pass", 200, false, false, false, 0, {big}, route_single_pass, 90},
      {"400 s long form", 400, false, false, false, 0, {big}, route_longform, 90},
      {"explicit chunk 0 caps the threshold", 40, false, true, false, 0, {big}, route_longform, 30},
      {"bounded 10 s", 10, true, false, false, 0, {big}, route_single_pass, 12},
      {"bounded 20 s streamed", 20, true, false, false, 0, {big}, route_streamed, 12},
      {"threshold 0 streams",
       5,
       false,
       false,
       false,
       0,
       {{"ORVIKASR_PARAKEET_STREAM_THRESHOLD", "0"}},
       route_streamed,
       90},
      {"small budget streams",
       240,
       false,
       false,
       false,
       0,
       {{"ORVIKASR_PARAKEET_VRAM_BUDGET_MB", "100"}},
       route_streamed,
       90},
      {"policy off",
       240,
       false,
       false,
       false,
       0,
       {{"ORVIKASR_PARAKEET_VRAM_BUDGET_MB", "100"}, {"ORVIKASR_PARAKEET_MEM_POLICY", "off"}},
       route_single_pass,
       90},
      {"chunk output", 60, false, true, true, 10, {big}, route_chunk_segmented, 90},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Held by pointer in a vector so that the overrides last until the end of this iteration, past
    // the route choice, and are gone before the next row sets its own.
    for (auto [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    parakeet_orchestrate_opts o;
    o.chunk_set = c.chunk_set;
    o.chunk_output = c.chunk_output;
    o.chunk_seconds = c.chunk_seconds;
    testing::internal::CaptureStderr();
    const route_plan p = parakeet_choose_route(ctx.ctx, static_cast<int32_t>(c.seconds * 16000), c.bounded, o);
    // The capture ends before the checks. gtest allows one stderr capturer at a time, so each pass
    // has to close its own before the next opens another.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.route, c.route);
    EXPECT_EQ(p.window_s, c.window_s);
    // The logged estimate is checked on this row alone. 240 s over T=3000 encoder frames is 80 ms
    // a frame, and 1099 MiB against 100 MiB is what turns the single pass into streaming.
    if (std::string(c.name) == "small budget streams") {
      EXPECT_NE(err.find("single-pass est 1099 MiB > budget 100 MiB (T=3000, H=4)"), std::string::npos) << err;
    }
  }
}

TEST(ParakeetLongForm, WindowPlanCutsAtQuietPoints) {
  const int32_t n = 200 * 16000;
  std::vector<float> pcm = parakeet_test::noise(static_cast<size_t>(n));
  // 1600 zero samples are 100 ms of silence in otherwise steady noise, so the quietest place to
  // cut lies between 87.0 s and 87.1 s.
  for (int i = 87 * 16000; i < 87 * 16000 + 1600; ++i) pcm[static_cast<size_t>(i)] = 0.0f;  // a pause before 90 s
  const auto plan = orvikasr::parakeet_longform_plan(pcm.data(), n, 0, 90);
  ASSERT_EQ(plan.size(), 3u);
  // The tolerance is half the pause: a cut anywhere inside the silence passes, and one in the
  // noise around it fails.
  EXPECT_NEAR(plan[0].cut, 87 * 16000 + 800, 800);
  // Each later window is measured from the previous cut, not from a multiple of 90 s. With the
  // first cut near 87 s, the second falls between about 172 s and 177 s, and the rest fits the
  // third window.
  EXPECT_GE(plan[1].cut, plan[0].cut + 85 * 16000);
  EXPECT_LE(plan[1].cut, plan[0].cut + 90 * 16000);
  EXPECT_EQ(plan[2].cut, n);
  EXPECT_EQ(plan[0].enc_start, 0);
  // The encoder sees 32000 samples, or 2 s, beyond the cut on either side. The first window has
  // nothing before it and starts at 0.
  EXPECT_EQ(plan[1].enc_start, plan[0].cut - 32000);
  EXPECT_EQ(plan[0].enc_end, plan[0].cut + 32000);
  EXPECT_EQ(plan[0].keep_from_cs, INT64_MIN);
  // Neighbours share one bound, so no time between them is left out of both. The outermost bounds
  // are open, which keeps words at the very start or end of the audio.
  EXPECT_EQ(plan[0].keep_to_cs, plan[1].keep_from_cs);
  EXPECT_EQ(plan[2].keep_to_cs, INT64_MAX);
}

TEST(ParakeetLongForm, SegmentWindowStarts) {
  // 1020 is at least 1000 past 0 and 2100 is 1080 past 1020, so indices 3 and 4 open new windows,
  // while 400 and 950 stay in the first. A width of 0, tested below, puts everything in one
  // window.
  EXPECT_EQ(orvikasr::segment_window_starts({0, 400, 950, 1020, 2100}, 1000), (std::vector<size_t>{0, 3, 4}));
  EXPECT_TRUE(orvikasr::segment_window_starts({}, 1000).empty());
  EXPECT_EQ(orvikasr::segment_window_starts({0, 5000}, 0), (std::vector<size_t>{0}));
  EXPECT_EQ(orvikasr::segment_window_starts({7}, 10), (std::vector<size_t>{0}));
}

// Flattens segments into strings so two runs can be compared with one EXPECT_EQ and a mismatch
// prints readably. A segment "the cat." from 0 to 32 with words at 0 and 16 becomes "the
// cat.@0-32|the0|cat.16".
std::vector<std::string> texts(const std::vector<orvikasr::parakeet_segment>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) {
    std::string line = s.text + "@" + std::to_string(s.t0) + "-" + std::to_string(s.t1);
    for (const auto& w : s.words) line += "|" + w.text + std::to_string(w.t0);
    out.push_back(line);
  }
  return out;
}

TEST(ParakeetLongForm, PipelinedEqualsSequentialOn400Seconds) {
  TempDir dir;
  Options o;
  o.n_layers = 1;
  o.n_fft = 64;  // a short analysis frame keeps the front end of 400 s cheap
  o.win_length = 64;
  Ctx ctx(parakeet_test::open(parakeet_test::model(o), dir / "m.gguf"));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = parakeet_test::noise(400 * 16000);
  // With gap fill off, the comparison covers what the windows themselves yield, without text from
  // a second pass.
  ScopedEnv fill("ORVIKASR_GAP_FILL", "0");
  ScopedEnv budget("ORVIKASR_PARAKEET_VRAM_BUDGET_MB", "1000000");
  orvikasr::parakeet_orchestrate_opts opts;
  opts.quiet = true;
  std::vector<int32_t> progress;
  opts.progress = [&](int32_t done, int32_t) { progress.push_back(done); };
  std::vector<std::string> seq, pipe;
  {
    ScopedEnv p("ORVIKASR_PARAKEET_PIPELINE", "0");
    seq = texts(
        orvikasr::parakeet_transcribe_segments(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 0, false, opts));
  }
  // Must be checked before the pipelined run, which appends to the same vector. The count doesn't
  // depend on where the noise is cut: four windows of 85 to 90 s end between 340 s and 360 s,
  // leaving a fifth of 40 to 60 s.
  ASSERT_EQ(progress.size(), 5u);  // five windows of at most 90 s
  EXPECT_EQ(progress.back(), 400 * 16000);
  {
    ScopedEnv p("ORVIKASR_PARAKEET_PIPELINE", "1");
    EXPECT_TRUE(orvikasr::parakeet_pipeline_enabled(ctx.ctx, 5));
    pipe = texts(
        orvikasr::parakeet_transcribe_segments(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 0, false, opts));
    // Set only after the pipelined transcription, so that run isn't affected. It shows that this
    // setting wins even while the pipeline variable is still 1.
    ScopedEnv g("ORVIKASR_PARAKEET_GGML_DECODE", "1");
    EXPECT_FALSE(orvikasr::parakeet_pipeline_enabled(ctx.ctx, 5));  // decoder on the backend: sequential
  }
  // Two empty results would also compare equal, so the sequential run has to have produced
  // something.
  EXPECT_FALSE(seq.empty());
  EXPECT_EQ(seq, pipe);
}

TEST(ParakeetLongForm, ChunkSegmentedOutputFollowsTheWindowStarts) {
  TempDir dir;
  Ctx ctx(parakeet_test::open(parakeet_test::model(Options{}), dir / "m.gguf"));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = parakeet_test::noise(8 * 16000);
  orvikasr::parakeet_orchestrate_opts opts;
  opts.chunk_output = true;
  opts.chunk_set = true;
  opts.chunk_seconds = 2;
  opts.quiet = true;
  std::vector<int32_t> done;
  opts.progress = [&](int32_t d, int32_t) { done.push_back(d); };
  ScopedEnv fill("ORVIKASR_GAP_FILL", "0");
  const auto segs =
      orvikasr::parakeet_transcribe_segments(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 0, false, opts);
  ASSERT_GE(segs.size(), 2u);
  for (size_t k = 0; k < segs.size(); ++k) {
    // An assertion rather than an expectation, because front() on an empty vector below would be
    // undefined.
    ASSERT_FALSE(segs[k].words.empty());
    EXPECT_EQ(segs[k].t0, segs[k].words.front().t0);
    // Times are in centiseconds, so 200 is the 2 s chunk. A window runs from its segment's first
    // word: if that starts at 30, words up to 229 belong to it and the next segment starts at 230
    // or later.
    for (const auto& w : segs[k].words) EXPECT_LT(w.t0, segs[k].t0 + 200);
    if (k > 0) {
      EXPECT_GE(segs[k].t0, segs[k - 1].t0 + 200);
    }
  }
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back(), static_cast<int32_t>(pcm.size()));
}

TEST(ParakeetLongForm, GapFillReTranscribesASilentModelInPieces) {
  TempDir dir;
  // An empty id list plants no words, so the whole 70 s counts as a gap to fill. Gap fill isn't
  // switched off here, unlike in the tests above.
  Ctx ctx(parakeet_test::open(parakeet_test::chain(Options{}, {}, 4), dir / "m.gguf"));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = parakeet_test::noise(70 * 16000);
  ScopedEnv probe("ORVIKASR_PARAKEET_ENC_PROBE", "1");
  ScopedEnv budget("ORVIKASR_PARAKEET_VRAM_BUDGET_MB", "1000000");
  orvikasr::parakeet_orchestrate_opts opts;
  testing::internal::CaptureStderr();
  const auto segs =
      orvikasr::parakeet_transcribe_segments(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 0, false, opts);
  const std::string err = testing::internal::GetCapturedStderr();
  // The pieces find no words either, and the caller still gets one empty segment rather than an
  // empty list.
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].text, "");
  EXPECT_TRUE(segs[0].words.empty());
  // One single pass and three pieces of at most 30 s (plus 0.2 s each side).
  size_t calls = 0;
  for (size_t at = err.find("[enc-probe]"); at != std::string::npos; at = err.find("[enc-probe]", at + 1)) {
    const int t_mel = std::atoi(err.c_str() + err.find("T_mel=", at) + 6);
    // The first call is the single pass over all 70 s and is exempt. A piece of 30 s plus 0.4 s of
    // margin is 3040 mel frames at 10 ms each.
    if (calls > 0) {
      EXPECT_LE(t_mel, 3040);
    }
    ++calls;
  }
  EXPECT_EQ(calls, 4u) << err;
}

TEST(ParakeetLongForm, StreamedChunksCoverTheInputOnce) {
  TempDir dir;
  Ctx ctx(parakeet_test::open(parakeet_test::model(Options{}), dir / "m.gguf"));
  ASSERT_TRUE(ctx);
  // 4.1 s in chunks of 2 s overlapping by 1 s: the last chunk (0.1 s) lies
  // inside the previous one and adds nothing.
  const std::vector<float> pcm = parakeet_test::noise(static_cast<size_t>(4.1 * 16000));
  ScopedEnv dbg("ORVIKASR_PARAKEET_DEBUG", "1");
  std::vector<int32_t> done;
  // A lambda without captures converts to the plain function pointer the C interface takes, so the
  // vector travels through the user pointer.
  auto cb = [](int32_t d, int32_t, void* u) { static_cast<std::vector<int32_t>*>(u)->push_back(d); };
  testing::internal::CaptureStderr();
  parakeet_result* r =
      parakeet_transcribe_streamed_progress(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 0, 2, 1, cb, &done);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr);
  parakeet_result_free(r);
  // 53 frames of 80 ms are 4.24 s, just over the 4.1 s input, so the overlaps aren't counted
  // twice. Mel frame 400 is 4.0 s, where the skipped last chunk would begin.
  EXPECT_NE(err.find("total 53 enc frames"), std::string::npos) << err;
  EXPECT_EQ(err.find("mel chunk @400"), std::string::npos);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back(), static_cast<int32_t>(pcm.size()));
}

TEST(ParakeetSession, BothNamesGiveTheScriptedWords) {
  TempDir dir;
  const auto path = dir / "chain.gguf";
  ASSERT_TRUE(parakeet_test::chain(Options{}, {0, 1, 2}, 2).write(path));
  const std::vector<float> pcm = parakeet_test::noise(3 * 16000);
  for (const char* name : {"parakeet", "reazonspeech"}) {
    SCOPED_TRACE(name);
    orvikasr_session* s = orvikasr_session_open_explicit(path.c_str(), name, 2);
    ASSERT_NE(s, nullptr);
    orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
    ASSERT_NE(r, nullptr);
    std::vector<std::string> words;
    std::vector<int64_t> t0;
    for (int32_t i = 0; i < orvikasr_session_result_n_segments(r); ++i) {
      for (int32_t j = 0; j < orvikasr_session_result_n_words(r, i); ++j) {
        words.emplace_back(orvikasr_session_result_word_text(r, i, j));
        t0.push_back(orvikasr_session_result_word_t0(r, i, j));
      }
    }
    EXPECT_EQ(words, (std::vector<std::string>{"the", "cat."}));
    // The second word starts one token later: 2 encoder frames of 80 ms are 16 centiseconds. The
    // third token joins that word, so three ids give two words.
    EXPECT_EQ(t0, (std::vector<int64_t>{0, 16}));
    orvikasr_session_result_free(r);
    orvikasr_session_close(s);
  }
}

}  // namespace
