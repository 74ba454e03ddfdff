// MioTTS and Voxtral TTS: their own reads and refusals, the cache, the
// tokenizer.json scanner, the comma lists, the tekken records, the semantic
// codebook side file and the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/tts_kv_loaders/kv_models.hpp"
#include "engine/tts_kv_loaders/kv_test_kit.hpp"
#include "families/miotts/miotts_tables.h"
#include "families/voxtral_tts/voxtral_tts_tables.h"
#include "ggml-backend.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace miotts_voxtral_test {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using tts_kv_kit::EnvGuard;
using tts_kv_models::mio_model;

// ------------------------------------------------------------------ MioTTS

struct Mio {
  // Stays null when the open fails or never runs, so the destructor may hand null to miotts_free.
  miotts_context* ctx = nullptr;
  std::string err;
  ~Mio() { miotts_free(ctx); }
};

// Opens into a caller's Mio instead of returning one, since a copy would leave two destructors
// freeing the same context. Stderr is captured around the init call alone, so `err` holds just
// what the loader printed. GoogleTest allows one stderr capture at a time, so a caller must end
// its own before calling this.
void open_mio(Mio& out, const fs::path& p, int32_t verbosity = 1) {
  miotts_context_params params = miotts_context_default_params();
  params.verbosity = verbosity;
  testing::internal::CaptureStderr();
  out.ctx = miotts_init_from_file(p.string().c_str(), params);
  out.err = testing::internal::GetCapturedStderr();
}

// Opens the unedited base model and follows it through the context: derived sizes, bound and
// absent tensors, the cleared cache, the weight bytes and the log lines.
TEST(MioTts, LoadsWithItsOwnReadsAFullCacheAndNoRequiredTensors) {
  TempDir dir;
  ASSERT_TRUE(mio_model().write(dir / "m.gguf"));
  Mio l;
  open_mio(l, dir / "m.gguf");
  ASSERT_NE(l.ctx, nullptr) << l.err;
  const miotts_context& c = *l.ctx;
  EXPECT_EQ(c.hp.head_dim, 8u);  // width / heads when the file has no head width
  // The base has no separate output matrix, so the token embedding is used for both.
  EXPECT_EQ(c.g.output, c.g.token_embd);
  EXPECT_NE(c.layers[1].q, nullptr);
  // Absent from the file: the pointer stays null and the load still succeeds.
  EXPECT_EQ(c.layers[1].k, nullptr);
  EXPECT_NE(c.prior_net[1].conv2_w, nullptr);
  EXPECT_NE(c.decoder[0].ffn_cond_b, nullptr);
  EXPECT_FALSE(c.has_upsampler);
  EXPECT_EQ(l.err.find("UpSampler"), std::string::npos);
  ASSERT_NE(c.kv.k, nullptr);
  // Both halves share one shape: head width 8, kKvPositions positions, 1 key/value head, 2 layers.
  for (const ggml_tensor* t : {c.kv.k, c.kv.v}) {
    EXPECT_EQ(t->type, GGML_TYPE_F16);
    EXPECT_EQ(t->ne[0], 8);
    EXPECT_EQ(t->ne[1], orvikasr::miotts::kKvPositions);
    EXPECT_EQ(t->ne[2], 1);
    EXPECT_EQ(t->ne[3], 2);
    // Starts at 1, not 0, so that a read which wrote nothing could not pass as a cleared cache.
    std::vector<uint16_t> raw(static_cast<size_t>(ggml_nelements(t)), 1);
    ggml_backend_tensor_get(t, raw.data(), 0, ggml_nbytes(t));
    for (uint16_t v : raw) ASSERT_EQ(v, 0u);
  }
  EXPECT_STREQ(c.kv.k->name, "kv_k");
  // One zero for each of the 4 elements that global_dim asks for.
  EXPECT_EQ(c.global_vec, std::vector<float>(4, 0.0f));
  // The weights are the file's bytes.
  std::vector<float> back(8);
  ggml_backend_tensor_get(c.g.fsq_b, back.data(), 0, 8 * sizeof(float));
  // Calling mio_model() again gives the expected values, which works because the kit fills a
  // tensor the same way each time. Random data would break this comparison.
  EXPECT_EQ(back, mio_model().values("codec.local_quantizer.proj_out.bias"));
  EXPECT_NE(l.err.find("miotts: 2 layers, 2 heads (1 KV), d=16, vocab=8\n"), std::string::npos) << l.err;
  EXPECT_NE(l.err.find("miotts: loaded OK (2 LLM layers, FSQ proj yes, prenet[0].wq yes, prenet_out_proj NO)\n"),
            std::string::npos)
      << l.err;
  EXPECT_FALSE(c.tokenizer_loaded);  // no tokens in the file and no tokenizer.json beside it
}

