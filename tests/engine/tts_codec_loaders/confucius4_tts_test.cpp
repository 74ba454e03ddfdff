// Confucius4 TTS: ranged keys (a bad count refuses the file), the T2S group
// checks, the BPE tables, the host copies, and the side models: the S2A file
// with its mel width and folded WaveNet weights against numpy, its CAM++
// binding and its replacement by a second file, the vocoder and the w2v-BERT
// encoder, and the family opened through the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/confucius4_tts/confucius4_tts_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

// The w2v-BERT encoder is a sidon file: the sidon tests' fixture.
namespace sidon_test {
// Opens generated Confucius4 files and checks which tensors are required, what is derived from
// them and how side models replace each other. model() makes the main file, s2a_model() and
// vocoder_model() the side files, and the function declared here, defined with the sidon tests,
// the w2v one. Loaded opens and owns the main context; the setters then attach side models to that
// live context, so their tests depend on the order of calls. Two S2A tests compare with a numpy
// script and are skipped without numpy, and the last test reaches the same loaders through the
// session.
orvikasr_testkit::GgufModel model(bool encoder_only);
}  // namespace sidon_test

namespace confucius4_tts_test {

namespace fs = std::filesystem;
namespace c4 = orvikasr::confucius4;
using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Suffixes of one transformer layer's tensors; model() writes each of them for each layer. Of
// these, the load checks only attn.c_attn.weight, and only in the first and the last layer.
const char* const kLayer[12] = {"ln_1.weight",        "ln_1.bias",        "attn.c_attn.weight", "attn.c_attn.bias",
                                "attn.c_proj.weight", "attn.c_proj.bias", "ln_2.weight",        "ln_2.bias",
                                "mlp.c_fc.weight",    "mlp.c_fc.bias",    "mlp.c_proj.weight",  "mlp.c_proj.bias"};

// Three layers of width 4, a semantic table of 3 rows and 5 positions.
GgufModel model(bool ecapa = true) {
  GgufModel m("confucius4-tts");
  m.set_u32("confucius4.t2s.num_layers", 3).set_u32("confucius4.t2s.model_dim", 4);
  m.set_u32("confucius4.t2s.semantic_vocab_size", 3).set_u32("confucius4.t2s.max_semantic_seq_lens", 5);
  // "x" stands at positions 5 and 9, so that the id map has a repeated key to resolve.
  m.set_str_array("tokenizer.ggml.tokens", {"a", "b", "c", "d", "e", "x", "f", "g", "h", "x"});
  // "a b" has ranks 0 and 2: three lines, but two distinct merges.
  m.set_str_array("tokenizer.ggml.merges", {"a b", "c d", "a b"});
  m.set_f32_array("confucius4.w2v_bert.mean", {0.5f, 1.5f});
  // Four values each are enough, because these tests look at whether the names are bound and never
  // run the network.
  for (const char* n : {"text_projector.embed.weight", "text_projector.text_projection_fc1.weight",
                        "text_projector.text_projection_fc1.bias", "text_projector.text_projection_fc2.weight",
                        "text_projector.text_projection_fc2.bias", "text_position_embedding.embedding.weight",
                        "transformer.ln_f.weight", "transformer.ln_f.bias", "final_norm.weight", "final_norm.bias",
                        "semantic_head.weight", "semantic_head.bias"}) {
    m.add_tensor(n, {4});
  }
  // Stored as F16 so that the host copy has to convert it to float. Its 3 rows of 4 give the 12
  // host values, and the 5 positions below give 20.
  m.add_tensor("semantic_embedding.weight", {4, 3}, GGML_TYPE_F16);
  m.add_tensor("semantic_position_embedding.embedding.weight", {4, 5});
  for (int l = 0; l < 3; ++l) {
    for (const char* e : kLayer) m.add_tensor("transformer.h." + std::to_string(l) + "." + e, {4});
  }
  if (ecapa) {
    std::vector<std::string> convs = {"speaker_encoder.blocks.0.conv", "speaker_encoder.mfa.conv",
                                      "speaker_encoder.asp.tdnn.conv"};
    // Each of the three blocks adds nine convolutions, two tdnn and seven res2net. With the three
    // listed above that makes 30, each with a weight and a bias.
    for (int b = 1; b <= 3; ++b) {
      const std::string p = "speaker_encoder.blocks." + std::to_string(b);
      convs.push_back(p + ".tdnn1.conv");
      convs.push_back(p + ".tdnn2.conv");
      for (int r = 0; r < 7; ++r) convs.push_back(p + ".res2net_block.blocks." + std::to_string(r) + ".conv");
      m.add_tensor(p + ".se_block.conv1.weight", {4}).add_tensor(p + ".se_block.conv2.weight", {4});
    }
    for (const std::string& c : convs) m.add_tensor(c + ".weight", {4}).add_tensor(c + ".bias", {4});
    // These two get no bias, and the encoder must count as bound all the same.
    m.add_tensor("speaker_encoder.asp.conv.weight", {4}).add_tensor("speaker_encoder.fc.weight", {4});
  }
  return m;
}

// Holds one context together with the stderr text of its open. The destructor runs after refused
// opens too, so the free function has to accept null.
struct Loaded {
  confucius4_tts_context* c = nullptr;
  std::string err;
  ~Loaded() { confucius4_tts_free(c); }
  // The parameters come by value, so forcing one thread here leaves the caller's copy as it was.
  void open(const fs::path& p, const GgufModel& m, confucius4_tts_params prm = confucius4_tts_default_params()) {
    ASSERT_TRUE(m.write(p));
    prm.n_threads = 1;
    testing::internal::CaptureStderr();
    c = confucius4_tts_init_from_file(p.string().c_str(), prm);
    err = testing::internal::GetCapturedStderr();
  }
};

bool has(const std::string& err, const std::string& s) { return err.find(s) != std::string::npos; }

TEST(Confucius4Tts, LoadsTheGptWithItsTablesAndHostCopies) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  const confucius4_tts_context& c = *l.c;
  EXPECT_EQ(c.main, c.cpu.get()) << "without the GPU switch both backends are one instance";
  EXPECT_EQ(c.hp.num_layers, 3u);
  EXPECT_EQ(c.hp.num_heads, 20u) << "a missing key keeps its default";
  EXPECT_TRUE(c.tokenizer_loaded);
  EXPECT_EQ(c.token_ids.at("x"), 9) << "the last position of a repeated token wins";
  EXPECT_EQ(c.merge_ranks.at("a b"), 2);
  EXPECT_EQ(c.merge_ranks.size(), 2u);
  EXPECT_TRUE(c.ecapa.bound);
  EXPECT_EQ(c.w2v_mean, (std::vector<float>{0.5f, 1.5f}));
  EXPECT_TRUE(c.w2v_var.empty());
  ASSERT_EQ(c.semantic_embed_host.size(), 12u);
  EXPECT_EQ(c.semantic_pos_host.size(), 20u);
  // Relies on two calls of model() producing the same tensor values as the file just loaded.
  GgufModel m = model();
  const std::vector<float> want = m.values("semantic_embedding.weight");
  // The tolerance covers the rounding to F16 in the file.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(c.semantic_embed_host[i], want[i], 1e-3f) << i;
  EXPECT_TRUE(c.t2s.tensors.empty()) << "the map is dropped once bound";
  // The fixture sets neither the head count nor the text vocabulary, so 20h and 32000 in this line
  // are defaults.
  for (const char* line : {"confucius4: BPE tokenizer loaded: 10 tokens, 2 merges\n",
                           "confucius4: T2S hparams: 3L/4d/20h, text_vocab=32000, semantic_vocab=3\n",
                           "confucius4: speaker encoder (ECAPA): bound\n"}) {
    EXPECT_TRUE(has(l.err, line)) << line << l.err;
  }
}

