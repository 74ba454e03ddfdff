// The embedding library through its C interface on model files written by
// the tests: each tower against the numpy forward pass of
// reference_forward.py, the tokenizers against tables worked out by hand,
// and the handle rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "embed_fixture.hpp"
#include "orvikembed.h"

namespace {

using embed_test::GgufModel;
using embed_test::TempDir;

// Gives the comma-separated form the reference script takes for ids and token types: {2, 4, 3}
// becomes "2,4,3", with no trailing comma, and an empty vector an empty string.
std::string join_ints(const std::vector<int32_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

// Has the script write its result to `out` as raw float32 values and reads them back. `args` goes
// into the shell command as it stands, so callers put their own quotes around paths and around
// lists that contain a semicolon.
std::vector<float> reference(const std::string& args, const std::filesystem::path& out) {
  const std::string cmd =
      "/usr/bin/python3 '" EMBED_TEST_DIR "/reference_forward.py' " + args + " '" + out.string() + "'";
  // A failed script returns before `out` is opened. Tests reuse one output name across cases, so
  // reading on would compare against the previous case's values.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  // A size mismatch leaves this helper before the loop can index past the shorter vector. ASSERT
  // ends only this function, and the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

// Owns one library handle for its scope. `p` is null when the model could not be loaded, which
// tests check before they encode.
struct Ctx {
  orvikembed_ctx* p;
  explicit Ctx(const std::filesystem::path& path, int32_t threads = 1) : p(orvikembed_init(path.c_str(), threads)) {}
  ~Ctx() { orvikembed_free(p); }
  // Copies the values out at once, because the returned pointer belongs to the library and a later
  // call may replace what it points to. A refused call becomes an empty vector, which the callers'
  // size checks catch.
  std::vector<float> encode(const std::string& text) const {
    int32_t n = 0;
    const float* v = orvikembed_encode(p, text.c_str(), &n);
    return v ? std::vector<float>(v, v + n) : std::vector<float>();
  }
};

class EmbedLibrary : public testing::Test {
 protected:
  // A test that needs two models at once must pass a second name, or the later file would
  // overwrite the first. The check is EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::filesystem::path write(const GgufModel& m, const char* name = "model.gguf") {
    const auto path = dir_.path / name;
    EXPECT_TRUE(m.write(path));
    return path;
  }
  TempDir dir_;
};

TEST_F(EmbedLibrary, TextEmbedderMatchesTheReferenceAndTruncatesAtTheContext) {
  const auto path = write(embed_test::bert_model("bert"));
  Ctx ctx(path);
  ASSERT_NE(ctx.p, nullptr) << orvikembed_last_error();
  EXPECT_EQ(orvikembed_is_reranker(ctx.p), 0);
  struct Case {
    std::string text;
    std::vector<int32_t> ids;
  };
  std::string long_text;
  // Thirty words against the default context of 16: the begin and end markers take two places, so
  // 14 "hello" ids remain and the end marker must survive the cut.
  for (int i = 0; i < 30; ++i) long_text += "hello ";
  std::vector<int32_t> long_ids{2};
  for (int i = 0; i < 14; ++i) long_ids.push_back(4);
  long_ids.push_back(3);
  // "Hello worlds" is lower-cased and split into hello (4), world (5) and ##s (6), between [CLS]
  // (2) and [SEP] (3).
  const Case cases[] = {{"Hello worlds", {2, 4, 5, 6, 3}}, {long_text, long_ids}};
  for (const Case& c : cases) {
    const std::vector<float> got = ctx.encode(c.text);
    const std::string types = join_ints(std::vector<int32_t>(c.ids.size(), 0));
    const auto want = reference("'" + path.string() + "' bert " + join_ints(c.ids) + " " + types, dir_.path / "ref");
    expect_close(got, want, 1e-4f);
  }
}

TEST_F(EmbedLibrary, RerankerScoresEachPairAsTheReference) {
  const auto path = write(embed_test::bert_model("bert-rerank"));
  Ctx ctx(path);
  ASSERT_NE(ctx.p, nullptr) << orvikembed_last_error();
  EXPECT_EQ(orvikembed_is_reranker(ctx.p), 1);
  const char* docs[] = {"world", "the cat."};
  // NaN compares false with everything, so a score the call leaves unwritten fails the closeness
  // check below.
  float scores[2] = {NAN, NAN};
  ASSERT_EQ(orvikembed_rerank_batch(ctx.p, "hello", docs, 2, scores), 2) << orvikembed_last_error();
  // Each pair is laid out as [CLS] query [SEP] document [SEP]. For "the cat." the document part is
  // the (15), cat (17) and the full stop (10).
  const std::vector<std::vector<int32_t>> ids = {{2, 4, 3, 5, 3}, {2, 4, 3, 15, 17, 10, 3}};
  for (size_t i = 0; i < ids.size(); ++i) {
    std::vector<int32_t> types(ids[i].size(), 1);
    // [CLS], the one-token query and its [SEP] are segment 0; the document and the closing [SEP]
    // keep segment 1. The fixed three positions hold only while the query is a single token.
    types[0] = types[1] = types[2] = 0;
    const auto want =
        reference("'" + path.string() + "' bert-rerank " + join_ints(ids[i]) + " " + join_ints(types), dir_.path / "r");
    ASSERT_EQ(want.size(), 1u);
    // The tolerance is absolute up to a magnitude of 1 and relative above it: a reference score of
    // 20 allows 0.002.
    EXPECT_NEAR(scores[i], want[0], 1e-4f * std::max(1.0f, std::fabs(want[0])));
  }
  // A reranker embeds nothing, an embedder reranks nothing.
  int32_t n = 7;
  // `n` starts at 7 so that the zero checked next can only come from the refused call.
  EXPECT_EQ(orvikembed_encode(ctx.p, "hello", &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_NE(std::string(orvikembed_last_error()).find("reranker"), std::string::npos);
  Ctx embedder(write(embed_test::bert_model("bert"), "e.gguf"));
  EXPECT_EQ(orvikembed_rerank_batch(embedder.p, "hello", docs, 2, scores), -1);
  // With no documents the call succeeds with a count of 0, even with a null score array.
  EXPECT_EQ(orvikembed_rerank_batch(ctx.p, "hello", docs, 0, nullptr), 0);
}

TEST_F(EmbedLibrary, ClipTextTowerMatchesTheReference) {
  const auto path = write(embed_test::clip_text_model());
  Ctx ctx(path);
  ASSERT_NE(ctx.p, nullptr) << orvikembed_last_error();
  const auto got = ctx.encode("ABC ab");
  // The text is lower-cased, so "ABC" is abc</w> (9) and "ab" is ab</w> (10), between the start
  // (0) and end (1) tokens. This tower's reference takes no token types.
  const auto want = reference("'" + path.string() + "' clip-text 0,9,10,1", dir_.path / "ref");
  expect_close(got, want, 1e-4f);
}

TEST_F(EmbedLibrary, ClipImageTowerMatchesTheReferenceWithTheCentreCrop) {
  const auto path = write(embed_test::clip_vision_model());
  orvikembed_vit* vit = orvikembed_vit_init(path.c_str(), 2);
  ASSERT_NE(vit, nullptr) << orvikembed_last_error();
  EXPECT_EQ(orvikembed_vit_dim(vit), 16);
  std::mt19937 rng(5);
  struct Size {
    int32_t w, h;
  };
  // The shorter side already equals the model's image size of 28, so these cases test the crop
  // without any resampling: 28x40 loses 6 rows at the top and bottom, 44x28 loses 8 columns at
  // each side.
  for (Size s : {Size{28, 28}, Size{28, 40}, Size{44, 28}}) {
    std::vector<uint8_t> rgb(static_cast<size_t>(s.w) * s.h * 3);
    for (auto& b : rgb) b = static_cast<uint8_t>(rng() & 0xFF);
    const auto png = dir_.path / "frame.png";
    ASSERT_TRUE(embed_test::write_png(png, s.w, s.h, rgb));
    // The reference reads bare pixels while the library decodes the PNG of the same buffer. The
    // stream is a temporary, so it is flushed and closed at the end of this statement, before the
    // script opens the file.
    std::ofstream(dir_.path / "frame.rgb", std::ios::binary)
        .write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    int32_t n = 0;
    const float* v = orvikembed_vit_encode_file(vit, png.c_str(), &n);
    ASSERT_NE(v, nullptr) << orvikembed_last_error();
    const std::vector<float> got(v, v + n);
    const auto want = reference("'" + path.string() + "' clip-vision '" + (dir_.path / "frame.rgb").string() + "' " +
                                    std::to_string(s.w) + " " + std::to_string(s.h),
                                dir_.path / "ref");
    expect_close(got, want, 1e-4f);
  }
  // A larger picture is scaled down first; an unreadable one is refused.
  std::vector<uint8_t> big(64 * 50 * 3, 128);
  // Scaled pictures are checked only for success and vector length, not against the reference.
  ASSERT_TRUE(embed_test::write_png(dir_.path / "big.png", 64, 50, big));
  int32_t n = 0;
  EXPECT_NE(orvikembed_vit_encode_file(vit, (dir_.path / "big.png").c_str(), &n), nullptr) << orvikembed_last_error();
  EXPECT_EQ(n, 16);
  std::ofstream(dir_.path / "bad.png") << "not an image";
  EXPECT_EQ(orvikembed_vit_encode_file(vit, (dir_.path / "bad.png").c_str(), &n), nullptr);
  EXPECT_NE(std::string(orvikembed_last_error()).find("PNG"), std::string::npos);
  EXPECT_EQ(orvikembed_vit_encode_file(vit, (dir_.path / "none.png").c_str(), &n), nullptr);
  EXPECT_NE(std::string(orvikembed_last_error()).find("image file not found"), std::string::npos);
  orvikembed_vit_free(vit);
}

TEST_F(EmbedLibrary, QuantisedMatricesGiveTheSameDirection) {
  const auto f32 = write(embed_test::bert_model("bert"), "f32.gguf");
  const auto q8 = write(embed_test::bert_model("bert", {}, GGML_TYPE_Q8_0), "q8.gguf");
  Ctx a(f32), b(q8);
  ASSERT_NE(b.p, nullptr) << orvikembed_last_error();
  const auto va = a.encode("hello world"), vb = b.encode("hello world");
  ASSERT_EQ(va.size(), vb.size());
  double dot = 0;
  // The dot product equals the cosine only for vectors of unit length, so the bound of 0.99 checks
  // length as well as direction.
  for (size_t i = 0; i < va.size(); ++i) dot += static_cast<double>(va[i]) * vb[i];
  EXPECT_GT(dot, 0.99);
}

TEST_F(EmbedLibrary, ResultsStayUntilTheNextCallAndHandlesServeOneThreadAtATime) {
  Ctx ctx(write(embed_test::bert_model("bert")));
  ASSERT_NE(ctx.p, nullptr);
  // Both expected vectors are made on one thread before sharing starts. The later comparisons are
  // exact, so the same text must give bit-identical values on every call.
  const std::vector<float> want_a = ctx.encode("hello"), want_b = ctx.encode("the cat");
  int32_t n = 0;
  const float* first = orvikembed_encode(ctx.p, "hello", &n);
  const std::vector<float> copy(first, first + n);
  EXPECT_EQ(copy, want_a);
  // Four threads share the handle; each sees its own text's vector.
  std::vector<std::thread> threads;
  // One counter per thread, so the increments need no lock; the counters are read only after the
  // joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The wrapper copies the result after the library call has returned and holds no lock, so
        // this passes dependably only if another thread's call leaves this thread's result alone.
        if (ctx.encode(t % 2 ? "the cat" : "hello") != (t % 2 ? want_b : want_a)) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

struct TokenCase {
  const char* text;
  std::vector<int32_t> ids;  // between the begin and end markers
};

// The embedder's ids are read back through a one-layer model whose output
// is the reference's for those ids: the tokenizer is what is compared.
void expect_tokens(GgufModel m, const std::vector<TokenCase>& cases, const std::filesystem::path& dir, int32_t bos,
                   int32_t eos) {
  const auto path = dir / "tok.gguf";
  ASSERT_TRUE(m.write(path));
  Ctx ctx(path);
  ASSERT_NE(ctx.p, nullptr) << orvikembed_last_error();
  std::string ids_arg, types_arg;
  // All cases go to the script in one run, as id lists joined by semicolons: "2,4,5,3;2,4,5,6,3"
  // for the first two WordPiece cases.
  for (const TokenCase& c : cases) {
    std::vector<int32_t> ids{bos};
    ids.insert(ids.end(), c.ids.begin(), c.ids.end());
    ids.push_back(eos);
    ids_arg += (ids_arg.empty() ? "" : ";") + join_ints(ids);
    types_arg += (types_arg.empty() ? "" : ";") + join_ints(std::vector<int32_t>(ids.size(), 0));
  }
  // The quotes around both lists are needed, since a bare semicolon would end the shell command.
  // The layout is "bert" for every tokenizer, because only the vocabulary is exchanged.
  const auto want = reference("'" + path.string() + "' bert '" + ids_arg + "' '" + types_arg + "'", dir / "ref");
  ASSERT_FALSE(want.empty());
  // The script's output is the cases' vectors one after another, so case k starts at k * dim.
  const size_t dim = want.size() / cases.size();
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto got = ctx.encode(cases[k].text);
    ASSERT_EQ(got.size(), dim) << cases[k].text;
    float worst = 0;
    for (size_t i = 0; i < dim; ++i) worst = std::max(worst, std::fabs(got[i] - want[k * dim + i]));
    EXPECT_LT(worst, 1e-4f) << "\"" << cases[k].text << "\" is not " << join_ints(cases[k].ids);
  }
}

TEST_F(EmbedLibrary, WordPieceSplitsAsTheTable) {
  // A word that cannot be fully split becomes a single [UNK] (1): the bell character is dropped,
  // leaving "helloworld", and there is no ##world piece to finish it. The accented capital is
  // lower-cased with its accent kept, and blank text leaves just the two markers.
  expect_tokens(embed_test::bert_model("bert"),
                {{"Hello world", {4, 5}},
                 {"hello worlds", {4, 5, 6}},
                 {"unaffable", {7, 8, 9}},
                 {"Hello, world.", {4, 11, 5, 10}},
                 {"中文", {12, 13}},
                 {"\xC3\x89LAN", {14}},
                 {"xyz", {1}},
                 {"cats", {17, 6}},
                 {"hello\aworld", {1}},
                 {" \t ", {}}},
                dir_.path, 2, 3);
}

// Swaps the vocabulary of a finished BERT model. The old keys are dropped before `add` writes its
// own, and the embedding table is reshaped to one row per new token; 32 is the default width, so
// `m` must have been built with it.
GgufModel with_tokenizer(GgufModel m, GgufModel& (*add)(GgufModel&), size_t vocab) {
  for (const char* k : {"tokenizer.ggml.lowercase", "tokenizer.ggml.tokens", "tokenizer.ggml.model"}) m.drop_key(k);
  add(m);
  m.reshape_tensor("token_embd.weight", {32, static_cast<int64_t>(vocab)});
  return m;
}

TEST_F(EmbedLibrary, UnigramSplitsAsTheTable) {
  // Runs of spaces collapse into one word mark. Inside "helloworld" the second word has no mark,
  // so it takes wor (9) and ld (10) instead of ▁world (8). A typed "<s>" is ordinary text: the
  // mark, unknown, s, unknown, never the control token 1.
  expect_tokens(with_tokenizer(embed_test::bert_model("bert"), embed_test::add_unigram, 14),
                {{"hello world", {4, 8}},
                 {"  hello   world  ", {4, 8}},
                 {"worlds", {8, 13}},
                 {"helloworld", {4, 9, 10}},
                 {"hellox", {4, 3}},
                 {"<s>", {5, 3, 13, 3}},
                 {"", {}}},
                dir_.path, 1, 2);
}

TEST_F(EmbedLibrary, ClipBpeMergesAsTheTable) {
  // In "abc" a and b merge to ab, then with c</w> to abc</w> (9). "ba" has no merge and stays b
  // (3), a</w> (5). The last letter of "abcd" is not in the vocabulary and takes id 1, the end
  // token. Digits are split one by one.
  expect_tokens(with_tokenizer(embed_test::bert_model("bert"), embed_test::add_clip_bpe, 17),
                {{"abc", {9}},
                 {"ab", {10}},
                 {"ABC", {9}},
                 {"abc!", {9, 11}},
                 {"12", {12, 13}},
                 {"c's", {7, 14}},
                 {"ba", {3, 5}},
                 {"abcd", {8, 4, 1}},
                 {"  ", {}}},
                dir_.path, 0, 1);
}

}  // namespace

namespace {

std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

// Callers compare the status with zero only, as its other values depend on the platform.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(EmbeddingConverter, AnOnnxExportRoundTripsIntoTheLibrarysLayout) {
  TempDir dir;
  const std::string d = dir.path.string();
  // The ids given to the export script are those of "Hello worlds" with its markers, so the text
  // encoded below must reach the same ids through the converted tokenizer.
  ASSERT_EQ(run("/usr/bin/python3 '" EMBED_TEST_DIR "/make_onnx_export.py' '" + d + "' 2,4,5,6,3"), 0);
  const auto expected = read_floats(dir.path / "expected.f32");
  ASSERT_EQ(expected.size(), 32u);
  auto convert = [&](const std::string& type, const std::string& out, const std::string& extra = "") {
    return run("/usr/bin/python3 '" EMBED_CONVERTER "' --kind bert --onnx '" + d + "/model.onnx' --config '" + d +
               "/config.json' --tokenizer '" + d + "/tokenizer.json' --out '" + d + "/" + out + "' --type " + type +
               extra);
  };
  ASSERT_EQ(convert("f32", "f32.gguf"), 0);
  ASSERT_EQ(convert("q8_0", "q8.gguf"), 0);
  Ctx f32(dir.path / "f32.gguf"), q8(dir.path / "q8.gguf");
  ASSERT_NE(f32.p, nullptr) << orvikembed_last_error();
  ASSERT_NE(q8.p, nullptr) << orvikembed_last_error();
  expect_close(f32.encode("Hello worlds"), expected, 1e-4f);
  // Eight-bit matrices shift the values too far for the 1e-4 tolerance to be the measure, so this
  // model is held to the dot product bound instead.
  const auto v = q8.encode("Hello worlds");
  ASSERT_EQ(v.size(), expected.size());
  double dot = 0;
  for (size_t i = 0; i < v.size(); ++i) dot += static_cast<double>(v[i]) * expected[i];
  EXPECT_GT(dot, 0.99);
  // A reranker's head is not in an encoder's export: refused, nothing written.
  EXPECT_NE(run("/usr/bin/python3 '" EMBED_CONVERTER "' --kind bert-rerank --onnx '" + d + "/model.onnx' --config '" +
                d + "/config.json' --tokenizer '" + d + "/tokenizer.json' --out '" + d + "/r.gguf' 2>/dev/null"),
            0);
  // The refusal must come without leaving a partial model file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "r.gguf"));
}

}  // namespace