// Each case makes one edit to a fresh base model, then checks whether the file loads and that
// `line` occurs in the log. For refusals, `line` is the key or tensor at fault, so a load that
// fails for some other reason does not pass.
TEST(MioTts, FileCases) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    bool loads;
    const char* line;
  };
  // A stated head width of 4 overrides the derived 16 / 2 = 8. With zero prenet layers the prenet
  // tensor is still in the file, yet the log reports it EMPTY, because the count decides what is
  // bound. Zero heads must be refused before the head width is derived by dividing by them, and
  // 3000000 layers must be refused by key name.
  const Case cases[] = {
      {"head width given", [](GgufModel& m) { m.set_u32("miotts.head_dim", 4); }, true, "d=16"},
      {"no prenet", [](GgufModel& m) { m.set_u32("miotts.codec.wave_prenet_layers", 0); }, true, "prenet[0].wq EMPTY"},
      {"upsampler",
       [](GgufModel& m) {
         m.add_tensor("codec.wave_upsampler.upsample_layers.0.weight", {3, 4, 4});
       },
       true, "miotts: UpSampler loaded (44.1kHz v2 codec)\n"},
      {"norm in a block type", [](GgufModel& m) { m.retype_tensor("output_norm.weight", GGML_TYPE_F16); }, false,
       "output_norm.weight"},
      {"huge layer count", [](GgufModel& m) { m.set_u32("miotts.block_count", 3000000); }, false, "miotts.block_count"},
      {"no heads", [](GgufModel& m) { m.set_u32("miotts.attention.head_count", 0); }, false,
       "miotts.attention.head_count"},
      {"head width 0", [](GgufModel& m) { m.set_u32("miotts.head_dim", 0); }, false, "miotts.head_dim"},
  };
  for (const Case& c : cases) {
    // Directory, model and context are all new in each round, so no edit carries over into the
    // next case.
    TempDir dir;
    GgufModel m = mio_model();
    c.edit(m);
    ASSERT_TRUE(m.write(dir / "m.gguf")) << c.what;
    Mio l;
    open_mio(l, dir / "m.gguf");
    EXPECT_EQ(l.ctx != nullptr, c.loads) << c.what << "\n" << l.err;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    // Compared as std::string, since == on two const char pointers would compare addresses.
    if (l.ctx != nullptr && std::string(c.what) == "head width given") {
      EXPECT_EQ(l.ctx->kv.k->ne[0], 4);
    }
    if (l.ctx != nullptr && std::string(c.what) == "upsampler") {
      EXPECT_TRUE(l.ctx->has_upsampler);
    }
  }
}

// Shortens a good file in two ways, by its final byte and down to a single byte of the last
// tensor's data. The header stays whole in both, so the shortage only appears while tensor data
// are read, and the load must fail there naming that tensor.
TEST(MioTts, ACutFileIsRefusedNotBoundWithZeros) {
  TempDir dir;
  ASSERT_TRUE(mio_model().write(dir / "m.gguf"));
  const orvikasr_testkit::GgufLayout layout = orvikasr_testkit::read_layout(dir / "m.gguf");
  ASSERT_FALSE(layout.tensors.empty());
  const auto& last = layout.tensors.back();
  // GGUF tensor offsets count from the start of the data section, so data_offset has to be added
  // to get a position in the file.
  for (const size_t cut : {layout.file_size - 1, layout.data_offset + last.offset + 1}) {
    ASSERT_TRUE(orvikasr_testkit::copy_truncated(dir / "m.gguf", dir / "cut.gguf", cut));
    Mio l;
    open_mio(l, dir / "cut.gguf");
    EXPECT_EQ(l.ctx, nullptr) << cut;
    EXPECT_NE(l.err.find("miotts: short read on tensor '" + last.name + "'\n"), std::string::npos) << l.err;
  }
  // A path that does not exist fails earlier, with a different message.
  Mio missing;
  open_mio(missing, dir / "none.gguf");
  EXPECT_EQ(missing.ctx, nullptr);
  EXPECT_NE(missing.err.find("miotts: failed to load '"), std::string::npos) << missing.err;
}