TEST(Confucius4Tts, OptionalPartsAndSwitches) {
  // Each of these files must load; the three flags say which parts are expected to be there
  // afterwards.
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    const char* env;  // ORVIKASR_CONFUCIUS4_GRAPH_EMBED, null: unset
    bool tokenizer, ecapa, host;
  };
  // Losing a single res2net weight unbinds the whole speaker encoder, while a lost bias does not.
  // A position table of 4 rows where the key says 5 empties the semantic copy as well, since the
  // two host copies are kept or dropped together.
  const Case cases[] = {
      {"no token list: merges are not read", [](GgufModel& m) { m.drop_key("tokenizer.ggml.tokens"); }, nullptr, false,
       true, true},
      {"no ECAPA", [](GgufModel& m) { m.drop_tensor("speaker_encoder.blocks.2.res2net_block.blocks.6.conv.weight"); },
       nullptr, true, false, true},
      {"an ECAPA bias is optional", [](GgufModel& m) { m.drop_tensor("speaker_encoder.mfa.conv.bias"); }, nullptr, true,
       true, true},
      {"a short position table empties both copies",
       [](GgufModel& m) {
         m.reshape_tensor("semantic_position_embedding.embedding.weight", {4, 4});
       },
       nullptr, true, true, false},
      {"a middle layer without c_attn loads", [](GgufModel& m) { m.drop_tensor("transformer.h.1.attn.c_attn.weight"); },
       nullptr, true, true, true},
      {"graph embedding switch, even empty", [](GgufModel&) {}, "", true, true, false},
  };
  for (const Case& k : cases) {
    // Must be set before the open, where the switch is read. Null leaves the variable unset, which
    // differs from the empty string: being set at all turns the host copies off.
    ScopedEnv e("ORVIKASR_CONFUCIUS4_GRAPH_EMBED", k.env);
    TempDir dir;
    GgufModel m = model();
    k.edit(m);
    Loaded l;
    l.open(dir / "m.gguf", m);
    ASSERT_NE(l.c, nullptr) << k.what << "\n" << l.err;
    EXPECT_EQ(l.c->tokenizer_loaded, k.tokenizer) << k.what;
    // Without tokens there are no merge ranks either, although the merges are still in the file.
    EXPECT_EQ(l.c->merge_ranks.empty(), !k.tokenizer) << k.what;
    EXPECT_EQ(l.c->ecapa.bound, k.ecapa) << k.what;
    EXPECT_EQ(has(l.err, "(ECAPA): MISSING TENSORS"), !k.ecapa) << k.what;
    EXPECT_EQ(l.c->semantic_embed_host.empty(), !k.host) << k.what;
    EXPECT_EQ(l.c->semantic_pos_host.empty(), !k.host) << k.what;
  }
}

