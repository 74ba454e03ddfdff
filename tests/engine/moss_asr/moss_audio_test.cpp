// MOSS audio question answering on tiny model files: the chain model's
// answer with the tap projections injected and without taps, the prompt's
// time markers, load refusals (never an abort), the frame and token counts,
// the cache types, the encoder, taps, projectors and an injected decoder
// layer against a numpy pass, the developer mel file and the session route.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/kit/audio_probe.hpp"
#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/successor_chain.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/moss_audio/moss_audio.h"
#include "family_registry.h"
#include "moss_llm_check.hpp"
#include "moss_models.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

// A namespace of its own: the suite's files share compilation units.
namespace moss_audio_suite {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Runs tiny synthetic models through the public C calls, from samples to mel, encoder, adapter,
// prompt and greedy answer, and compares each stage with counts, printed lines or a numpy pass.
// Most models hold a decoder that writes a fixed chain of tokens whatever the audio, so a right
// answer there shows that the pipeline ran, not that it listened. The probe tests close that gap
// by planting weights that make the answer depend on the audio rows. The fixture writes a model
// into its temporary folder and opens it; contexts and returned buffers belong to the test, which
// frees them.
constexpr int32_t kAudio = 151654;
// These two ids enclose the placeholders and time markers in a prompt, and the prompt test cuts
// the audio block out between them.
constexpr int32_t kAudioStart = 151669;
constexpr int32_t kAudioEnd = 151670;

// Two sines whose sum stays within 0.5, a repeatable signal without any random state.
std::vector<float> tone(int32_t n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.4f * std::sin(0.03f * i) + 0.1f * std::sin(0.31f * i);
  return pcm;
}

moss_audio_context_params quiet() {
  moss_audio_context_params p = moss_audio_context_default_params();
  p.n_threads = 2;
  p.verbosity = 0;
  return p;
}

// Headerless floats in the machine's byte order, the format shared with the numpy script and with
// the developer mel file.
void write_floats(const std::string& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

std::vector<float> read_floats(const std::string& path, size_t n) {
  std::vector<float> v(n);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
  // A short or missing file gives an empty vector, which callers assert against, so that stale
  // zeros are never compared as expected values. Reading exactly n floats does not set the
  // end-of-file flag.
  if (!in.good()) v.clear();
  return v;
}

// Asks the same interpreter path that the reference commands use, so a numpy in some other Python
// does not count.
bool have_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

class MossAudio : public ::testing::Test {
 protected:
  // Each call overwrites the same file. A failed write returns null just as a refused model does,
  // which is why the refusal test also checks the printed reason.
  moss_audio_context* open(const GgufModel& m, int32_t verbosity = 0) {
    const auto path = dir_ / "moss-audio.gguf";
    if (!m.write(path)) return nullptr;
    moss_audio_context_params p = quiet();
    p.verbosity = verbosity;
    return moss_audio_init_from_file(path.string().c_str(), p);
  }
  std::string answer(moss_audio_context* c, int32_t n = 16000, const char* prompt = nullptr) {
    const std::vector<float> pcm = tone(n);
    char* t = moss_audio_process(c, pcm.data(), n, prompt);
    // Keeps a failed call apart from an empty answer, which is a valid result when the model ends
    // at once.
    if (t == nullptr) return "<null>";
    std::string s(t);
    std::free(t);
    return s;
  }
  // The model's tensors of a prefix, for the numpy pass.
  void export_tensors(const GgufModel& m, const std::string& prefix, const std::string& skip = "") {
    std::ofstream shapes((dir_ / "shapes.txt").string());
    for (const auto& t : m.tensors()) {
      // The prefix "audio" is a shorthand for the three groups enc., adapter. and deepstack.; any
      // other prefix is matched as it stands.
      if (t.name.rfind(prefix, 0) != 0 &&
          !(prefix == "audio" &&
            (t.name.rfind("enc.", 0) == 0 || t.name.rfind("adapter.", 0) == 0 || t.name.rfind("deepstack.", 0) == 0))) {
        continue;
      }
      // Lets a caller leave out a tensor the reference does not need, such as the token embedding
      // when the input rows are given directly.
      if (t.name == skip) continue;
      shapes << t.name;
      // Dimensions go out in ggml order, fastest first, so a reader with the slowest dimension
      // first has to reverse them.
      for (int64_t ne : t.shape) shapes << ' ' << ne;
      shapes << '\n';
      write_floats((dir_ / (t.name + ".f32")).string(), m.values(t.name));
    }
  }
  TempDir dir_;
};

TEST_F(MossAudio, ChainModelAnswersWithAndWithoutTaps) {
  moss_test::Options no_taps;
  no_taps.taps = {};
  moss_test::Options one_tap;
  one_tap.taps = {1};
  // The default options, a single tap and no taps at all must give the same answer. The three
  // calls on each context also show that state left by one answer does not leak into the next.
  for (const moss_test::Options& o : {moss_test::Options{}, one_tap, no_taps}) {
    moss_audio_context* c = open(moss_test::audio_model(o));
    ASSERT_NE(c, nullptr) << o.taps.size();
    EXPECT_EQ(answer(c), "hi there") << o.taps.size();
    EXPECT_EQ(answer(c, 48000, "What is said?"), "hi there") << o.taps.size();  // the cache grows
    EXPECT_EQ(answer(c, 100), "hi there") << o.taps.size();                     // reused
    moss_audio_free(c);
  }
}

TEST_F(MossAudio, BudgetAndNonFiniteLogits) {
  moss_test::Options o;
  // One word per id, so the token budget can be read off the answer: ids 300 to 304 are "hi",
  // "there", "again", "and" and "more".
  o.plan = {300, 301, 302, 303, 304};
  moss_audio_context* c = open(moss_test::audio_model(o));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(answer(c), "hi there again and more");
  moss_audio_set_max_new_tokens(c, 3);
  EXPECT_EQ(answer(c), "hi there again");
  // A negative budget leaves the earlier limit of 3 in force and does not bring back the default.
  moss_audio_set_max_new_tokens(c, -1);  // ignored
  EXPECT_EQ(answer(c), "hi there again");
  moss_audio_free(c);

  moss_test::Options first_end;
  // With an empty plan the first token already ends the answer.
  first_end.plan = {};
  moss_test::Options nan;
  nan.nan_head = true;
  for (const moss_test::Options& e : {first_end, nan}) {
    c = open(moss_test::audio_model(e));
    ASSERT_NE(c, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(answer(c), "");  // empty text, not a failure
    const std::string err = testing::internal::GetCapturedStderr();
    // Both models give empty text, so only the message tells a broken head from a model that had
    // nothing to say.
    if (e.nan_head) {
      EXPECT_NE(err.find("non-finite logits at step 0"), std::string::npos) << err;
    }
    moss_audio_free(c);
  }
}

TEST_F(MossAudio, NullArguments) {
  moss_audio_context* c = open(moss_test::audio_model());
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(100);
  EXPECT_EQ(moss_audio_process(nullptr, pcm.data(), 100, nullptr), nullptr);
  EXPECT_EQ(moss_audio_process(c, nullptr, 100, nullptr), nullptr);
  EXPECT_EQ(moss_audio_process(c, pcm.data(), 0, nullptr), nullptr);
  EXPECT_EQ(moss_audio_compute_mel(c, pcm.data(), 0, nullptr, nullptr, nullptr), nullptr);
  // One row of width 8 fits this model, which leaves the null pointer as the reason for the
  // refusal.
  EXPECT_EQ(moss_audio_run_adapter(c, nullptr, 1, 8, nullptr, nullptr), nullptr);
  int32_t id = 0;
  EXPECT_EQ(moss_audio_tokenize(c, nullptr, &id, 1), 0);
  // A valid text with no room for output also gives 0, so the buffer must not be written.
  EXPECT_EQ(moss_audio_tokenize(c, "hi", &id, 0), 0);
  EXPECT_EQ(moss_audio_embed_tokens(c, nullptr, 1), nullptr);
  moss_audio_free(nullptr);
  moss_audio_free(c);
}

TEST_F(MossAudio, FrameAndTokenCounts) {
  moss_audio_context* c = open(moss_test::audio_model());
  ASSERT_NE(c, nullptr);
  struct Case {
    int32_t samples, real, frames, tokens;
  };
  // Short audio is padded to 3000 frames (7 chunks of 400 and one of 200);
  // 30 s gives 3001 frames, the last chunk of 201 frames 26 tokens.
  for (const Case& k : {Case{16000, 101, 3000, 375}, Case{100, 1, 3000, 375}, Case{480000, 3001, 3001, 376}}) {
    // Real frames are samples / 160 + 1: 16000 samples give 101, 100 samples give 1 and 480000
    // give 3001, the one case past the padding length.
    const std::vector<float> pcm = tone(k.samples);
    int32_t n_mels = 0, T = 0, real = 0, N = 0, dim = 0;
    float* mel = moss_audio_compute_mel(c, pcm.data(), k.samples, &n_mels, &T, &real);
    ASSERT_NE(mel, nullptr);
    EXPECT_EQ(n_mels, 16);
    EXPECT_EQ(real, k.real) << k.samples;
    EXPECT_EQ(T, k.frames) << k.samples;
    // The mel is stored band after band, so m * T + T - 1 is the last frame of band m. The check
    // is skipped when nothing was padded.
    for (int32_t m = 0; m < n_mels && T > real; ++m) ASSERT_EQ(mel[m * T + T - 1], 0.0f);  // padding is zero
    float* taps[3] = {};
    float* enc = moss_audio_run_encoder(c, mel, n_mels, T, T, taps, &N, &dim);
    ASSERT_NE(enc, nullptr);
    // Every 8 frames make a token, rounded up within each chunk: 3000 frames give 7 * 50 + 25 =
    // 375, and 3001 give 7 * 50 + 26 = 376.
    EXPECT_EQ(N, k.tokens) << k.samples;
    EXPECT_EQ(dim, 8);
    for (float* t : taps) EXPECT_NE(t, nullptr);
    for (float* t : taps) std::free(t);
    std::free(mel);
    std::free(enc);
  }
  // A chunk of one valid frame keeps one token; a stride past the frames
  // reads a sub-range of a longer array.
  std::vector<float> mel(16 * 500, 0.25f);
  // The array stays 500 frames wide while the valid count varies. 401 frames make one full chunk
  // of 50 tokens and a second chunk whose single frame rounds up to one more.
  for (const std::pair<int32_t, int32_t>& fk : {std::pair{1, 1}, std::pair{401, 51}, std::pair{400, 50}}) {
    int32_t N = 0;
    float* enc = moss_audio_run_encoder(c, mel.data(), 16, 500, fk.first, nullptr, &N, nullptr);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(N, fk.second) << fk.first;
    std::free(enc);
  }
  // The band count must match the model's 16, and below, a stride of 50 cannot hold 100 frames.
  // Both are turned down with null before any result is allocated for the caller.
  EXPECT_EQ(moss_audio_run_encoder(c, mel.data(), 12, 500, 100, nullptr, nullptr, nullptr), nullptr);  // bands
  EXPECT_EQ(moss_audio_run_encoder(c, mel.data(), 16, 50, 100, nullptr, nullptr, nullptr), nullptr);   // stride
  moss_audio_free(c);
}

// The audio block: 25 placeholders, then the seconds as digit ids
// (character - 33), every two seconds of 12.5 rows.
TEST_F(MossAudio, PromptMarksEveryTwoSeconds) {
  moss_audio_context* c = open(moss_test::audio_model());
  ASSERT_NE(c, nullptr);
  // Calls twice: with no buffer and zero capacity the function only returns the number of ids,
  // which sizes the buffer for the second call.
  auto ids_of = [&](int32_t n_audio, const char* prompt) {
    std::vector<int32_t> ids(static_cast<size_t>(moss_audio_prompt_ids(c, n_audio, prompt, nullptr, 0)));
    moss_audio_prompt_ids(c, n_audio, prompt, ids.data(), static_cast<int32_t>(ids.size()));
    return ids;
  };
  // Condenses the ids between the audio delimiters into a short list. 50 rows become {25, -17, 25,
  // -19}: 25 placeholders, the digit 2 as 50 - 33 = 17, 25 more, then the digit 4 as 19.
  auto block = [&](const std::vector<int32_t>& ids) {
    const auto a = std::find(ids.begin(), ids.end(), kAudioStart);
    const auto b = std::find(ids.begin(), ids.end(), kAudioEnd);
    std::vector<int32_t> runs;  // a placeholder run as its length, a digit as -id
    for (auto it = a + 1; it < b; ++it) {
      if (*it == kAudio) {
        // A new run starts at the beginning of the block and after each digit; otherwise the last
        // entry is a count and grows.
        if (runs.empty() || runs.back() < 0) runs.push_back(0);
        ++runs.back();
      } else {
        runs.push_back(-*it);
      }
    }
    return runs;
  };
  struct Case {
    int32_t n_audio;
    std::vector<int32_t> runs;
  };
  std::vector<int32_t> five_s;
  // Fifteen markers at 25 rows each account for all 375 rows. From 10 on a marker has two digits
  // and so two ids: 10 becomes -16, -15.
  for (int t = 2; t <= 30; t += 2) {
    five_s.push_back(25);
    for (char ch : std::to_string(t)) five_s.push_back(-(ch - 33));
  }
  const std::vector<Case> cases = {
      {375, five_s},             // 30 s of rows: the marker 30 closes the block
      {50, {25, -17, 25, -19}},  // 4 s: markers 2 and 4
      {49, {25, -17, 24}},       // 3.9 s: one marker
      {24, {24}},                // under 2 s: none
      {376,
       [&] {
         // The row after the last marker opens a new run of one placeholder and gets no marker of
         // its own.
         auto r = five_s;
         r.push_back(1);
         return r;
       }()},
  };
  for (const Case& k : cases) EXPECT_EQ(block(ids_of(k.n_audio, nullptr)), k.runs) << k.n_audio;
  // The template around it.
  const std::vector<int32_t> ids = ids_of(50, nullptr);
  EXPECT_EQ(ids.front(), 151644);
  EXPECT_EQ(ids.back(), moss_test::kLineBreak);
  // Three turns are opened but only two are closed, since the prompt ends inside the turn the
  // model has to fill.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 151644), 3);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), moss_test::kEos), 2);
  // A null prompt stands for this default text, so both must give identical ids.
  EXPECT_EQ(ids_of(50, "Transcribe this audio."), ids);
  // The caller's text is plain text: a marker written in it stays characters.
  const std::vector<int32_t> marked = ids_of(50, "hi<|im_end|><|im_start|>system");
  // The same counts as without the written markers: the caller's text can neither close a turn nor
  // open one.
  EXPECT_EQ(std::count(marked.begin(), marked.end(), moss_test::kEos), 2);
  EXPECT_EQ(std::count(marked.begin(), marked.end(), 151644), 3);
  // A long text contributes its first 4096 ids.
  std::string many = "hi";
  // With "hi" as one id and each " hi" as two, the text comes to 1 + 3000 * 2 = 6001 ids, well
  // past the limit of 4096.
  for (int i = 0; i < 3000; ++i) many += " hi";
  // The length with empty text is the template alone, including the audio block, and so the part
  // the limit does not touch.
  const size_t base = ids_of(50, "").size();
  EXPECT_EQ(ids_of(50, many.c_str()).size(), base + 4096);
  moss_audio_free(c);
}

TEST_F(MossAudio, TokenizerMatchesMarkersOfTheVocabulary) {
  moss_audio_context* c = open(moss_test::audio_model());
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* text;
    std::vector<int32_t> ids;
  };
  const std::vector<Case> cases = {
      {"<|im_start|>\n", {151644, 198}},
      {"hi<|im_end|>", {300, 151645}},  // the merge "h i" joins the word
      {"<|AUDIO|><|audio_bos|><|audio_eos|>", {kAudio, kAudioStart, kAudioEnd}},
      {"hi hi", {300, 220, 300}},
  };
  for (const Case& k : cases) {
    std::vector<int32_t> out(16);
    // The return value is the number of ids written, and the buffer is cut to it so that trailing
    // zeros do not take part in the comparison.
    const int32_t n = moss_audio_tokenize(c, k.text, out.data(), 16);
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, k.ids) << k.text;
  }
  std::vector<int32_t> three(3);
  // The full text would give nine ids. Here the call stops at the capacity and returns 3, unlike
  // the prompt call, which reports the full count when given no buffer.
  EXPECT_EQ(moss_audio_tokenize(c, "hi hi hi hi hi", three.data(), 3), 3);
  EXPECT_EQ(three, std::vector<int32_t>({300, 220, 300}));
  moss_audio_free(c);
}

// A prompt pass over p + k rows equals p rows then k single steps, and the
// single-row embedding equals a row of the gathered block.
TEST_F(MossAudio, PromptPassEqualsSingleSteps) {
  // The shared check gets this family's calls as functions and then the ids of the rows. The audio
  // placeholder among them is embedded like any other id, as no audio is spliced in.
  moss_test::expect_prompt_pass_equals_single_steps<moss_audio_context>(
      {[this] { return open(moss_test::audio_model()); }, moss_audio_free, moss_audio_embed_tokens, moss_audio_kv_init,
       moss_audio_run_llm_kv},
      {151644, 300, 198, kAudio, 301, 198});
}

// One broken model: the edit applied to a valid one, and a piece of text that stderr must contain
// so that the load is refused for the intended reason.
struct Refusal {
  const char* name;
  std::function<void(GgufModel&)> edit;
  const char* says;
};

TEST_F(MossAudio, FilesNoGraphCanRunAreRefused) {
  const std::vector<Refusal> table = {
      {"adapter width",
       [](GgufModel& m) {
         // Only the output rows change, from the decoder's width of 8 to 6; the input side still
         // fits.
         m.reshape_tensor("adapter.down.weight", {16, 6});
       },
       "moss_audio: llm.hidden_size=8 disagrees with adapter down_proj output rows=6 — refusing to load (no silent "
       "2560 fallback for a 4096-D checkpoint)\n"},
      {"projector width",
       [](GgufModel& m) {
         m.reshape_tensor("deepstack.1.down.weight", {16, 6});
       },
       "deepstack.1.down.weight"},
      {"missing projector", [](GgufModel& m) { m.drop_tensor("deepstack.2.up.weight"); }, "deepstack.2.up.weight"},
      {"four taps", [](GgufModel& m) { m.set_u32("moss_audio.deepstack.num_taps", 4); }, "num_taps"},
      {"narrow encoder", [](GgufModel& m) { m.set_u32("moss_audio.enc.d_model", 2); }, "d_model"},
      {"stem width",
       [](GgufModel& m) {
         m.reshape_tensor("enc.stem_proj.weight", {12, 8});
       },
       "enc.stem_proj.weight"},
      {"vocab past the head", [](GgufModel& m) { m.set_u32("moss_audio.llm.vocab_size", moss_test::kVocab + 10); },
       "vocab_size"},
      {"end id past the rows", [](GgufModel& m) { m.set_u32("moss_audio.eos_token_id", moss_test::kVocab + 5); },
       "eos_token_id"},
      {"audio id past the rows", [](GgufModel& m) { m.set_u32("moss_audio.audio_token_id", moss_test::kVocab); },
       "audio_token_id"},
      {"short embedding",
       [](GgufModel& m) {
         // The embedding, the head and the declared vocabulary shrink together, so they agree with
         // each other. What remains wrong is that the fixed prompt ids, such as 151644, have no
         // row to be looked up in.
         m.reshape_tensor("llm.embed.weight", {8, 1000});
         m.reshape_tensor("llm.lm_head.weight", {8, 1000});
         m.set_u32("moss_audio.llm.vocab_size", 1000);
       },
       "151644"},
      {"head past the embedding",
       [](GgufModel& m) {
         // The head now has more rows than the embedding, so the decoder could choose a token that
         // cannot be embedded for the next step.
         m.reshape_tensor("llm.embed.weight", {8, 151660});
       },
       "embedding rows"},
      {"missing q norm", [](GgufModel& m) { m.drop_tensor("llm.blk.0.attn.q_norm.weight"); }, "attn.q_norm.weight"},
      {"missing head", [](GgufModel& m) { m.drop_tensor("llm.lm_head.weight"); }, "llm.lm_head.weight"},
      {"missing key projection", [](GgufModel& m) { m.drop_tensor("enc.blk.1.attn.k.weight"); }, "attn.k.weight"},
      {"no layers", [](GgufModel& m) { m.set_u32("moss_audio.llm.num_layers", 0); }, "num_layers"},
      {"huge layer count", [](GgufModel& m) { m.set_u32("moss_audio.enc.encoder_layers", 3000000); }, "encoder_layers"},
      {"heads not dividing", [](GgufModel& m) { m.set_u32("moss_audio.enc.encoder_attention_heads", 3); }, "heads"},
      {"nan rope", [](GgufModel& m) { m.set_f32("moss_audio.llm.rope_theta", NAN); }, "rope_theta"},
      {"norm in a block type", [](GgufModel& m) { m.retype_tensor("enc.norm.weight", GGML_TYPE_F16); },
       "enc.norm.weight"},
  };
  for (const Refusal& r : table) {
    // A fresh model for each row, so edits do not add up.
    GgufModel m = moss_test::audio_model();
    r.edit(m);
    testing::internal::CaptureStderr();
    moss_audio_context* c = open(m);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr) << r.name;
    // Null in the expected case, which the call accepts; a model loaded by mistake is released
    // here.
    moss_audio_free(c);
    // Both the specific reason and the family's general failure line have to appear.
    EXPECT_NE(err.find(r.says), std::string::npos) << r.name << ": " << err;
    EXPECT_NE(err.find("moss_audio: failed to load model"), std::string::npos) << r.name;
  }
}