// Binary mode keeps the bytes as given. The stream closes on return, so the text is on disk before
// a loader opens it.
void write_text(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// Runs the tokenizer.json reader over small texts, each on a newly opened context. The base
// model's vocab_size of 8 is the limit that decides which ids are accepted.
TEST(MioTts, TokenizerJsonCases) {
  struct Case {
    const char* what;
    std::string json;
    // The return value of miotts_load_tokenizer: 0 when a vocabulary was read, -1 when none was
    // usable.
    int32_t result;
    // Expected table length, which is the highest accepted id plus one and not the number of
    // entries: ids 0, 1 and 5 give 6.
    size_t vocab;
    // Pairs checked in both directions, from token to id and from id back to token.
    std::vector<std::pair<std::string, int32_t>> ids;
    // Merge pairs joined by one space, with their rank, which is their position in the list from
    // 0.
    std::vector<std::pair<std::string, int32_t>> merges;
    const char* line;
  };
  // The JSON is in raw literals, so the reader meets the backslashes itself. U+0120 in a
  // vocabulary key must come out as its UTF-8 bytes C4 A0; the expected string is split after \xA0
  // because a following "a" would be read as another hex digit. On the limit of 8, id 7 is kept
  // while 8 and 1000000 are skipped and counted, leaving 8 slots. For a token listed twice with
  // ids 0 and 3, the later id stands and the table has 4 slots.
  const Case cases[] = {
      {"code point escape",
       R"({"model":{"vocab":{"\u0120a": 0, "b": 1},"merges":[["\u0120", "a"]]}})",
       0,
       2,
       {{"\xC4\xA0"
         "a",
         0},
        {"b", 1}},
       {{"\\u0120 a", 0}},
       "miotts: tokenizer: 2 tokens, 1 merges, 2 token_to_id entries\n"},
      {"gaps",
       R"({"vocab":{"a":0,"b":1,"c":5}})",
       0,
       6,
       {{"a", 0}, {"b", 1}, {"c", 5}},
       {},
       "miotts: tokenizer: 6 tokens, 0 merges, 3 token_to_id entries\n"},
      {"ids past the vocabulary",
       R"({"vocab":{"a":0,"far":1000000,"edge":8,"b":7}})",
       0,
       8,
       {{"a", 0}, {"b", 7}},
       {},
       "2 vocab entries with ids at or above vocab_size 8 skipped"},
      {"escapes",
       R"({"vocab":{"q\"t":0,"s\\b":1,"n\nx":2,"k\/":3,"short\u12":4}})",
       0,
       5,
       {{"q\"t", 0}, {"s\\b", 1}, {"n\nx", 2}, {"k\\/", 3}, {"short12", 4}},
       {},
       "5 token_to_id entries"},
      {"a later duplicate wins", R"({"vocab":{"a":0,"a":3}})", 0, 4, {{"a", 3}}, {}, "4 tokens"},
      {"added tokens",
       R"({"added_tokens":[{"id": 6, "content": "<|x|>"}],"vocab":{"a":0}})",
       0,
       7,
       {{"<|x|>", 6}, {"a", 0}},
       {},
       "7 tokens"},
      {"an added id past the vocabulary",
       R"({"added_tokens":[{"id": 99, "content": "<|x|>"}],"vocab":{"a":0}})",
       0,
       1,
       {{"a", 0}},
       {},
       "1 added tokens with ids at or above vocab_size 8 skipped"},
      {"special at another id",
       R"({"vocab":{"<|im_end|>":1}})",
       0,
       2,
       {{"<|im_end|>", 1}},
       {},
       "miotts: WARNING: '<|im_end|>' has id 1, expected 151645\n"},
      {"single-string merges",
       R"({"vocab":{"a":0},"merges":["a b","c d"]})",
       0,
       1,
       {},
       {{"a b", 0}, {"c d", 1}},
       "2 merges"},
      {"no vocabulary", R"({"merges":[]})", -1, 0, {}, {}, ""},
      {"empty vocabulary", R"({"vocab":{}})", -1, 0, {}, {}, ""},
      {"only ids past the vocabulary", R"({"vocab":{"z":9}})", -1, 0, {}, {}, ""},
  };
  TempDir dir;
  ASSERT_TRUE(mio_model().write(dir / "m.gguf"));
  for (const Case& c : cases) {
    // Opened again for each case, because loading a tokenizer changes the context's maps. At
    // verbosity 0 the tokenizer lines checked below must still be printed.
    Mio l;
    open_mio(l, dir / "m.gguf", 0);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    // Not named tokenizer.json, which the loader would pick up by itself when opening the model in
    // this directory.
    write_text(dir / "t.json", c.json);
    testing::internal::CaptureStderr();
    EXPECT_EQ(miotts_load_tokenizer(l.ctx, (dir / "t.json").string().c_str()), c.result) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << c.what << "\n" << err;
    EXPECT_EQ(l.ctx->tokenizer_loaded, c.result == 0) << c.what;
    EXPECT_EQ(l.ctx->vocab.size(), c.vocab) << c.what;
    for (const auto& [tok, id] : c.ids) {
      auto it = l.ctx->token_to_id.find(tok);
      // Stops the test before the iterator is dereferenced when the token is missing.
      ASSERT_NE(it, l.ctx->token_to_id.end()) << c.what << " " << tok;
      EXPECT_EQ(it->second, id) << c.what << " " << tok;
      EXPECT_EQ(l.ctx->vocab[static_cast<size_t>(id)], tok) << c.what;
    }
    for (const auto& [merge, rank] : c.merges) {
      auto it = l.ctx->merge_rank.find(merge);
      ASSERT_NE(it, l.ctx->merge_rank.end()) << c.what << " " << merge;
      EXPECT_EQ(it->second, rank) << c.what;
    }
  }
  Mio l;
  open_mio(l, dir / "m.gguf", 0);
  // A null context, a null path and an unreadable file all return -1.
  EXPECT_EQ(miotts_load_tokenizer(nullptr, "x"), -1);
  EXPECT_EQ(miotts_load_tokenizer(l.ctx, nullptr), -1);
  EXPECT_EQ(miotts_load_tokenizer(l.ctx, (dir / "absent.json").string().c_str()), -1);
}