TEST(Confucius4Tts, MalformedFilesAreRefusedNeverAborted) {
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    const char* line;
  };
  // Each message shows which check caught the file. Zero layers passes the range check and fails
  // later, for want of a layer to bind, whereas 5000 is out of range at once. The value -1 and
  // 2^40 = 1099511627776 cannot be held by the target type and are refused before any range is
  // compared.
  const Case cases[] = {
      {"no ln_f bias", [](GgufModel& m) { m.drop_tensor("transformer.ln_f.bias"); },
       "confucius4: missing transformer.ln_f / final_norm tensors\n"},
      {"no final norm", [](GgufModel& m) { m.drop_tensor("final_norm.weight"); },
       "confucius4: missing transformer.ln_f / final_norm tensors\n"},
      {"no semantic head", [](GgufModel& m) { m.drop_tensor("semantic_head.weight"); },
       "confucius4: missing critical T2S tensors\n"},
      {"no text embedding", [](GgufModel& m) { m.drop_tensor("text_projector.embed.weight"); },
       "confucius4: missing critical T2S tensors\n"},
      {"no semantic embedding", [](GgufModel& m) { m.drop_tensor("semantic_embedding.weight"); },
       "confucius4: missing critical T2S tensors\n"},
      {"the last layer without c_attn", [](GgufModel& m) { m.drop_tensor("transformer.h.2.attn.c_attn.weight"); },
       "confucius4: missing transformer layer tensors\n"},
      {"zero layers", [](GgufModel& m) { m.set_u32("confucius4.t2s.num_layers", 0); },
       "confucius4: missing transformer layer tensors\n"},
      {"a layer count of 5000", [](GgufModel& m) { m.set_u32("confucius4.t2s.num_layers", 5000); },
       "confucius4.t2s.num_layers = 5000 is outside"},
      {"a negative head count", [](GgufModel& m) { m.set_i32("confucius4.t2s.num_heads", -1); },
       "confucius4.t2s.num_heads' = -1 does not fit"},
      {"a model width of 0", [](GgufModel& m) { m.set_u32("confucius4.t2s.model_dim", 0); },
       "confucius4.t2s.model_dim = 0 is outside"},
      {"a 64-bit semantic table size",
       [](GgufModel& m) { m.set_u64("confucius4.t2s.semantic_vocab_size", 1ull << 40); },
       "confucius4.t2s.semantic_vocab_size' = 1099511627776 does not fit"},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = model();
    k.edit(m);
    Loaded l;
    l.open(dir / "m.gguf", m);
    EXPECT_EQ(l.c, nullptr) << k.what;
    EXPECT_TRUE(has(l.err, k.line)) << k.what << "\n" << l.err;
  }
  TempDir dir;
  {
    // The temporary stream is destroyed at the end of this statement, so the bytes are on file
    // before the loader opens it.
    std::ofstream(dir / "junk.gguf") << "not a model";
    testing::internal::CaptureStderr();
    EXPECT_EQ(confucius4_tts_init_from_file((dir / "junk.gguf").string().c_str(), confucius4_tts_default_params()),
              nullptr);
    EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "confucius4: cannot open T2S GGUF '"));
  }
  // A null or an empty path gives a null context, and freeing null must do nothing.
  EXPECT_EQ(confucius4_tts_init_from_file(nullptr, confucius4_tts_default_params()), nullptr);
  EXPECT_EQ(confucius4_tts_init_from_file("", confucius4_tts_default_params()), nullptr);
  confucius4_tts_free(nullptr);
}