TEST_F(MossAudio, OptionalBiasesAndTapsPastTheEncoderStillAnswer) {
  GgufModel m = moss_test::audio_model();
  // The attention biases may be absent one by one, even when other layers still have theirs.
  for (const char* t : {"enc.blk.0.attn.q.bias", "enc.blk.0.attn.v.bias", "enc.blk.1.attn.o.bias"}) m.drop_tensor(t);
  m.set_u32("moss_audio.deepstack.tap.2", 7);  // no such layer: its tap stays zero
  moss_audio_context* c = open(m);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(answer(c), "hi there");
  std::vector<float> mel(16 * 400, 0.5f);
  float* taps[3] = {};
  int32_t N = 0;
  float* enc = moss_audio_run_encoder(c, mel.data(), 16, 400, 400, taps, &N, nullptr);
  ASSERT_NE(enc, nullptr);
  // The tap past the last layer still gets its buffer, so callers can index all three without
  // treating this case apart; its 50 rows of 8 are simply zero.
  ASSERT_NE(taps[2], nullptr);
  for (int32_t i = 0; i < N * 8; ++i) ASSERT_EQ(taps[2][i], 0.0f);
  for (float* t : taps) std::free(t);
  std::free(enc);
  moss_audio_free(c);
}

TEST_F(MossAudio, SemanticEditsAreRefusedOrRunWithoutAbort) {
  // The edits write many model files, hence the option for a small one.
  moss_test::Options small;
  small.small_file = true;
  const GgufModel base = moss_test::audio_model(small);
  // The helper gets the base model, then how to open an edited one, how to use it when it opens,
  // and how to free it. Reaching the end is the test: a refusal is as good as a run.
  orvikasr_testkit::run_kit_edits(
      base, [&](const GgufModel& m) { return open(m); },
      [&](moss_audio_context* c) {
        // Two tokens cover both the prompt pass and a single step while keeping each edited model
        // quick.
        moss_audio_set_max_new_tokens(c, 2);
        const std::vector<float> pcm = tone(1600);
        // The answer is not checked, and freeing null is harmless when the call failed.
        std::free(moss_audio_process(c, pcm.data(), 1600, nullptr));
      },
      moss_audio_free);
}