// Checks where the tokenizer comes from. Both models sit in a directory with a tokenizer.json: the
// one without tokens falls back to that file, and the one with its own tokens must ignore it.
TEST(MioTts, TheTokenizerComesFromTheFileOrFromBesideIt) {
  TempDir dir;
  write_text(dir / "tokenizer.json", R"({"vocab":{"j":0,"k":1}})");
  ASSERT_TRUE(mio_model().write(dir / "m.gguf"));
  {
    Mio l;
    open_mio(l, dir / "m.gguf");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_TRUE(l.ctx->tokenizer_loaded);
    EXPECT_EQ(l.ctx->token_to_id.at("k"), 1);
    EXPECT_NE(l.err.find("miotts: tokenizer (auto): loaded from " + (dir / "tokenizer.json").string() + "\n"),
              std::string::npos)
        << l.err;
  }
  GgufModel m = mio_model();
  // "x" appears at ids 0 and 2, and the later one is what the lookup returns.
  m.set_str_array("tokenizer.ggml.tokens", {"x", "y", "x"}).set_str_array("tokenizer.ggml.merges", {"x y"});
  ASSERT_TRUE(m.write(dir / "t.gguf"));
  Mio l;
  open_mio(l, dir / "t.gguf");
  ASSERT_NE(l.ctx, nullptr) << l.err;
  EXPECT_EQ(l.ctx->token_to_id.at("x"), 2);
  // "j" exists only in the side file, so its absence shows that the two sources are not merged.
  EXPECT_EQ(l.ctx->token_to_id.count("j"), 0u);
  EXPECT_NE(l.err.find("miotts: tokenizer (GGUF): 3 tokens, 1 merges\n"), std::string::npos) << l.err;
  EXPECT_EQ(l.err.find("(auto)"), std::string::npos);
}