// Each tensor of the file dropped once: the checked groups refuse, every
// other tensor is optional.
TEST(Confucius4Tts, EveryTensorDroppedOnce) {
  // The first and the last layer's c_attn are listed but not that of layer 1: a gap in the middle
  // layer is not checked at load time. A newly required tensor has to be added here.
  const std::vector<std::string> fatal = {"transformer.ln_f.weight",
                                          "transformer.ln_f.bias",
                                          "final_norm.weight",
                                          "final_norm.bias",
                                          "text_projector.embed.weight",
                                          "semantic_embedding.weight",
                                          "semantic_head.weight",
                                          "transformer.h.0.attn.c_attn.weight",
                                          "transformer.h.2.attn.c_attn.weight"};
  const GgufModel base = model();
  TempDir dir;
  // Iterates over the untouched base and drops from a copy, so exactly one tensor is absent in
  // each pass. EXPECT, not ASSERT, lets the sweep finish and report each mismatch by name.
  for (const auto& t : base.tensors()) {
    GgufModel m = base;
    m.drop_tensor(t.name);
    Loaded l;
    l.open(dir / "m.gguf", m);
    const bool must_fail = std::find(fatal.begin(), fatal.end(), t.name) != fatal.end();
    EXPECT_EQ(l.c == nullptr, must_fail) << t.name << "\n" << l.err;
  }
}

// The kit's value sweep over every key and 1-D tensor, on the model and on
// the S2A file: each edit is refused or loaded, never aborted.
TEST(Confucius4Tts, EditedValuesAreRefusedOrLoaded) {
  TempDir dir;
  const GgufModel base = model();
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    GgufModel m = base;
    e.apply(m);
    Loaded l;
    l.open(dir / "e.gguf", m);
    // Reaching this line is the test. Either outcome of the open is accepted, and a context that
    // did load is also freed at the end of the pass.
    SUCCEED() << e.name;
  }
}

TEST(Confucius4Tts, QuietAtVerbosityZero) {
  TempDir dir;
  confucius4_tts_params p = confucius4_tts_default_params();
  p.verbosity = 0;
  Loaded l;
  l.open(dir / "m.gguf", model(), p);
  ASSERT_NE(l.c, nullptr) << l.err;
  // The text must be empty as a whole, so a new progress line in the loader that ignores verbosity
  // fails here.
  EXPECT_EQ(l.err, "");
}

// ---------------------------------------------------------------- S2A

// WaveNet of one layer: the conditioning convolution as a complete pair, the
// input convolution with weight_v only, the residual-skip convolution as a
// pair beside a plain weight of the same name.
GgufModel s2a_model(int64_t proj_in = 1024, bool wavenet = true) {
  // The input width of the projection is a parameter because the mel width is computed from it.
  // The default 1024 gives (1024 - 512 - 192) / 2 = 160.
  GgufModel m("confucius4-s2a");
  m.set_u32("confucius4.s2a.wavenet_num_layers", 1);
  m.add_tensor("input_embedding.embedding.weight", {4, 6}).add_tensor("encoder_proj.weight", {4, 4});
  m.add_tensor("prompt_cond", {4}).add_tensor("decoder.estimator.input_embed.proj.weight", {proj_in, 2});
  if (wavenet) {
    m.add_tensor("decoder.estimator.wavenet.cond_layer.conv.weight_v", {3, 4, 6});
    // One gain per output channel: the last dimension matches that of weight_v, 6 here and 8 for
    // the residual-skip pair.
    m.add_tensor("decoder.estimator.wavenet.cond_layer.conv.weight_g", {1, 1, 6});
    m.add_tensor("decoder.estimator.wavenet.in_layers.0.conv.weight_v", {3, 4, 8});
    // F16, so folding has to convert the values before taking norms; the result is expected as
    // F32.
    m.add_tensor("decoder.estimator.wavenet.res_skip_layers.0.conv.weight_v", {1, 4, 8}, GGML_TYPE_F16);
    m.add_tensor("decoder.estimator.wavenet.res_skip_layers.0.conv.weight_g", {1, 1, 8});
    // Already carries the name that the fold produces. The folded weight must take its place in
    // the map and not add another entry.
    m.add_tensor("decoder.estimator.wavenet.res_skip_layers.0.conv.weight", {1, 4, 8});
  }
  return m;
}

// Needed by the two numpy comparisons below; the import's own output is thrown away and only the
// exit status counts.
bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

template <typename T>
void write_raw(const fs::path& p, const std::vector<T>& v) {
  // Bare values in the machine's byte order, without a header, so the script must be told the
  // sizes.
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

std::vector<float> read_raw(const fs::path& p) {
  // Opened at the end so that tellg gives the size in bytes; the seek back to 0 is then needed
  // before reading. The file must exist, so callers first check that the script succeeded.
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The reference's standard output.
std::string reference(const std::string& args) {
  // Standard output is collected in pieces of up to 255 characters, and longer lines join up again
  // in `out`. When the script exits with an error, its partial output is replaced by "failed", so
  // callers can tell the two apart.
  const std::string cmd = std::string("/usr/bin/python3 '") + TTS_CODEC_TEST_DIR + "/reference.py' " + args;
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof(buf), f) != nullptr) out += buf;
    if (pclose(f) != 0) out = "failed";
  }
  return out;
}

