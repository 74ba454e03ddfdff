// Every count a model file gives, set to values that disagree with the
// buffers it sizes: the Whisper header and mel filterbank, the Whisper VAD
// header, and the keys of the wav2vec2 and FireRed VAD files. A load either
// refuses the file with a message naming the field (or the tensor the count
// sizes), or the model runs through the stages that read the buffers without
// reading outside them (the address sanitizer run of scripts/test-sanitized
// checks that part).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/firered_vad/firered_vad_impl.h"
#include "families/wav2vec2/wav2vec2.h"
#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "firered_vad.h"
#include "kernel_support.hpp"
#include "speaker_embed.h"
#include "speaker_models.hpp"
#include "testkit/testkit.hpp"
#include "vad_model.hpp"
#include "w2v_model.hpp"
#include "whisper_file.hpp"
#include "whisper_vad_file.hpp"

namespace fidelity_dims {
namespace {

using brelvo::testkit::TempDir;
using whisper_test::ModelFile;

// The rows below lean on these sizes: 65 tokens overrun n_vocab by one, and a width of 32 divides
// by 2 heads but leaves a remainder of 2 with 3 or with 5. Changing a value here means changing
// the expected messages too.
whisper_test::Dims small_whisper() {
  whisper_test::Dims d;
  d.n_vocab = 64;
  d.n_audio_ctx = 8;
  d.n_audio_state = 32;
  d.n_audio_head = 2;
  d.n_audio_layer = 1;
  d.n_text_ctx = 8;
  d.n_text_state = 32;
  d.n_text_head = 2;
  d.n_text_layer = 1;
  return d;
}

// A filterbank of n_mel x n_fft small positive weights.
void set_filterbank(ModelFile& m, int32_t n_mel, int32_t n_fft) {
  // The two counts and the weights change together, so the filterbank stays consistent in itself
  // and disagrees only with the rest of the model. A refusal then comes from comparing the counts
  // with the model's sizes, not from a truncated file.
  m.fb_n_mel = n_mel;
  m.fb_n_fft = n_fft;
  m.filters.assign(static_cast<size_t>(n_mel) * static_cast<size_t>(n_fft), 0.001f);
}

// One change to a freshly built model, with the text its refusal must put on stderr.
struct WhisperEdit {
  const char* name;
  std::function<void(ModelFile&)> apply;
  const char* names;  // null: the file loads and runs
};

// Loads the file with a state, and for a loaded model computes the log-mel
// and one encoder pass over it.
TEST(WhisperDimensions, EveryCountIsCheckedAgainstItsBuffers) {
  // Several values sit right at a limit: 202 bins against 201, 81 bands against 80, 65 tokens
  // against 64. The rows with a null message hold the other side, where a filterbank may cover
  // fewer bins than the spectrum has, down to one, but may not have fewer bands.
  const WhisperEdit edits[] = {
      {"filterbank wider than the spectrum", [](ModelFile& m) { set_filterbank(m, 80, 202); },
       "mel filterbank n_fft = 202 exceeds the 201 bins"},
      {"filterbank far wider than the spectrum", [](ModelFile& m) { set_filterbank(m, 80, 8192); },
       "mel filterbank n_fft = 8192 exceeds the 201 bins"},
      {"filterbank with more bands than the encoder reads", [](ModelFile& m) { set_filterbank(m, 81, 201); },
       "mel filterbank n_mel = 81 differs from n_mels = 80"},
      {"filterbank with fewer bands than the encoder reads", [](ModelFile& m) { set_filterbank(m, 40, 201); },
       "mel filterbank n_mel = 40 differs from n_mels = 80"},
      {"vocabulary past n_vocab",
       [](ModelFile& m) {
         // Gives w0 to w64, which is 65 entries, while n_vocab stays at 64.
         for (int i = 0; i < 65; ++i) m.vocab.push_back("w" + std::to_string(i));
       },
       "vocabulary count 65 exceeds n_vocab = 64"},
      {"audio heads not dividing the width", [](ModelFile& m) { m.dims.n_audio_head = 3; },
       "n_audio_state = 32 is not a multiple of n_audio_head = 3"},
      {"text heads not dividing the width", [](ModelFile& m) { m.dims.n_text_head = 5; },
       "n_text_state = 32 is not a multiple of n_text_head = 5"},
      {"no encoder positions", [](ModelFile& m) { m.dims.n_audio_ctx = 0; }, "n_audio_ctx = 0 is outside"},
      {"decoder positions past the bound", [](ModelFile& m) { m.dims.n_text_ctx = 5000000; },
       "n_text_ctx = 5000000 is outside"},
      {"no mel bands", [](ModelFile& m) { m.dims.n_mels = 0; }, "n_mels = 0 is outside"},
      {"negative vocabulary size", [](ModelFile& m) { m.dims.n_vocab = -1; }, "n_vocab = -1 is outside"},
      {"filterbank narrower than the spectrum", [](ModelFile& m) { set_filterbank(m, 80, 100); }, nullptr},
      {"filterbank of one bin", [](ModelFile& m) { set_filterbank(m, 80, 1); }, nullptr},
      {"vocabulary exactly n_vocab",
       [](ModelFile& m) {
         // Gives w0 to w63, so the count equals n_vocab. The loader must refuse only a greater
         // count, not an equal one.
         for (int i = 0; i < 64; ++i) m.vocab.push_back("w" + std::to_string(i));
       },
       nullptr},
  };
  TempDir dir;
  // A sine of amplitude 0.3 gives the spectrogram real energy to work on instead of silence.
  std::vector<float> pcm(16000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  for (const WhisperEdit& e : edits) {
    SCOPED_TRACE(e.name);
    // Built anew from the same seed for each row, so one edit cannot carry over into the next and
    // the rows differ only in what apply changes.
    ModelFile m = whisper_test::random_model(small_whisper(), 5);
    e.apply(m);
    const auto path = dir / "model.bin";
    m.write(path);
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    // Googletest allows one stderr capture at a time, so this one has to be collected before the
    // next begins further down.
    testing::internal::CaptureStderr();
    whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), p);
    std::string log = testing::internal::GetCapturedStderr();
    // Refusal needs both a null context and the expected text, since a load that failed for some
    // other reason would also return null. The context is released here as well, for the case
    // where the file loaded against expectation.
    if (e.names != nullptr) {
      EXPECT_EQ(ctx, nullptr);
      EXPECT_NE(log.find(e.names), std::string::npos) << log;
      whisper_free(ctx);
      continue;
    }
    // Fatal, because the lines after it read ctx->state.
    ASSERT_NE(ctx, nullptr) << log;
    testing::internal::CaptureStderr();
    // The spectrogram has to come first: it is stored in the state, and the encoder pass takes its
    // input from there.
    EXPECT_EQ(whisper_pcm_to_mel_with_state(ctx, ctx->state, pcm.data(), static_cast<int>(pcm.size()), 2), 0);
    EXPECT_EQ(whisper_encode_with_state(ctx, ctx->state, 0, 2), 0);
    log = testing::internal::GetCapturedStderr();
    int n_mel = 0, n_frames = 0;
    const float* mel = whisper_state_mel(ctx->state, &n_mel, &n_frames);
    ASSERT_EQ(n_mel, 80);
    // The values are logarithms, so a band with no energy would turn into minus infinity if it
    // were not held above a floor. The narrow filterbanks make such bands more likely.
    for (int i = 0; i < n_mel * n_frames; ++i) ASSERT_TRUE(std::isfinite(mel[i])) << i;
    whisper_free(ctx);
  }
}

// Only loading is tested here; the model is not run. Each row changes one field of a header that
// loads as it stands, which the first row confirms.
TEST(WhisperVadDimensions, EveryHeaderCountIsNamedWhenRefused) {
  struct Case {
    const char* name;
    void (*edit)(fidelity::VadHeader&);
    const char* names;  // null: loads
  };
  // Indices count from zero, so in[2] belongs to the third layer and is held against the output of
  // the second. The 129 bins follow from the 256-sample window, as 256 / 2 + 1, which makes 130
  // the nearest wrong input width. The shift 1 << 20 appears in the message as 1048576.
  const Case cases[] = {
      {"as converted", [](fidelity::VadHeader&) {}, nullptr},
      {"three layers", [](fidelity::VadHeader& h) { h.n_layers = 3; }, "n_encoder_layers = 3"},
      {"window shorter than the spectrum", [](fidelity::VadHeader& h) { h.n_window = 64; },
       "n_window = 64 is shorter than the 256-sample spectrum window"},
      {"no window", [](fidelity::VadHeader& h) { h.n_window = 0; }, "n_window = 0"},
      {"spectrum stride zero", [](fidelity::VadHeader& h) { h.lstm_input = 0; }, "lstm_input_size = 0"},
      {"no LSTM state", [](fidelity::VadHeader& h) { h.lstm_hidden = 0; }, "lstm_hidden_size = 0"},
      {"output convolution wider than the state", [](fidelity::VadHeader& h) { h.final_in = 129; },
       "final_conv_in = 129 differs from lstm_hidden_size"},
      {"two outputs", [](fidelity::VadHeader& h) { h.final_out = 2; }, "final_conv_out = 2"},
      {"first layer not reading the spectrum", [](fidelity::VadHeader& h) { h.in[0] = 130; },
       "encoder_in_channels[0] = 130 (the spectrum has 129 bins)"},
      {"layers not chained", [](fidelity::VadHeader& h) { h.in[2] = 65; },
       "encoder_in_channels[2] = 65 differs from the previous layer's encoder_out_channels"},
      {"last layer unlike the state", [](fidelity::VadHeader& h) { h.out[3] = 64; }, "encoder_out_channels[3] = 64"},
      {"wide kernel", [](fidelity::VadHeader& h) { h.kernel[1] = 5; }, "kernel_size[1] = 5"},
      {"huge channel count", [](fidelity::VadHeader& h) { h.out[0] = 1 << 20; }, "encoder_out_channels[0] = 1048576"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default header per row keeps the edits apart.
    fidelity::VadHeader h;
    c.edit(h);
    const auto path = dir / "vad.bin";
    whisper_test::write_bytes(path, h.bytes());
    testing::internal::CaptureStderr();
    whisper_vad_context* v = whisper_vad_init_from_file_with_params(path.c_str(), whisper_vad_default_context_params());
    const std::string log = testing::internal::GetCapturedStderr();
    // A non-fatal check is enough, as nothing below reads through v.
    if (c.names == nullptr) {
      EXPECT_NE(v, nullptr) << log;
    } else {
      EXPECT_EQ(v, nullptr);
      EXPECT_NE(log.find(c.names), std::string::npos) << log;
    }
    whisper_vad_free(v);
  }
}

// The counts of the GGUF families that size host arrays, each set to a value
// inside its key's range that disagrees with the tensors: refused, naming the
// key or the tensor whose size it gives.
TEST(GgufDimensions, CountsThatSizeHostArraysMustMatchTheirTensors) {
  namespace kit = orvikasr_testkit;
  TempDir dir;
  // Both blocks write to this one path, so a file lives only until the next row replaces it.
  const auto path = dir / "model.gguf";
  {
    // Kept unedited and copied for each edit, so a row differs from a loadable file in one key
    // alone.
    const kit::GgufModel base = w2v_test::model();
    const std::vector<kit::SemanticEdit> edits = kit::join({
        kit::u32_values("wav2vec2.hidden_size", {33, 64}),
        kit::u32_values("wav2vec2.intermediate_size", {65}),
        kit::u32_values("wav2vec2.vocab_size", {7, 9}),
        kit::u32_values("wav2vec2.conv_dim_0", {9}),
        kit::u32_values("wav2vec2.conv_dim_6", {16}),
        kit::u32_values("wav2vec2.conv_kernel_2", {4}),
        kit::u32_values("wav2vec2.num_conv_pos_embedding_groups", {8}),
        kit::u32_values("wav2vec2.num_attention_heads", {64}),
    });
    // Fragments of the tensor names, or of the wording, that a refusal may use instead of the key.
    // They are not paired with the edits: a message passes if it holds the edit's own name or any
    // one of these.
    const char* const sized[] = {"lm_head.weight",    "feat_proj.weight",  "enc.0.",          "cnn.0.conv.weight",
                                 "cnn.6.conv.weight", "cnn.2.conv.weight", "pos_conv.weight", "heads"};
    for (const kit::SemanticEdit& e : edits) {
      SCOPED_TRACE(e.name);
      kit::GgufModel g = base;
      e.apply(g);
      // Fatal, because after a failed write the load would be judged on a missing file or on the
      // one left by the previous edit.
      ASSERT_TRUE(g.write(path));
      // A new model object per edit, so nothing from an earlier, partly finished load is left in
      // it.
      orvikasr::wav2vec2_model m;
      testing::internal::CaptureStderr();
      const bool ok = orvikasr::wav2vec2_load(path.string().c_str(), m);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(ok);
      bool named = err.find(e.names) != std::string::npos;
      for (const char* s : sized) named = named || err.find(s) != std::string::npos;
      EXPECT_TRUE(named) << err;
    }
  }
  {
    // The first six rows ask for one more than the model is built with, such as H = 17 against 16
    // and P = 9 against 8.
    const kit::GgufModel base = vad_test::random_model({3, 16, 8, 3, 2, 1, 1});
    const struct {
      const char* key;
      uint32_t value;
      // Text the refusal must contain. Mostly it is the tensor whose size gives the count away,
      // but the last two rows expect the key with its value. R shows both: 4 is caught at a
      // tensor, 65 at the key itself.
      const char* tensor;
    } rows[] = {
        {"firered_vad.H", 17, "dfsmn.fc1.0.weight"},
        {"firered_vad.P", 9, "dfsmn.fc2.0.weight"},
        {"firered_vad.N1", 4, "lookback_filter"},
        {"firered_vad.N2", 3, "lookahead_filter"},
        {"firered_vad.R", 4, "fsmn"},
        {"firered_vad.odim", 2, "out.weight"},
        {"firered_vad.R", 65, "firered_vad.R = 65"},
        {"firered_vad.H", 8193, "firered_vad.H = 8193"},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.key) + "=" + std::to_string(r.value));
      kit::GgufModel g = base;
      g.set_u32(r.key, r.value);
      ASSERT_TRUE(g.write(path));
      testing::internal::CaptureStderr();
      firered_vad_context* c = firered_vad_init(path.string().c_str());
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(c, nullptr);
      EXPECT_NE(err.find(r.tensor), std::string::npos) << err;
      // Reached in either outcome, so a context that was wrongly handed out is still released.
      firered_vad_free(c);
    }
  }
}