// Opens the model through the public session call under both spellings of the backend name, then
// checks that a file the loader refuses gives a null session.
TEST(MioTts, TheSessionOpensItUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(mio_model().write(dir / "m.gguf"));
  for (const char* name : {"miotts", "mio-tts"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    // The capture ends before the assertion, which may leave the test and needs the text for its
    // message.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
  GgufModel bad = mio_model();
  // Zero key/value heads is invalid, so the refusal has to travel up through the session call.
  bad.set_u32("miotts.attention.head_count_kv", 0);
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "bad.gguf").string().c_str(), "miotts", 1), nullptr);
  // Ends the capture and drops the text; left open, it would collide with the next test's capture.
  testing::internal::GetCapturedStderr();
}

// ------------------------------------------------------------ Voxtral TTS

namespace vt = orvikasr::voxtral_tts;

// A blob of `n` records "p<i>" as one float per byte.
std::vector<float> blob(int n, bool cut_last = false) {
  // A record is its length, a zero, then its characters: blob(1) is {2, 0, 112, 48}. "p10" and
  // later take five floats instead of four, so blob(25) has 10 x 4 + 15 x 5 = 115. With `cut_last`
  // the final record claims 10 characters more than are present, so it runs past the end.
  std::vector<float> out;
  for (int i = 0; i < n; ++i) {
    const std::string s = "p" + std::to_string(i);
    out.push_back(static_cast<float>(s.size() + (cut_last && i == n - 1 ? 10 : 0)));
    out.push_back(0.0f);
    for (char ch : s) out.push_back(static_cast<float>(static_cast<unsigned char>(ch)));
  }
  return out;
}

// The Voxtral base model, with sizes the tests calculate from: 1010 - 1000 leaves room for ten
// active records out of 25, and a codebook of 4 entries by 8 needs 32 values. No codebook tensor
// is stored, so tests can supply one themselves.
GgufModel vox_model() {
  GgufModel m("voxtral_tts");
  m.set_u32("voxtral_tts.llm.n_layers", 1).set_u32("voxtral_tts.fm.n_layers", 1);
  m.set_u32("voxtral_tts.semantic_codebook_size", 4).set_u32("voxtral_tts.codec.semantic_dim", 8);
  m.set_u32("voxtral_tts.llm.vocab_size", 1010).set_u32("tokenizer.tekken.n_specials", 1000);
  // Just two of the 1000 declared specials have a text.
  m.set_str_array("tokenizer.tekken.specials", {"<unk>", "<s>"});
  // The lists set the structure: two strides make two convolutions, and "1,3" makes one stage of
  // one block and one of three. The tensors conv.1 and tfm.1.blk.2 below are the last positions
  // these allow.
  m.set_str("voxtral_tts.codec.conv_strides", "1,2").set_str("voxtral_tts.codec.tfm_lengths", "1,3");
  m.set_str_array("voxtral_tts.voice_names", {"zed"});
  // Rows for the default special ids (up to 42).
  m.add_tensor("token_embd.weight", {16, 64}, GGML_TYPE_F16).add_tensor("output_norm.weight", {16});
  m.add_tensor("blk.0.attn_q.weight", {16, 16}).add_tensor("fm.blk.0.ffn_down.weight", {16, 16});
  m.add_tensor("codec.dec.conv.1.bias", {8}).add_tensor("codec.dec.tfm.1.blk.2.ffn_scale", {16});
  // Stored out of alphabetical order, so the loading test can see that the voices come back
  // sorted.
  m.add_tensor("voice.bob", {16, 3}).add_tensor("voice.alice", {16, 2});
  const std::vector<float> b = blob(25);
  m.add_tensor("tokenizer.tekken.vocab_tensor", {static_cast<int64_t>(b.size())}, GGML_TYPE_F32, b);
  return m;
}

// Owns the context as Mio does; voxtral_tts_free gets null after a failed open.
struct Vox {
  voxtral_tts_context* ctx = nullptr;
  std::string err;
  ~Vox() { voxtral_tts_free(ctx); }
};

// The counterpart of open_mio, but with the default verbosity, at which the lines checked below
// are expected.
void open_vox(Vox& out, const fs::path& p) {
  voxtral_tts_context_params params = voxtral_tts_context_default_params();
  testing::internal::CaptureStderr();
  out.ctx = voxtral_tts_init_from_file(p.string().c_str(), params);
  out.err = testing::internal::GetCapturedStderr();
}