// Attaches an S2A file to a live context and returns the setter's code, 0 or -1. `err` is
// overwritten, not appended to, so one string can serve several calls in a row.
int32_t set_s2a(confucius4_tts_context* c, const fs::path& p, std::string* err = nullptr) {
  testing::internal::CaptureStderr();
  const int32_t rc = confucius4_tts_set_s2a_path(c, p.string().c_str());
  const std::string e = testing::internal::GetCapturedStderr();
  if (err != nullptr) *err = e;
  return rc;
}

TEST(Confucius4S2a, MelWidthFromTheInputProjectionMatchesNumpy) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  struct Case {
    int64_t proj_in;
    uint32_t hidden, spk;
    bool detected;
  };
  // The width is (proj_in - hidden - spk) / 2 in whole numbers, if that is at least 1. 707 leaves
  // 3 and gives 1, the smallest detected width. 705 leaves 1, which halves to 0; 704 leaves 0 and
  // 100 is negative, so these three fall back to the output size.
  const Case cases[] = {{1024, 512, 192, true}, {705, 512, 192, false}, {704, 512, 192, false},
                        {707, 512, 192, true},  {100, 512, 192, false}, {200, 0, 0, true}};
  // One run of the script answers for the whole table: four numbers go in per case, the last being
  // the fallback width 80.
  std::string args = "mel_width";
  for (const Case& k : cases) {
    args += " " + std::to_string(k.proj_in) + " " + std::to_string(k.hidden) + " " + std::to_string(k.spk) + " 80";
  }
  const std::string widths = reference(args);  // one line per case
  size_t at = 0;
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  for (const Case& k : cases) {
    // Cuts the next line out of the script's output. `want` keeps its newline, which is why one is
    // added to the context's width in the comparison. Too few lines stop the test here.
    const size_t nl = widths.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << widths;
    const std::string want = widths.substr(at, nl - at + 1);
    at = nl + 1;
    GgufModel m = s2a_model(k.proj_in, false);
    m.set_u32("confucius4.s2a.estimator_hidden_dim", k.hidden).set_u32("confucius4.s2a.spk_embed_dim", k.spk);
    m.set_u32("confucius4.s2a.output_size", 80);
    ASSERT_TRUE(m.write(dir / "s.gguf"));
    std::string err;
    // The same context takes each file in turn, so a width left over from the case before would
    // show up as a mismatch.
    ASSERT_EQ(set_s2a(l.c, dir / "s.gguf", &err), 0) << err;
    EXPECT_EQ(std::to_string(l.c->mel_dim) + "\n", want) << k.proj_in;
    // The bare function must agree with what the loader stored.
    EXPECT_EQ(c4::mel_width(k.proj_in, k.hidden, k.spk, 80), l.c->mel_dim);
    EXPECT_EQ(has(err, "confucius4: detected DiT mel_dim="), k.detected) << k.proj_in << "\n" << err;
  }
  EXPECT_EQ(l.c->mel_dim, 100) << "200 - 0 - 0 halves to 100";
  // This file names neither the hidden nor the speaker width, so 160 also confirms the defaults
  // 512 and 192.
  GgufModel m = s2a_model(1024, false);
  ASSERT_TRUE(m.write(dir / "s.gguf"));
  std::string err;
  ASSERT_EQ(set_s2a(l.c, dir / "s.gguf", &err), 0);
  EXPECT_EQ(l.c->mel_dim, 160);
  EXPECT_TRUE(has(err, "confucius4: detected DiT mel_dim=160 from proj weight (proj_in=1024)\n")) << err;
  m.drop_tensor("decoder.estimator.input_embed.proj.weight");
  m.set_u32("confucius4.s2a.output_size", 96);
  ASSERT_TRUE(m.write(dir / "s.gguf"));
  ASSERT_EQ(set_s2a(l.c, dir / "s.gguf"), 0);
  EXPECT_EQ(l.c->mel_dim, 96) << "no projection: the output size";
}