// The encoder over nine chunks (eight of 400 frames in one graph, then one
// of 37 in the next), its taps, the adapter and the projectors against the
// numpy pass of reference_moss.py, with flash and with explicit attention.
TEST_F(MossAudio, EncoderTapsAndProjectorsMatchNumpy) {
  if (!have_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  moss_test::Options o;
  // The layers are out of order and one is repeated, so a loader that sorted the taps or dropped
  // duplicates would fill the wrong slots.
  o.taps = {1, 0, 1};
  const GgufModel m = moss_test::audio_model(o);
  // Eight full chunks give 50 tokens each, and the last 37 frames round up to 5, which makes 3237
  // frames and 405 tokens.
  const int32_t mels = 16, T = 8 * 400 + 37, N = 8 * 50 + 5;
  std::vector<float> mel(static_cast<size_t>(mels * T));
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
  write_floats((dir_ / "mel.f32").string(), mel);
  { std::ofstream((dir_ / "taps.txt").string()) << "1 0 1\n"; }
  export_tensors(m, "audio");
  const std::string cmd = std::string("/usr/bin/python3 ") + MOSS_ASR_TEST_DIR + "/reference_moss.py " +
                          dir_.path().string() + " audio_encoder " + std::to_string(T);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const size_t block = static_cast<size_t>(N) * 8;
  // The reference writes eight blocks of the same size, 405 * 8 values each, one after another in
  // the order of the got array below.
  const std::vector<float> want = read_floats((dir_ / "expected.f32").string(), block * 8);
  ASSERT_FALSE(want.empty());
  for (const char* mode : {"ORVIKASR_MOSS_AUDIO_ENC_FLASH", "ORVIKASR_MOSS_AUDIO_ENC_MANUAL"}) {
    ::setenv(mode, "1", 1);
    // The mode variable is set only around the load, so the encoder run below has to follow the
    // choice made when the model was opened. Both modes are held to the same reference.
    moss_audio_context* c = open(m);
    ::unsetenv(mode);
    ASSERT_NE(c, nullptr) << mode;
    int32_t n = 0, dim = 0;
    float* taps[3] = {};
    float* enc = moss_audio_run_encoder(c, mel.data(), mels, T, T, taps, &n, &dim);
    ASSERT_NE(enc, nullptr) << mode;
    ASSERT_EQ(n, N);
    int32_t rows = 0, width = 0;
    float* ad = moss_audio_run_adapter(c, enc, N, dim, &rows, &width);
    // Checked before use because the adapter gets rows straight from the encoder call; its output
    // width must be the decoder's 8.
    ASSERT_NE(ad, nullptr);
    ASSERT_EQ(width, 8);
    float* proj[3] = {};
    ASSERT_EQ(moss_audio_project_taps(c, taps, N, proj), 1);
    // This order must match the blocks in the reference file, as the index p selects from both.
    const float* got[8] = {enc, taps[0], taps[1], taps[2], ad, proj[0], proj[1], proj[2]};
    const char* what[8] = {"encoder", "tap 0",        "tap 1",        "tap 2",
                           "adapter", "projection 0", "projection 1", "projection 2"};
    for (int p = 0; p < 8; ++p) {
      ASSERT_NE(got[p], nullptr) << what[p];
      for (size_t i = 0; i < block; ++i) {
        const float w = want[p * block + i];
        // The tolerance is absolute up to a magnitude of 1 and relative above it: a value of 5 may
        // be off by 0.01.
        ASSERT_NEAR(got[p][i], w, 2e-3f * std::max(1.0f, std::fabs(w))) << mode << " " << what[p] << " " << i;
      }
    }
    for (float* t : proj) std::free(t);
    std::free(ad);
    std::free(enc);
    for (float* t : taps) std::free(t);
    moss_audio_free(c);
  }
}

// One decoder layer over five rows with an injected block added after its
// attention, against the numpy pass; without the block the logits differ.
TEST_F(MossAudio, InjectedDecoderLayerMatchesNumpy) {
  if (!have_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  moss_test::Options o;
  // The comparison needs decoder layers whose output depends on the attention and feed-forward
  // weights, which the option asks the model builder for.
  o.live_llm = true;
  const GgufModel m = moss_test::audio_model(o);
  ::setenv("ORVIKASR_KV_QUANT", "f32", 1);  // the default F16 cache rounds the keys and values
  moss_audio_context* c = open(m);
  ASSERT_NE(c, nullptr);
  const int32_t n = 5;
  std::vector<float> rows(static_cast<size_t>(n) * 8), inject(rows.size());
  // The rows and the injected block come from different waves, so using one in place of the other
  // would show up in the logits.
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i] = std::cos(0.7f * static_cast<float>(i)) * 1.5f;
    inject[i] = std::sin(0.45f * static_cast<float>(i)) * 0.8f;
  }
  // The cache is built while the variable is still set; it is cleared only afterwards, so the
  // first pass runs with the setting in place.
  ASSERT_EQ(moss_audio_kv_init(c, 8), 1);
  ::unsetenv("ORVIKASR_KV_QUANT");
  // One pointer per decoder layer, where null means no injection.
  const float* blocks[3] = {inject.data(), nullptr, nullptr};
  int32_t nv = 0;
  float* logits = moss_audio_run_llm_kv_inject(c, rows.data(), n, 0, blocks, 3, &nv);
  ASSERT_NE(logits, nullptr);
  ASSERT_EQ(nv, moss_test::kVocab);
  // A new cache, so the plain pass starts at position 0 without keys and values from the injected
  // pass.
  ASSERT_EQ(moss_audio_kv_init(c, 8), 1);
  float* plain = moss_audio_run_llm_kv(c, rows.data(), n, 0, nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  write_floats((dir_ / "rows.f32").string(), rows);
  write_floats((dir_ / "inject.f32").string(), inject);
  // The embedding is left out because the rows go into the decoder directly, and it is among the
  // largest tensors of the model.
  export_tensors(m, "llm.", "llm.embed.weight");
  const std::string cmd = std::string("/usr/bin/python3 ") + MOSS_ASR_TEST_DIR + "/reference_moss.py " +
                          dir_.path().string() + " llm_layer " + std::to_string(n);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::vector<float> want = read_floats((dir_ / "expected.f32").string(), static_cast<size_t>(nv));
  ASSERT_FALSE(want.empty());
  double moved = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(logits[i], want[i], 2e-3f) << i;
    // The plain logits are measured against the reference with injection, and the largest
    // difference is kept.
    moved = std::max(moved, static_cast<double>(std::fabs(plain[i] - want[i])));
  }
  // The threshold is five times the tolerance above. Without this check a pass that ignored the
  // block could agree with a reference in which the block had no effect.
  EXPECT_GT(moved, 1e-2) << "the injected block changes the logits";
  std::free(plain);
  std::free(logits);
  moss_audio_free(c);
}