TEST(VoxtralTts, LoadsTheNetworksVoicesAndRecords) {
  TempDir dir;
  ASSERT_TRUE(vox_model().write(dir / "m.gguf"));
  Vox l;
  open_vox(l, dir / "m.gguf");
  ASSERT_NE(l.ctx, nullptr) << l.err;
  const voxtral_tts_context& c = *l.ctx;
  EXPECT_EQ(c.conv_strides, (std::vector<int32_t>{1, 2}));
  // The file gives no kernel list, so the default of four remains, while the number of
  // convolutions follows the two strides.
  EXPECT_EQ(c.conv_kernels, (std::vector<int32_t>{3, 4, 4, 4}));
  ASSERT_EQ(c.convs.size(), 2u);
  EXPECT_NE(c.convs[1].b, nullptr);
  ASSERT_EQ(c.stages.size(), 2u);
  EXPECT_EQ(c.stages[0].size(), 1u);
  ASSERT_EQ(c.stages[1].size(), 3u);
  EXPECT_NE(c.stages[1][2].ffn_scale, nullptr);
  EXPECT_NE(c.fm[0].down, nullptr);
  ASSERT_EQ(c.voices.size(), 2u);
  EXPECT_EQ(c.voices.begin()->first, "alice");
  EXPECT_EQ(c.voices.rbegin()->first, "bob");
  // The name list comes from the voice_names key and not from the voice tensors, and ends with a
  // null pointer.
  EXPECT_STREQ(c.voice_name_ptrs[0], "zed");
  EXPECT_EQ(c.voice_name_ptrs[1], nullptr);
  // 1010 - 1000 specials: the first ten records are mapped, all 25 listed.
  ASSERT_EQ(c.pieces.size(), 1025u);
  EXPECT_EQ(c.pieces[0], "<unk>");
  // Special ids without a text keep an empty slot, so that ordinary pieces still begin at 1000.
  EXPECT_EQ(c.pieces[2], "");
  EXPECT_EQ(c.pieces[1000], "p0");
  EXPECT_EQ(c.pieces[1024], "p24");
  // Record 9 lands at 1000 + 9 and is the last active one. "p10" is listed among the pieces but
  // gets no id.
  EXPECT_EQ(c.piece_ids.at("p9"), 1009);
  EXPECT_EQ(c.piece_ids.count("p10"), 0u);
  EXPECT_EQ(c.piece_ids.count(""), 0u);
  EXPECT_EQ(c.tokenizer.n_records(), 10u);
  EXPECT_NE(l.err.find("voxtral_tts: tekken vocab: 10 active BPE pieces, 15 inactive tail entries ignored "
                       "(llm_vocab_size=1010, 1000 specials)\n"),
            std::string::npos)
      << l.err;
  EXPECT_NE(l.err.find("voxtral_tts: 2 voices, 1025 tokens loaded\n"), std::string::npos) << l.err;
  // A file without a codebook still loads; the codebook is simply left empty.
  EXPECT_TRUE(c.semantic_codebook.empty());
  EXPECT_EQ(c.ode_steps, 8);
}