TEST(Confucius4S2a, WaveNetWeightNormPairsFoldLikeNumpy) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  GgufModel m = s2a_model();
  ASSERT_TRUE(m.write(dir / "s.gguf"));
  std::string err;
  ASSERT_EQ(set_s2a(l.c, dir / "s.gguf", &err), 0) << err;
  EXPECT_TRUE(l.c->s2a_loaded);
  // The conditioning and residual-skip convolutions have both halves. The input convolution has
  // weight_v only and is not counted.
  EXPECT_EQ(l.c->n_folded, 2);
  EXPECT_TRUE(has(err, "confucius4: folded 2 WaveNet weight_norm pairs\n")) << err;
  EXPECT_TRUE(has(err, "confucius4: S2A loaded 11 tensors OK\n")) << "the file's ten and one new name\n" << err;
  const auto& map = l.c->s2a.tensors;
  EXPECT_EQ(map.count("decoder.estimator.wavenet.in_layers.0.conv.weight"), 0u) << "weight_v alone is not rebuilt";
  struct Case {
    const char* conv;
    int64_t n_out;
  };
  for (const Case& k : {Case{"decoder.estimator.wavenet.cond_layer.conv", 6},
                        Case{"decoder.estimator.wavenet.res_skip_layers.0.conv", 8}}) {
    const std::string base = k.conv;
    const ggml_tensor* w = map.at(base + ".weight");
    ASSERT_EQ(w->type, GGML_TYPE_F32) << base;
    ASSERT_EQ(w->ne[2], k.n_out) << base;
    std::vector<float> got(static_cast<size_t>(ggml_nelements(w)));
    // Read through the backend call, since the tensor lives in a buffer that the backend owns.
    ggml_backend_tensor_get(w, got.data(), 0, got.size() * sizeof(float));
    std::vector<float> v = m.values(base + ".weight_v");
    // The kit's values are rounded through F16 first, because that is what the file stored and the
    // loader folded. Comparing from unrounded values would mix the storage error into the result.
    if (m.tensor(base + ".weight_v")->type == GGML_TYPE_F16) {
      for (float& x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    }
    write_raw(dir / "v.bin", v);
    write_raw(dir / "g.bin", m.values(base + ".weight_g"));
    // Weight normalisation rebuilds each output channel as g * v / |v|. For the conditioning
    // convolution the norm runs over 3 * 4 = 12 values, for the residual-skip one over 1 * 4 = 4.
    ASSERT_NE(reference("weight_norm " + std::to_string(k.n_out) + " " + std::to_string(k.n_out) + " " +
                        q(dir / "v.bin") + " " + q(dir / "g.bin") + " " + q(dir / "w.bin")),
              "failed");
    const std::vector<float> want = read_raw(dir / "w.bin");
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << base << " " << i;
  }
}