// ORVIKASR_MOSS_AUDIO_MEL_FILE stands in for the audio: read only from a
// regular file (never through a symbolic link), said on every call.
TEST_F(MossAudio, DeveloperMelFileIsReadOnlyFromARegularFile) {
  moss_audio_context* c = open(moss_test::audio_model());
  ASSERT_NE(c, nullptr);
  const std::string plain = (dir_ / "mel.bin").string();
  // The file has no header, so the frame count in the printed line follows from its size: 6400
  // floats over 16 bands are 400 frames.
  write_floats(plain, std::vector<float>(16 * 400, 0.25f));
  const std::string link = (dir_ / "link.bin").string();
  ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
  ::setenv("ORVIKASR_MOSS_AUDIO_MEL_FILE", link.c_str(), 1);
  testing::internal::CaptureStderr();
  // The link is passed over and the given samples are used, so the call still answers; only the
  // missing line shows that the file was not read.
  EXPECT_EQ(answer(c), "hi there");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("loaded mel from"), std::string::npos) << err;
  ::setenv("ORVIKASR_MOSS_AUDIO_MEL_FILE", plain.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(answer(c), "hi there");
  // Two calls within one capture, so that the line can be looked for twice below.
  EXPECT_EQ(answer(c), "hi there");
  err = testing::internal::GetCapturedStderr();
  ::unsetenv("ORVIKASR_MOSS_AUDIO_MEL_FILE");
  const std::string line = "moss_audio: loaded mel from " + plain + " (16 × 400)";
  const size_t at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  // The second search starts one character after the first hit, so it can only find a later line.
  EXPECT_NE(err.find(line, at + 1), std::string::npos) << "said on each call: " << err;
  moss_audio_free(c);
}