// Calls build_vocab directly, with no model file. `pieces` counts special slots plus all complete
// records, while `active` and `inactive` split those records at the limit.
TEST(VoxtralTts, VocabularyCases) {
  struct Case {
    const char* what;
    std::vector<float> blob;
    uint32_t vocab_size, n_specials;
    std::vector<std::string> specials;
    size_t pieces;
    int32_t active, inactive;
  };
  // With three specials and two given, slot 2 stays blank and "p0" gets id 3, so 3 + 2 = 5 pieces.
  // When two are given for a count of 1, the count wins: 1 + 1 = 2. A last record that runs past
  // the end is dropped, leaving 2 of 3. A vocabulary of 2 with 2 specials sets no limit, so all
  // four records are active and there are 2 + 4 = 6 pieces.
  const Case cases[] = {
      {"1010 / 1000 / 25", blob(25), 1010, 1000, {}, 1025, 10, 15},
      {"three specials, two given", blob(2), 100, 3, {"a", "b"}, 5, 2, 0},
      {"more specials than the count", blob(1), 100, 1, {"a", "b"}, 2, 1, 0},
      {"a cut last record", blob(3, true), 100, 0, {}, 2, 2, 0},
      {"no limit when the vocabulary is not above the specials", blob(4), 2, 2, {}, 6, 4, 0},
      {"empty blob", {}, 100, 0, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Narrows each float to a byte. This is exact, since blob() only produces whole numbers below
    // 256.
    std::vector<uint8_t> bytes(c.blob.begin(), c.blob.end());
    std::vector<std::string> pieces;
    std::unordered_map<std::string, int32_t> ids;
    orvikasr::core_tekken::Tokenizer tok;
    const vt::VocabCounts n = vt::build_vocab(bytes, c.n_specials, c.specials,
                                              vt::active_limit(c.vocab_size, c.n_specials), pieces, ids, tok);
    EXPECT_EQ(pieces.size(), c.pieces) << c.what;
    EXPECT_EQ(n.active, c.active) << c.what;
    EXPECT_EQ(n.inactive, c.inactive) << c.what;
    if (std::string(c.what) == "three specials, two given") {
      EXPECT_EQ(ids.at("a"), 0);
      EXPECT_EQ(ids.at("b"), 1);
      EXPECT_EQ(pieces[2], "");
      EXPECT_EQ(ids.at("p0"), 3);
    }
  }
}

// Tests the list parser alone, then through a model file. One trailing comma is accepted, but an
// empty item between commas, a lone comma, stray letters, a negative number and a value too large
// for int32_t are refused.
TEST(VoxtralTts, CommaLists) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int32_t> values;
  };
  const Case cases[] = {
      {"1,2,2,2", true, {1, 2, 2, 2}},
      {"1,3", true, {1, 3}},
      {"4,", true, {4}},
      {"", true, {}},
      {"-1,2", false, {}},
      {"a,2", false, {}},
      {"1,,2", false, {}},
      {"2x", false, {}},
      {"99999999999", false, {}},
      {",", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> out;
    testing::internal::CaptureStderr();
    const bool ok = vt::parse_int_list(c.text, "voxtral_tts.codec.tfm_lengths", 0, 1024, 64, out);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << c.text;
    // The output is compared only after success; a refusal promises an error naming the key and
    // nothing about `out`.
    if (ok) {
      EXPECT_EQ(out, c.values) << c.text;
    } else {
      EXPECT_NE(err.find("voxtral_tts.codec.tfm_lengths"), std::string::npos) << err;
    }
  }
  // In a file: refused with the key named, never sized by the value.
  for (const char* bad : {"-3", "x", "1,-1"}) {
    TempDir dir;
    GgufModel m = vox_model();
    m.set_str("voxtral_tts.codec.tfm_lengths", bad);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    Vox l;
    open_vox(l, dir / "m.gguf");
    EXPECT_EQ(l.ctx, nullptr) << bad;
    EXPECT_NE(l.err.find("voxtral_tts.codec.tfm_lengths"), std::string::npos) << l.err;
  }
}