// The speaker models' sizes, each moved off the file's tensors. A count that
// disagrees with a host array it sizes is refused; one the network absorbs
// (WeSpeaker's 15 bands pool to the same 2 rows as 16 after three stride-2
// stages) loads and must then embed finite values.
struct SpeakerRow {
  const char* key;
  uint32_t value;
  // Chooses between the two outcomes: no context at all, or a context whose embedding is finite.
  // The wording of a refusal is not checked for these rows.
  bool refused;
};

// Ctx is deduced from the three function pointers, so both speaker families share one loop
// although their context types are unrelated. Init must return null on refusal, and embed must
// return how many floats it wrote.
template <typename Ctx>
void speaker_rows(const orvikasr_testkit::GgufModel& base, const std::vector<SpeakerRow>& rows,
                  Ctx* (*init)(const char*, int32_t), int32_t (*embed)(Ctx*, const float*, int64_t, float*, int32_t),
                  void (*release)(Ctx*)) {
  TempDir dir;
  const auto path = dir / "speaker.gguf";
  const std::vector<float> pcm = speaker_test::signal(16000);
  // Shared by all rows and larger than the embeddings expected here. Its size is passed to embed
  // as the capacity, so the two 4096s must change together.
  std::vector<float> out(4096);
  for (const SpeakerRow& r : rows) {
    SCOPED_TRACE(std::string(r.key) + "=" + std::to_string(r.value));
    orvikasr_testkit::GgufModel g = base;
    g.set_u32(r.key, r.value);
    ASSERT_TRUE(g.write(path));
    testing::internal::CaptureStderr();
    Ctx* c = init(path.string().c_str(), 1);
    int32_t dim = 0;
    // A row that should be refused but loads is still run, which lets the address sanitizer show
    // what the wrong count reads. The capture stays open over this call, so err holds messages
    // from both stages.
    if (c != nullptr) dim = embed(c, pcm.data(), static_cast<int64_t>(pcm.size()), out.data(), 4096);
    const std::string err = testing::internal::GetCapturedStderr();
    if (r.refused) {
      EXPECT_EQ(c, nullptr) << "loaded";
    } else {
      // A fatal failure leaves only this function, skipping its remaining rows; the calling test
      // goes on to its next model.
      ASSERT_NE(c, nullptr) << err;
      // Without this a dim of 0 would pass unnoticed, since the loop below would check nothing.
      EXPECT_GT(dim, 0) << err;
      for (int32_t i = 0; i < dim; ++i) EXPECT_TRUE(std::isfinite(out[static_cast<size_t>(i)])) << i;
    }
    release(c);
  }
}