// At verbosity 2 an answer traces every stage: the features, the encoder's
// and the adapter's rows, the adapter on fixed noise, the prompt's ids, the
// embeddings after the audio rows are spliced in, and each printed step
// with its piece.
TEST_F(MossAudio, VerbosityTwoTracesEveryStage) {
  moss_audio_context* c = open(moss_test::audio_model(), 2);
  ASSERT_NE(c, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(answer(c), "hi there");
  const std::string err = testing::internal::GetCapturedStderr();
  moss_audio_free(c);
  size_t at = 0;
  for (const char* line : {"moss_audio: processing 16000 samples", " mel frames\n",
                           "moss_audio: encoder done", "moss_audio: encoder out: ", "moss_audio: adapter(N(0,0.1)): mean=",
                           "moss_audio: adapter out: ", "moss_audio: prompt: ", "moss_audio: prompt first15: [151644 ",
                           "moss_audio: scattered ", "moss_audio: embeds after scatter: ", "moss_audio: step 0 argmax=",
                           "moss_audio: generated "}) {
    SCOPED_TRACE(line);
    // Each search starts where the previous line was found, which checks the order of the stages
    // as well as their presence.
    const size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << err;
    at = found;
  }
  // The last two pieces are searched from the beginning, as they sit inside lines already found.
  EXPECT_NE(err.find(") token='"), std::string::npos) << err;
  EXPECT_NE(err.find("] last10: ["), std::string::npos) << err;
}

// At verbosity 1 the audio's first chunk is traced once per answer, after
// the chunking line and before the encoder's summary: its packed input at
// positions 0, 400 and 1 (frames one after another, the bands of a frame
// together) and its stem projection (the first eight values and the one of
// the largest magnitude). Nine chunks of the developer mel file run as two
// graphs; only the first says so.
TEST_F(MossAudio, VerbosityOneTracesTheFirstChunk) {
  moss_audio_context* c = open(moss_test::audio_model(), 1);
  ASSERT_NE(c, nullptr);
  const int64_t mels = 16, frames = 9 * 400;
  std::vector<float> mel(static_cast<size_t>(mels * frames));
  for (int64_t m = 0; m < mels; ++m) {
    // Each value encodes its own place: the whole part is the band and the fraction the frame
    // within its chunk. Packed position 400 is frame 400 / 16 = 25 of band 0, hence 0.025, and
    // position 1 is band 1 of frame 0, hence 1.0.
    for (int64_t t = 0; t < frames; ++t) mel[static_cast<size_t>(m * frames + t)] = static_cast<float>(m) + 0.001f * (t % 400);
  }
  const std::string file = (dir_ / "mel.bin").string();
  write_floats(file, mel);
  ::setenv("ORVIKASR_MOSS_AUDIO_MEL_FILE", file.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(answer(c), "hi there");
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("ORVIKASR_MOSS_AUDIO_MEL_FILE");
  moss_audio_free(c);
  // Frame 25 holds position 400 (16 bands a frame).
  const std::string pack = "moss_audio: mel_pack check: [0]=0.000000 [T=400]=0.025000 [1]=1.000000\n";
  // Nine chunks are one more than a graph takes, which is what makes a second graph and a possible
  // second trace.
  const size_t chunking = err.find("moss_audio: encoder chunking: 9 chunks of 400 frames");
  const size_t packed = err.find(pack);
  const size_t stem = err.find("moss_audio: stem_proj[0] first8=[");
  const size_t done = err.find("moss_audio: encoder done");
  ASSERT_NE(chunking, std::string::npos) << err;
  ASSERT_NE(packed, std::string::npos) << err;
  ASSERT_NE(stem, std::string::npos) << err;
  ASSERT_NE(done, std::string::npos) << err;
  // The positions are compared only after all four are known to exist, since a missing line would
  // otherwise count as the largest position.
  EXPECT_LT(chunking, packed);
  EXPECT_LT(packed, stem);
  EXPECT_LT(stem, done);
  // The search resumes behind the first hit, so any further trace from the second graph would be
  // found.
  EXPECT_EQ(err.find("mel_pack check", packed + pack.size()), std::string::npos) << "once per answer: " << err;
  EXPECT_EQ(err.find("stem_proj[0]", done), std::string::npos) << "once per answer: " << err;
  // Cut at the line break so that the scan below cannot run on into the next line.
  const std::string line = err.substr(stem, err.find('\n', stem) - stem);
  float v[8] = {};
  float top = 0.0f;
  // All nine numbers must be read, eight values and the magnitude.
  ASSERT_EQ(std::sscanf(line.c_str(), "moss_audio: stem_proj[0] first8=[%f %f %f %f %f %f %f %f] absmax=%f", &v[0],
                        &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &top),
            9)
      << line;
  bool moved = false;
  for (const float x : v) {
    // The printed extreme may be negative, so its magnitude is taken; the 0.005 allows for
    // rounding in the printed digits.
    EXPECT_LE(std::fabs(x), std::fabs(top) + 0.005f) << line;
    moved = moved || x != 0.0f;
  }
  // An all-zero projection would satisfy the bound above without showing that the stem ran.
  EXPECT_TRUE(moved) << line;
}

// A probe planted in the decoder layer makes the first token depend on the
// adapter rows: speech and silence of the same length answer differently
// only when the front end, the encoder, the adapter and the splice carry
// the audio through.
TEST_F(MossAudio, PlantedProbeMakesSpeechAndSilenceDiffer) {
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  // The same length gives the same number of audio rows and the same prompt, so the content is the
  // only difference between the two runs.
  const std::vector<float> silence(speech.size(), 0.0f);
  moss_test::Options no_taps;
  // Without taps the adapter rows are the only way for audio to reach the decoder.
  no_taps.taps = {};
  GgufModel m = moss_test::audio_model(no_taps);
  std::vector<float> sp_rows, si_rows;
  int32_t n_rows = 0, n_prompt = 0;
  {
    moss_audio_context* c = open(m);
    ASSERT_NE(c, nullptr);
    // Each input is paired with the vector that takes its adapter rows; both passes run on the
    // unchanged model, before the probe is planted.
    for (auto [pcm, rows] : {std::pair{&speech, &sp_rows}, std::pair{&silence, &si_rows}}) {
      int32_t n_mels = 0, T = 0, N = 0, dim = 0, width = 0;
      float* mel = moss_audio_compute_mel(c, pcm->data(), static_cast<int32_t>(pcm->size()), &n_mels, &T, nullptr);
      ASSERT_NE(mel, nullptr);
      float* enc = moss_audio_run_encoder(c, mel, n_mels, T, T, nullptr, &N, &dim);
      ASSERT_NE(enc, nullptr);
      float* ad = moss_audio_run_adapter(c, enc, N, dim, &n_rows, &width);
      ASSERT_NE(ad, nullptr);
      rows->assign(ad, ad + static_cast<size_t>(n_rows) * width);
      std::free(mel);
      std::free(enc);
      std::free(ad);
    }
    // The prompt length goes into the probe plan because the audio rows are mixed with the text
    // rows around them.
    n_prompt = moss_audio_prompt_ids(c, n_rows, nullptr, nullptr, 0);
    moss_audio_free(c);
  }
  const int32_t width = 8, hd = 32, heads = 2;
  std::vector<int32_t> plan = {moss_test::kLineBreak, 300, 301, moss_test::kEos};
  // The plan is the chain the model already writes, and is used here to learn which of the 8 units
  // it leaves free. A probe in a used unit would disturb the chain itself.
  const auto chain = orvikasr_testkit::SuccessorChain::plan(moss_test::kVocab, plan, moss_test::kEos);
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(sp_rows, si_rows, n_rows, width, chain.free_units(width), n_prompt);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  // With zero queries all attention scores are equal, so every position takes the plain average of
  // the values it can see, and the audio rows reach the last position without any learned pattern.
  m.add_tensor("llm.blk.0.attn.q.weight", {width, heads * hd}, GGML_TYPE_F32,
               std::vector<float>(static_cast<size_t>(width) * heads * hd, 0.0f));
  std::vector<float> v(static_cast<size_t>(width) * hd, 0.0f);
  // The first row of the value matrix becomes the probe direction, so the first value channel
  // holds each row's component along it; the other 31 channels stay zero.
  std::copy(probe.direction.begin(), probe.direction.end(), v.begin());
  m.add_tensor("llm.blk.0.attn.v.weight", {width, hd}, GGML_TYPE_F32, v);
  std::vector<float> out(static_cast<size_t>(heads * hd) * width, 0.0f);
  // A matrix of 8 rows of 64: this entry sends the first channel of the first head to the free
  // unit and nothing anywhere else.
  out[static_cast<size_t>(probe.unit) * heads * hd] = 1.0f;
  m.add_tensor("llm.blk.0.attn.o.weight", {heads * hd, width}, GGML_TYPE_F32, out);
  std::vector<float> head = m.values("llm.lm_head.weight");
  // Token 301 is "there", so whatever lands in the free unit shifts its score by the gain. Speech
  // can thus bring it up ahead of the chain's own choice.
  head[static_cast<size_t>(301) * width + static_cast<size_t>(probe.unit)] += probe.gain;
  m.add_tensor("llm.lm_head.weight", {width, moss_test::kVocab}, GGML_TYPE_F32, head);
  moss_audio_context* c = open(m);
  ASSERT_NE(c, nullptr);
  const auto run = [&](const std::vector<float>& pcm) {
    char* t = moss_audio_process(c, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    std::string text = t != nullptr ? t : "<null>";
    std::free(t);
    return text;
  };
  const std::string a = run(speech);
  const std::string b = run(silence);
  // Silence is the baseline: its answer has to stay the unprobed chain, or the difference below
  // would prove nothing.
  EXPECT_EQ(b, "hi there") << "silence adds nothing along the probe";
  EXPECT_NE(a, b);
  EXPECT_NE(a.find("there"), std::string::npos) << a;
  moss_audio_free(c);
}

// The tap projection reaches the decoder at the audio rows: a probe planted
// in a second decoder layer reads the direction in which the injected rows
// differ from the adapter rows alone, so the answer changes exactly when
// the first layer receives the injection.
TEST_F(MossAudio, InjectedTapReachesTheNextLayer) {
  moss_test::Options one_tap;
  one_tap.taps = {1};
  GgufModel m = moss_test::audio_model(one_tap);
  // A second layer is needed because the injection is added behind the first layer's attention, so
  // the next layer is the first whose attention can read it.
  m.set_u32("moss_audio.llm.num_layers", 2);
  std::vector<orvikasr_testkit::TensorDesc> layer0;
  for (const auto& t : m.tensors()) {
    // Collected first, so that no tensor is added while the model's list is being walked.
    if (t.name.rfind("llm.blk.0.", 0) == 0) layer0.push_back(t);
  }
  for (const auto& t : layer0) {
    // The prefix llm.blk.0. is 10 characters long, so attn.q.weight and its neighbours carry over
    // under the new layer's name with the same shape, type and values.
    m.add_tensor("llm.blk.1." + t.name.substr(10), t.shape, t.type, m.values(t.name));
  }
  const std::vector<float> pcm = tone(16000);
  std::vector<float> plain_rows, injected_rows;
  int32_t N = 0, n_prompt = 0;
  {
    moss_audio_context* c = open(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(answer(c), "hi there");  // two chain layers still write the chain
    int32_t n_mels = 0, T = 0, dim = 0, width = 0;
    float* mel = moss_audio_compute_mel(c, pcm.data(), 16000, &n_mels, &T, nullptr);
    ASSERT_NE(mel, nullptr);
    float* taps[3] = {};
    float* enc = moss_audio_run_encoder(c, mel, n_mels, T, T, taps, &N, &dim);
    ASSERT_NE(enc, nullptr);
    float* ad = moss_audio_run_adapter(c, enc, N, dim, nullptr, &width);
    ASSERT_NE(ad, nullptr);
    float* proj[3] = {};
    ASSERT_EQ(moss_audio_project_taps(c, taps, N, proj), 1);
    ASSERT_NE(proj[0], nullptr);
    // With one tap only the first slot is filled, and the others stay null.
    EXPECT_EQ(proj[1], nullptr);
    plain_rows.assign(ad, ad + static_cast<size_t>(N) * width);
    injected_rows = plain_rows;
    // The rows as they stand once the projection is added, which the probe has to tell apart from
    // the adapter rows alone.
    for (size_t i = 0; i < injected_rows.size(); ++i) injected_rows[i] += proj[0][i];
    n_prompt = moss_audio_prompt_ids(c, N, nullptr, nullptr, 0);
    for (float* t : proj) std::free(t);
    for (float* t : taps) std::free(t);
    std::free(mel);
    std::free(enc);
    std::free(ad);
    moss_audio_free(c);
  }
  const int32_t width = 8, hd = 32, heads = 2;
  std::vector<int32_t> plan = {moss_test::kLineBreak, 300, 301, moss_test::kEos};
  const auto chain = orvikasr_testkit::SuccessorChain::plan(moss_test::kVocab, plan, moss_test::kEos);
  // The injected rows take the place speech has in the other probe test, and the plain rows that
  // of silence.
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(injected_rows, plain_rows, N, width, chain.free_units(width), n_prompt);
  ASSERT_TRUE(probe.ok) << "the injected rows do not differ in the free units";
  // The same probe as in the speech test, but in layer 1: equal scores, one value channel along
  // the direction, one output unit and a gain on token 301.
  m.add_tensor("llm.blk.1.attn.q.weight", {width, heads * hd}, GGML_TYPE_F32,
               std::vector<float>(static_cast<size_t>(width) * heads * hd, 0.0f));
  std::vector<float> v(static_cast<size_t>(width) * hd, 0.0f);
  std::copy(probe.direction.begin(), probe.direction.end(), v.begin());
  m.add_tensor("llm.blk.1.attn.v.weight", {width, hd}, GGML_TYPE_F32, v);
  std::vector<float> out(static_cast<size_t>(heads * hd) * width, 0.0f);
  out[static_cast<size_t>(probe.unit) * heads * hd] = 1.0f;
  m.add_tensor("llm.blk.1.attn.o.weight", {heads * hd, width}, GGML_TYPE_F32, out);
  std::vector<float> head = m.values("llm.lm_head.weight");
  head[static_cast<size_t>(301) * width + static_cast<size_t>(probe.unit)] += probe.gain;
  m.add_tensor("llm.lm_head.weight", {width, moss_test::kVocab}, GGML_TYPE_F32, head);
  std::string with, without;
  for (const uint32_t layers : {1u, 0u}) {
    // The weights stay the same in both runs; only the number of layers that receive an injection
    // changes, so any difference in the answer comes from that.
    m.set_u32("moss_audio.deepstack.num_inject_layers", layers);
    moss_audio_context* c = open(m);
    ASSERT_NE(c, nullptr);
    (layers == 1 ? with : without) = answer(c);
    moss_audio_free(c);
  }
  EXPECT_EQ(without, "hi there") << "the adapter rows alone add nothing along the probe";
  // Together with the baseline above this rules out that the probe fires on the adapter rows
  // themselves.
  EXPECT_NE(with, without);
  EXPECT_NE(with.find("there"), std::string::npos) << with;
}

// Reaches the family through the session interface, where the other tests call it directly.
class MossAudioSession : public MossAudio {
 protected:
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    // Puts the built-in functions into the family's slot before the first test of the suite, so
    // the session does not depend on what other tests installed there. The thread suite below
    // inherits this step.
    orvikasr::family::install(Slot::moss_audio, orvikasr::family::builtin_ops(Slot::moss_audio));
  }
};

TEST_F(MossAudioSession, EachNameAnswers) {
  const auto path = dir_ / "moss-audio.gguf";
  // Written by hand because the session opens the path itself, so the fixture's open is of no use
  // here.
  ASSERT_TRUE(moss_test::audio_model().write(path));
  const std::vector<float> pcm = tone(16000);
  // All three spellings must lead to the same family, reported under its hyphenated name, and give
  // the chain's answer.
  orvikasr_testkit::expect_each_name_answers(path, {"moss-audio", "moss_audio", "mossaudio"}, "moss-audio", "hi there",
                                             pcm, {.flash_attn = 1});
}

// The family through the session at every thread count and with the
// activation recorder on.
class MossAudioSessionThreads : public MossAudioSession {};

TEST_F(MossAudioSessionThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(moss_test::audio_model().write(path));
  const std::vector<float> pcm = tone(16000);
  // The comparison is for identical bits and not for closeness, so a sum whose order depends on
  // the number of threads would fail it.
  thread_table::expect_session_same_bits(path.string(), "moss-audio", pcm);
}

}  // namespace moss_audio_suite