// One context goes through a chain of files, and later checks rely on what an earlier file left
// behind, so the steps cannot be reordered freely.
TEST(Confucius4S2a, RefusalsReloadsAndTheCamppEncoder) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  // A file without WaveNet pairs keeps its weights and prints no fold line.
  GgufModel plain = s2a_model(1024, false);
  plain.add_tensor("decoder.estimator.wavenet.cond_layer.conv.weight", {3, 4, 6});
  // A marker tensor: once the second file is loaded, this name must be gone from the map.
  plain.add_tensor("first.only", {4});
  ASSERT_TRUE(plain.write(dir / "a.gguf"));
  std::string err;
  ASSERT_EQ(set_s2a(l.c, dir / "a.gguf", &err), 0) << err;
  EXPECT_FALSE(has(err, "folded")) << err;
  EXPECT_FALSE(l.c->campplus_bound);
  EXPECT_FALSE(has(err, "CAMPPlus")) << "no head convolution: nothing said";
  EXPECT_EQ(l.c->s2a.tensors.at("decoder.estimator.wavenet.cond_layer.conv.weight")->buffer, l.c->s2a.buf.get())
      << "the file's weight stays";
  // A second file replaces the first; CAM++ with only its head is refused,
  // with every core tensor it binds.
  GgufModel cam = s2a_model();
  // The head convolution is what makes the loader try CAM++. Without it the encoder is silently
  // left out; with it alone, the absent core tensors are reported, yet the S2A load still returns
  // 0.
  cam.add_tensor("campplus.head.conv1.weight", {3, 3, 1, 4});
  ASSERT_TRUE(cam.write(dir / "b.gguf"));
  ASSERT_EQ(set_s2a(l.c, dir / "b.gguf", &err), 0) << err;
  EXPECT_EQ(l.c->s2a.tensors.count("first.only"), 0u) << "only the second file's tensors";
  EXPECT_EQ(l.c->n_folded, 2);
  EXPECT_FALSE(l.c->campplus_bound);
  EXPECT_TRUE(has(err, "confucius4: CAMPPlus bind failed (missing core tensors)\n")) << err;
  cam.add_tensor("campplus.xvector.tdnn.linear.weight", {4});
  cam.add_tensor("campplus.xvector.dense.linear.weight", {4});
  cam.add_tensor("campplus.xvector.block1.tdnnd1.linear1.weight", {4});
  // Chosen to reach the far end of the structure. Names count from 1 and arrays from 0, so
  // block3.tdnnd16 arrives in blocks[2].layers[15].
  cam.add_tensor("campplus.xvector.block3.tdnnd16.cam_layer.linear2.bias", {4});
  cam.add_tensor("campplus.head.layer2.0.shortcut.1.running_var", {4});
  ASSERT_TRUE(cam.write(dir / "b.gguf"));
  ASSERT_EQ(set_s2a(l.c, dir / "b.gguf", &err), 0) << err;
  EXPECT_TRUE(l.c->campplus_bound);
  EXPECT_TRUE(has(err, "confucius4: CAMPPlus style encoder bound from S2A GGUF\n")) << err;
  const c4::Campplus& k = l.c->campplus;
  // Sixteen entries although the file has a tensor for just one of them: the layer count is fixed,
  // not taken from the file.
  ASSERT_EQ(k.blocks[2].layers.size(), 16u);
  EXPECT_NE(k.blocks[2].layers[15].t[14], nullptr);
  EXPECT_EQ(k.blocks[1].dilation, 2);
  ASSERT_EQ(k.layer2.size(), 2u);
  EXPECT_NE(k.layer2[0].t[17], nullptr);
  // Only the first unit of the stage has stride 2; the second keeps the resolution.
  EXPECT_EQ(k.layer2[0].stride, 2);
  EXPECT_EQ(k.layer2[1].stride, 1);
  EXPECT_EQ(k.head_in.t[1], nullptr) << "the head convolution has no bias slot";

  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    const char* line;
  };
  const Case cases[] = {
      {"no prompt condition", [](GgufModel& m) { m.drop_tensor("prompt_cond"); },
       "confucius4: missing critical S2A tensors\n"},
      {"no encoder projection", [](GgufModel& m) { m.drop_tensor("encoder_proj.weight"); },
       "confucius4: missing critical S2A tensors\n"},
      {"a WaveNet of 5000 layers", [](GgufModel& m) { m.set_u32("confucius4.s2a.wavenet_num_layers", 5000); },
       "confucius4.s2a.wavenet_num_layers = 5000 is outside"},
      {"a negative hidden width", [](GgufModel& m) { m.set_i32("confucius4.s2a.estimator_hidden_dim", -512); },
       "confucius4.s2a.estimator_hidden_dim' = -512 does not fit"},
  };
  {
    // A four-dimensional pair is left as it is.
    GgufModel m = s2a_model();
    m.reshape_tensor("decoder.estimator.wavenet.cond_layer.conv.weight_v", {3, 4, 6, 2});
    ASSERT_TRUE(m.write(dir / "four.gguf"));
    ASSERT_EQ(set_s2a(l.c, dir / "four.gguf", &err), 0) << err;
    // Just the residual-skip pair is folded. The conditioning convolution has no plain weight in
    // this file, so its name must stay absent from the map.
    EXPECT_EQ(l.c->n_folded, 1);
    EXPECT_EQ(l.c->s2a.tensors.count("decoder.estimator.wavenet.cond_layer.conv.weight"), 0u);
  }
  // Each refusal has to leave the context empty. The first one runs right after four.gguf was
  // loaded, so it also shows that the flag is reset.
  for (const Case& c : cases) {
    GgufModel m = s2a_model();
    c.edit(m);
    ASSERT_TRUE(m.write(dir / "bad.gguf"));
    EXPECT_EQ(set_s2a(l.c, dir / "bad.gguf", &err), -1) << c.what;
    EXPECT_TRUE(has(err, c.line)) << c.what << "\n" << err;
    EXPECT_FALSE(l.c->s2a_loaded) << c.what;
    EXPECT_FALSE(l.c->campplus_bound) << c.what << ": the earlier model is released first";
  }
  EXPECT_EQ(set_s2a(l.c, dir / "none.gguf", &err), -1);
  EXPECT_TRUE(has(err, "confucius4: cannot open S2A GGUF '")) << err;
  // A null path or a null context is answered with the ordinary failure code.
  EXPECT_EQ(confucius4_tts_set_s2a_path(l.c, nullptr), -1);
  EXPECT_EQ(confucius4_tts_set_s2a_path(nullptr, "x"), -1);
}

TEST(Confucius4S2a, EditedValuesAreRefusedOrLoaded) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  GgufModel base = s2a_model();
  // The sweep edits keys that are present, so these two are added to bring the inputs of the mel
  // width under test.
  base.set_u32("confucius4.s2a.estimator_hidden_dim", 512).set_u32("confucius4.s2a.output_size", 80);
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    GgufModel m = base;
    e.apply(m);
    ASSERT_TRUE(m.write(dir / "s.gguf")) << e.name;
    const int32_t rc = set_s2a(l.c, dir / "s.gguf");
    EXPECT_TRUE(rc == 0 || rc == -1) << e.name;
    // The flag and the return code must agree, whatever the edit was.
    EXPECT_EQ(l.c->s2a_loaded, rc == 0) << e.name;
    if (rc == 0) {
      // Even with edited sizes the width must never reach 0; a halved remainder below 1 has to
      // give way to the output size.
      EXPECT_GE(l.c->mel_dim, 1) << e.name;
    }
  }
}