// Covers the sources of the semantic codebook and how each one fails. A short side file is
// reported and the model still loads without a codebook, whereas a tensor in the model file that
// is too small refuses the whole load.
TEST(VoxtralTts, SemanticCodebookFromTheFileOrASideFile) {
  TempDir dir;
  ASSERT_TRUE(vox_model().write(dir / "m.gguf"));
  // Codebook size times semantic dimension, as set in vox_model().
  const size_t n = 4 * 8;
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = 0.25f * static_cast<float>(i);
  auto write_raw = [&](const fs::path& p, size_t count) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)));
  };
  write_raw(dir / "cb.bin", n);
  // One value short, hence the 31/32 in the expected message.
  write_raw(dir / "short.bin", n - 1);
  {
    // The variable must be set before the model is opened, and it is unset when the block ends, so
    // the next block starts without it.
    EnvGuard e("ORVIKASR_VOXTRAL_TTS_SEMANTIC_CB", (dir / "cb.bin").string().c_str());
    Vox l;
    open_vox(l, dir / "m.gguf");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    // Exact equality holds because the side file has the same raw floats.
    EXPECT_EQ(l.ctx->semantic_codebook, values);
    EXPECT_NE(l.err.find("voxtral_tts: semantic_cb side-loaded from "), std::string::npos) << l.err;
  }
  {
    EnvGuard e("ORVIKASR_VOXTRAL_TTS_SEMANTIC_CB", (dir / "short.bin").string().c_str());
    Vox l;
    open_vox(l, dir / "m.gguf");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_TRUE(l.ctx->semantic_codebook.empty());
    EXPECT_NE(l.err.find("voxtral_tts: semantic_cb side-load short read (31/32)\n"), std::string::npos) << l.err;
  }
  {
    // The tensor in the file wins; a quantised one is read through its to-float routine.
    GgufModel m = vox_model();
    // Q8_0 packs 32 values to a block, so a row of 8 cannot be stored and rows of 32 are used.
    // That makes 128 values, of which the first 32 are kept.
    m.add_tensor("codec.semantic_cb.weight", {32, 4}, GGML_TYPE_Q8_0);
    ASSERT_TRUE(m.write(dir / "q.gguf"));
    // Points at the short file on purpose: if the side file were preferred, the codebook would
    // come out empty.
    EnvGuard e("ORVIKASR_VOXTRAL_TTS_SEMANTIC_CB", (dir / "short.bin").string().c_str());
    Vox l;
    open_vox(l, dir / "q.gguf");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    ASSERT_EQ(l.ctx->semantic_codebook.size(), n);
    const std::vector<float> src = m.values("codec.semantic_cb.weight");
    // Quantising loses precision, so the values are compared within a tolerance.
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(l.ctx->semantic_codebook[i], src[i], 0.02f) << i;
  }
  GgufModel small = vox_model();
  // 8 x 3 = 24 values against the 4 x 8 = 32 needed.
  small.add_tensor("codec.semantic_cb.weight", {8, 3});
  ASSERT_TRUE(small.write(dir / "s.gguf"));
  Vox l;
  open_vox(l, dir / "s.gguf");
  EXPECT_EQ(l.ctx, nullptr);
  EXPECT_NE(l.err.find("codec.semantic_cb.weight holds 24 values, fewer than 32"), std::string::npos) << l.err;
}

// Sets the flow step count through the environment. 16 is taken and announced, while zero and
// negative values fall back to the default of 8 without the notice.
TEST(VoxtralTts, FlowStepsSwitch) {
  TempDir dir;
  ASSERT_TRUE(vox_model().write(dir / "m.gguf"));
  struct Case {
    const char* value;
    int32_t steps;
  };
  for (const Case& c : {Case{"16", 16}, Case{"0", 8}, Case{"-3", 8}, Case{"", 8}}) {
    EnvGuard e("ORVIKASR_VOXTRAL_TTS_FM_STEPS", c.value);
    Vox l;
    open_vox(l, dir / "m.gguf");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_EQ(l.ctx->ode_steps, c.steps) << c.value;
    // Compares two conditions, so the notice has to be present for a changed count and absent for
    // the default.
    EXPECT_EQ(l.err.find("non-default") != std::string::npos, c.steps != 8) << c.value;
  }
}

// An empty or null path returns null and prints nothing, while a path that cannot be opened is
// reported by name. Freeing null must do nothing.
TEST(VoxtralTts, EmptyOrMissingPaths) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(voxtral_tts_init_from_file("", voxtral_tts_context_default_params()), nullptr);
  EXPECT_EQ(voxtral_tts_init_from_file(nullptr, voxtral_tts_context_default_params()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  Vox l;
  open_vox(l, "/nonexistent/m.gguf");
  EXPECT_EQ(l.ctx, nullptr);
  EXPECT_NE(l.err.find("voxtral_tts: failed to open '/nonexistent/m.gguf'\n"), std::string::npos) << l.err;
  voxtral_tts_free(nullptr);
}

TEST(VoxtralTts, TheSessionOpensIt) {
  TempDir dir;
  ASSERT_TRUE(vox_model().write(dir / "m.gguf"));
  testing::internal::CaptureStderr();
  // The session's name has a hyphen, while the architecture name stored in the file has an
  // underscore.
  orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), "voxtral-tts", 1);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr) << err;
  orvikasr_session_close(s);
}

}  // namespace miotts_voxtral_test