TEST(GgufDimensions, SpeakerModelSizesMustMatchTheirTensors) {
  speaker_test::TitanetShape t;
  // Puts the emb_dim rows, 15 and 17, one step to either side of the real size.
  t.emb_dim = 16;
  // Several keys are tried on both sides, as a count that is too small and one that is too large
  // go wrong differently: the first leaves part of a tensor unused, the second asks for more than
  // it holds.
  speaker_rows(speaker_test::titanet_model(t),
               {{"titanet.n_mels", 7, true},
                {"titanet.n_mels", 9, true},
                {"titanet.n_fft", 1024, true},
                {"titanet.channels", 17, true},
                {"titanet.channels", 15, true},
                {"titanet.emb_dim", 15, true},
                {"titanet.emb_dim", 17, true},
                {"titanet.se_channels", 5, true},
                {"titanet.n_blocks", 2, true}},
               titanet_init, titanet_embed, titanet_free);
  // Each stride-2 stage halves the bands and rounds up. 15 goes 8, 4, 2 and 16 goes 8, 4, 2, so 15
  // still fits the tensors. 17 goes 9, 5, 3, and the third row has no weights to meet it, hence
  // the refusal.
  speaker_rows(speaker_test::wespeaker_model({}),
               {{"voicedetect.fbank.n_mels", 15, false},
                {"voicedetect.fbank.n_mels", 17, true},
                {"voicedetect.embedding_dim", 255, true},
                {"voicedetect.embedding_dim", 257, true}},
               wespeaker_init, wespeaker_embed, wespeaker_free);
}

}  // namespace
}  // namespace fidelity_dims