// Two tensors are enough for the vocoder loader. The session test later looks for that count in
// its output.
GgufModel vocoder_model() {
  GgufModel m("indextts-bigvgan");
  m.add_tensor("conv_pre.weight", {3, 4, 4}).add_tensor("conv_post.weight", {3, 4, 1});
  return m;
}

TEST(Confucius4Tts, VocoderAndW2vSettersReplaceOrEmptyTheirSlot) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  ASSERT_TRUE(vocoder_model().write(dir / "voc.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(confucius4_tts_set_vocoder_path(l.c, (dir / "voc.gguf").string().c_str()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "confucius4: BigVGAN vocoder loaded OK\n")) << err;
  EXPECT_NE(l.c->vocoder, nullptr);
  testing::internal::CaptureStderr();
  // The main model's own file serves as a valid GGUF that is not a vocoder. The vocoder loaded a
  // moment ago has to be released even though its replacement fails.
  EXPECT_EQ(confucius4_tts_set_vocoder_path(l.c, (dir / "m.gguf").string().c_str()), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "confucius4: failed to load BigVGAN vocoder '")) << err;
  EXPECT_EQ(l.c->vocoder, nullptr) << "a failed replacement leaves no vocoder";
  testing::internal::CaptureStderr();
  // Likewise a vocoder file is offered as the w2v encoder and must be turned down by its content.
  EXPECT_EQ(confucius4_tts_set_w2v_path(l.c, (dir / "voc.gguf").string().c_str()), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "confucius4: failed to load w2v-BERT GGUF '")) << err;
  EXPECT_EQ(l.c->w2v, nullptr);
  EXPECT_EQ(confucius4_tts_set_vocoder_path(l.c, nullptr), -1);
  EXPECT_EQ(confucius4_tts_set_w2v_path(nullptr, "x"), -1);
}

TEST(Confucius4Tts, TheW2vEncoderIsASidonModelWithOrWithoutItsDecoder) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  // The second pass replaces the encoder set by the first, so replacing a live one is covered as
  // well.
  for (bool encoder_only : {true, false}) {
    ASSERT_TRUE(sidon_test::model(encoder_only).write(dir / "w2v.gguf"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(confucius4_tts_set_w2v_path(l.c, (dir / "w2v.gguf").string().c_str()), 0) << encoder_only;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "confucius4: w2v-BERT encoder loaded (native T2S conditioning)\n")) << err;
    EXPECT_NE(l.c->w2v, nullptr);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(confucius4_tts_set_w2v_path(l.c, (dir / "none.gguf").string().c_str()), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(l.c->w2v, nullptr) << "the encoder held before is released, the slot stays empty";
}

TEST(Confucius4Tts, TheSessionOpensItUnderItsNamesWithItsSideFiles) {
  TempDir dir;
  ASSERT_TRUE(model().write(dir / "m.gguf"));
  // Side files are found by name in the model's directory; nothing in the calls below points to
  // them.
  ASSERT_TRUE(s2a_model().write(dir / "confucius4-tts-s2a-f16.gguf"));
  ASSERT_TRUE(vocoder_model().write(dir / "confucius4-tts-bigvgan-22k-q8_0.gguf"));
  // A w2v file that is not a sidon model: the open goes on without it.
  ASSERT_TRUE(vocoder_model().write(dir / "confucius4-tts-w2v-f16.gguf"));
  // The first name found is taken.
  ASSERT_TRUE(sidon_test::model(true).write(dir / "confucius4-tts-w2v-q8_0.gguf"));
  for (const char* name : {"confucius4-tts", "confucius4_tts", "confucius4"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    // The session opens quietly: only failures speak.
    EXPECT_FALSE(has(err, "S2A")) << name << "\n" << err;
    // The vocoder's loader prints this line itself, so it shows that the file was found although
    // Confucius4 stays quiet about success.
    EXPECT_TRUE(has(err, "indextts-voc: loaded 2 tensors from")) << name << "\n" << err;
    EXPECT_FALSE(has(err, "failed to load BigVGAN")) << name << "\n" << err;
    // The f16 file is picked and fails. The usable q8_0 file beside it is not tried as a second
    // choice, and the session opens without the encoder.
    EXPECT_TRUE(has(err, "confucius4: failed to load w2v-BERT GGUF")) << name << "\n" << err;
    orvikasr_session_close(s);
  }
  GgufModel bad = model();
  // The side files are still in place here, so the null session comes from the main model alone.
  bad.drop_tensor("final_norm.bias");
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_explicit((dir / "bad.gguf").string().c_str(), "confucius4", 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, nullptr);
  // Closing a null session must be harmless.
  orvikasr_session_close(s);
}

}  // namespace confucius4_tts_test
