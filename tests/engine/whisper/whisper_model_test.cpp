// The Whisper family's model file, vocabulary, tokenizer, tables, state and
// log-mel, on files written by the tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "testkit/testkit.hpp"
#include "whisper_file.hpp"

#if defined(__SANITIZE_ADDRESS__)
// One test asks for a weight buffer far larger than any machine has, to see the
// load refuse it: under the address sanitizer that request must come back
// empty, as it does from the real allocator, instead of stopping the process.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  // The sanitizer runtime calls this hook while it starts up, so the option holds for the whole
  // test binary and not just for the one test that needs it.
  return "allocator_may_return_null=1";
}
#endif

namespace fs = std::filesystem;
using whisper_test::Dims;
using whisper_test::ModelFile;

namespace {

using brelvo::testkit::TempDir;

// Owns the context for one scope. A failed ASSERT returns from the test early, and the destructor
// still frees the context then. Copying is deleted because two owners would free the same pointer
// twice. A null pointer is allowed, so the guard can be built before the test checks that the load
// succeeded.
struct Ctx {
  whisper_context* p = nullptr;
  explicit Ctx(whisper_context* c) : p(c) {}
  ~Ctx() { whisper_free(p); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
};

// Sets flash_attn in both directions instead of leaving the library default, so a test that
// depends on the attention path states which one it gets.
whisper_context_params cpu_params(bool flash = false) {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = flash;
  return p;
}

// Loads without a state; returns the context (or null) and the log text.
std::pair<whisper_context*, std::string> load_bytes(const TempDir& dir, const std::vector<uint8_t>& bytes) {
  // Each call overwrites the same model.bin, so one directory serves a whole table of cases. The
  // caller owns the returned context and has to free it.
  const fs::path path = dir.path() / "model.bin";
  whisper_test::write_bytes(path, bytes);
  // The capture surrounds only the load and is ended before returning. GoogleTest allows one
  // stderr capture at a time, so callers may start their own afterwards but must not have one open
  // here.
  testing::internal::CaptureStderr();
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), cpu_params());
  return {ctx, testing::internal::GetCapturedStderr()};
}

// The smallest shape that still has one encoder and one decoder layer. Expected numbers elsewhere
// follow from it: the encoder's positional embedding is 32 wide by 8 frames, which makes 256
// elements.
Dims tiny_dims() {
  Dims d;
  d.n_vocab = 64;  // small: the loader names every id the file leaves out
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

// Patches four bytes in place, so the offsets collected for the file stay valid. There is no
// bounds check: at + 4 must not exceed the buffer size.
void put_i32(std::vector<uint8_t>& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }

}  // namespace

TEST(WhisperModelFile, LoadsAValidModelAndCountsEveryTensor) {
  TempDir dir;
  const ModelFile m = whisper_test::random_model(tiny_dims());
  auto [ctx, log] = load_bytes(dir, m.bytes());
  Ctx guard(ctx);
  ASSERT_NE(ctx, nullptr) << log;
  // 11 tensors outside the layers, 15 for each encoder layer and 24 for each decoder layer make 50
  // with one layer of each. The map size below must agree, so every registered tensor was also
  // read.
  EXPECT_EQ(ctx->model.n_loaded, 11 + 15 * 1 + 24 * 1);
  EXPECT_EQ(ctx->model.tensors.size(), 50u);
  EXPECT_NE(log.find("whisper_model_load: n_audio_state = 32"), std::string::npos);
  EXPECT_NE(log.find("type          = 0 (unknown)"), std::string::npos);
}

// Each malformed file is refused with its own message.
TEST(WhisperModelFile, RefusesMalformedFiles) {
  const ModelFile base = whisper_test::random_model(tiny_dims());
  std::vector<size_t> off;
  // Each offset is where its part starts: off[1] the filterbank, off[2] the vocabulary count,
  // off[3] the first tensor record. Cutting the file at off[5] therefore leaves exactly two whole
  // records.
  const std::vector<uint8_t> good = base.bytes(&off);
  // off: header, filterbank, vocabulary, then one per tensor record.
  const size_t first = off[3];
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data(), "GGUF", 4);
    cases.push_back({"GGUF magic", b, "invalid model data (bad magic)"});
  }
  {
    std::vector<uint8_t> b = good;
    // A tensor record opens with n_dims, then the name length, each four bytes. With the type and
    // two dimensions after them, the name of the first tensor starts 20 bytes into its record.
    put_i32(b, first, 5);
    cases.push_back({"n_dims 5", b, "tensor has invalid n_dims = 5"});
  }
  {
    std::vector<uint8_t> b = good;
    put_i32(b, first, -1);
    cases.push_back({"n_dims -1", b, "tensor has invalid n_dims = -1"});
  }
  {
    ModelFile m = base;
    m.tensors[0].name = "encoder.positional_embeddinX";
    cases.push_back({"unknown name", m.bytes(), "unknown tensor 'encoder.positional_embeddinX' in model file"});
  }
  {
    ModelFile m = base;
    // Both orders hold 8 x 32 = 256 elements, so the element count cannot reveal this; only
    // comparing the dimensions one by one does.
    std::swap(m.tensors[0].ne[0], m.tensors[0].ne[1]);
    cases.push_back(
        {"transposed shape", m.bytes(), "has wrong shape in model file: got [32, 8, 1], expected [8, 32, 1]"});
  }
  {
    ModelFile m = base;
    m.tensors[0].ne[1] = 7;
    // The values shrink along with the dimension, to 224 instead of 256, so the record is
    // consistent in itself. The load then has to fail on the comparison with the model's tensor,
    // not on a truncated record.
    m.tensors[0].values.resize(32 * 7);
    cases.push_back({"element count", m.bytes(), "tensor 'encoder.positional_embedding' has wrong size in model file"});
  }
  {
    ModelFile m = base;
    // Shape and element count still match, which leaves the byte size: 256 elements take 1024
    // bytes as f32 but 512 as f16.
    m.tensors[0].type = 1;  // f16 data for an f32 tensor
    cases.push_back({"byte size", m.bytes(), "has wrong size in model file: got 1024, expected 512"});
  }
  for (const int32_t length : {-3, 1 << 30}) {
    // A vocabulary of one entry whose length is negative or past the end.
    std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(off[2]));
    const int32_t one = 1;
    b.insert(b.end(), reinterpret_cast<const uint8_t*>(&one), reinterpret_cast<const uint8_t*>(&one) + 4);
    b.insert(b.end(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 4);
    b.insert(b.end(), 16, 'a');
    cases.push_back({"token length", b,
                     length < 0 ? "vocabulary entry 0 has an invalid length -3"
                                : "vocabulary entry 0 has an invalid length 1073741824"});
  }
  {
    std::vector<uint8_t> b = good;
    // The name length is the second field of the record, four bytes after n_dims.
    put_i32(b, first + 4, 1 << 30);
    cases.push_back({"name length past the end", b, "tensor name length 1073741824 is out of range"});
  }
  {
    std::vector<uint8_t> b = good;
    // The header's integers follow the four-byte magic, so field i lies at 4 + 4 * i. Width is
    // field 2, at byte 12, and the stored format is field 10, at byte 44.
    put_i32(b, 4 + 4 * 2, 0);  // n_audio_state 0
    cases.push_back({"zero width", b, "n_audio_state = 0 is outside 1 .. 4194304"});
  }
  {
    std::vector<uint8_t> b = good;
    put_i32(b, 4 + 4 * 10, 999);
    cases.push_back({"bad ftype", b, "invalid model (bad ftype value 999)"});
  }
  // Truncation at (and inside) every section boundary.
  const struct {
    const char* what;
    // Number of bytes kept from the start of the valid file. For the cut inside the tensor data,
    // 12 bytes of fixed fields, 8 of dimensions and 28 of name come first, so 100 of the 1024 data
    // bytes survive. The cut inside the name leaves 3 of its 28 bytes, and the length is reported
    // as out of range because it exceeds what is left.
    size_t at;
    const char* message;
  } cuts[] = {
      {"inside the magic", 2, "bad magic"},
      {"inside the header", 4 + 4 * 5, "truncated header"},
      {"inside the filterbank", off[1] + 12, "invalid mel filterbank size 80 x 201"},
      {"before the vocabulary count", off[2], "invalid vocabulary count"},
      {"inside the tensor header", first + 6, "truncated tensor record"},
      {"inside the tensor name", first + 12 + 8 + 3, "tensor name length 28 is out of range"},
      {"inside the tensor data", first + 12 + 8 + 28 + 100, "is truncated in model file"},
      {"at a record boundary", off[5], "ERROR not all tensors loaded from model file - expected 50, got 2"},
  };
  for (const auto& c : cuts) {
    cases.push_back(
        {c.what, std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.at)), c.message});
  }
  TempDir dir;
  for (const Case& c : cases) {
    auto [ctx, log] = load_bytes(dir, c.bytes);
    // Every case expects null, which whisper_free accepts. Should a malformed file load after all,
    // the context is still released and the loop goes on to the next case.
    whisper_free(ctx);
    EXPECT_EQ(ctx, nullptr) << c.what;
    // Two messages are required: the specific one proves that the intended check refused the file,
    // and the general one proves that the failure reached the outer load function.
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find("failed to load model"), std::string::npos) << c.what;
  }
}

// A file with no tensor records at all is accepted, while one that stops after some of them is
// refused, as the cut at a record boundary shows. Many tests below rely on this to get a context
// without writing weights.
TEST(WhisperModelFile, FileEndingAfterTheVocabularyLoadsWithoutWeights) {
  TempDir dir;
  const ModelFile m = whisper_test::empty_model(tiny_dims());
  auto [ctx, log] = load_bytes(dir, m.bytes());
  Ctx guard(ctx);
  ASSERT_NE(ctx, nullptr) << log;
  EXPECT_EQ(ctx->model.n_loaded, 0);
  EXPECT_NE(log.find("WARN no tensors loaded from model file - assuming empty model for testing"), std::string::npos);
}

TEST(WhisperModelFile, AWeightBufferThatCannotBeAllocatedFailsTheLoad) {
  TempDir dir;
  Dims d = tiny_dims();
  // The value equals the upper limit that the width check reports, so the load gets as far as
  // allocating. n_vocab is still 64 here; the bulk comes from the decoder layer's square matrices,
  // one of which would need 2^22 x 2^22 x 4 bytes = 64 TiB as f32. The file itself stays small
  // because it carries no weights.
  d.n_text_state = 1 << 22;  // a token embedding of 51864 x 4M floats
  d.n_text_head = 1;
  auto [ctx, log] = load_bytes(dir, whisper_test::empty_model(d).bytes());
  whisper_free(ctx);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_NE(log.find("weight buffer"), std::string::npos) << log;
}

TEST(WhisperModelFile, AnExceptionInsideTheLoadReturnsNull) {
  whisper_model_reader r{};
  // The callbacks are plain function pointers, so the lambdas cannot capture, and a static is what
  // they can still reach. It is reset on the next line because a static keeps its value when the
  // test is repeated in one process.
  static int closes = 0;
  closes = 0;
  r.read = [](void*, void*, size_t) -> size_t { throw std::bad_alloc(); };
  r.eof = [](void*) { return false; };
  r.close = [](void*) { ++closes; };
  testing::internal::CaptureStderr();
  whisper_context* ctx = whisper_init_with_params_no_state(&r, cpu_params());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx, nullptr);
  // The reader must be closed exactly once even though the very first read threw. Without that, a
  // caller's stream would leak or be closed twice.
  EXPECT_EQ(closes, 1);
  EXPECT_NE(log.find("failed to load model"), std::string::npos);
}

TEST(WhisperModelFile, StoredFormatValueSplitsIntoTypeAndQuantVersion) {
  TempDir dir;
  Dims d = tiny_dims();
  // The stored value is version * 1000 + type, so 1001 splits into quantization version 1 and type
  // 1, which selects F16 weights.
  d.ftype = 1001;
  auto [ctx, log] = load_bytes(dir, whisper_test::empty_model(d).bytes());
  Ctx guard(ctx);
  ASSERT_NE(ctx, nullptr) << log;
  EXPECT_EQ(ctx->model.hparams.ftype, 1);
  EXPECT_EQ(ctx->wtype, GGML_TYPE_F16);
  EXPECT_NE(log.find("qntvr         = 1"), std::string::npos);
}

// --- Vocabulary --------------------------------------------------------------

namespace {

// Entries such as "t0" and "t1" are distinct and look like no special tag, so a loader that
// searches the vocabulary for tags finds none and has to place the specials by number.
std::vector<std::string> text_vocab(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("t" + std::to_string(i));
  return v;
}

// A new-style vocabulary: text tokens, then the specials and timestamps.
std::vector<std::string> new_style_vocab(int n_text, bool with_languages) {
  // The order fixes the ids the tests expect. With 100 text tokens and languages, end of text is
  // 100, start of transcript 101, the languages 102 to 104, translate 105, no speech 109, and the
  // first timestamp 111. The whole list has 113 entries.
  std::vector<std::string> v = text_vocab(n_text);
  v.push_back("<|endoftext|>");
  v.push_back("<|startoftranscript|>");
  if (with_languages) {
    for (const char* code : {"en", "zh", "de"}) v.push_back(std::string("<|") + code + "|>");
  }
  for (const char* s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                        "<|notimestamps|>", "<|0.00|>", "<|0.02|>"}) {
    v.push_back(s);
  }
  return v;
}

}  // namespace

TEST(WhisperVocabulary, TextOnlyVocabularies) {
  TempDir dir;
  {
    Dims d = tiny_dims();
    d.n_vocab = 51864;
    ModelFile m = whisper_test::empty_model(d);
    m.vocab = text_vocab(51864);
    auto [ctx, log] = load_bytes(dir, m.bytes());
    Ctx guard(ctx);
    ASSERT_NE(ctx, nullptr) << log;
    EXPECT_FALSE(ctx->vocab.multilingual);
    EXPECT_EQ(ctx->vocab.n_languages, 99);
    EXPECT_EQ(ctx->vocab.token_eot, 50256);
    EXPECT_EQ(ctx->vocab.token_beg, 50363);
    // The file names all 51864 ids, so the loader has none left to add.
    EXPECT_EQ(log.find("adding"), std::string::npos);
  }
  {
    Dims d = tiny_dims();
    d.n_vocab = 51866;
    ModelFile m = whisper_test::empty_model(d);
    m.vocab = text_vocab(50257);
    auto [ctx, log] = load_bytes(dir, m.bytes());
    Ctx guard(ctx);
    ASSERT_NE(ctx, nullptr) << log;
    EXPECT_TRUE(ctx->vocab.multilingual);
    EXPECT_EQ(ctx->vocab.n_languages, 100);
    // Start of transcript is 50258 and the 100 languages fill 50259 to 50358, which puts translate
    // at 50359. With one language fewer, this id and all later specials would shift down by one.
    EXPECT_EQ(ctx->vocab.token_translate, 50359);
    EXPECT_STREQ(whisper_token_to_str(ctx, 50365), "[_BEG_]");
    EXPECT_STREQ(whisper_token_to_str(ctx, 50366), "[_TT_1]");
    EXPECT_STREQ(whisper_token_to_str(ctx, 50367), "[_TT_2]");
    EXPECT_STREQ(whisper_token_to_str(ctx, 50258), "[_SOT_]");
    EXPECT_STREQ(whisper_token_to_str(ctx, 50257), "[_EOT_]");
    EXPECT_STREQ(whisper_token_to_str(ctx, 50259), "[_LANG_en]");
    EXPECT_STREQ(whisper_token_to_str(ctx, 50358), "[_LANG_yue]");
    // 51866 ids minus the 50257 named in the file leaves 1609 for the loader to name.
    EXPECT_NE(log.find("adding 1609 extra tokens"), std::string::npos);
    // An id past the vocabulary gives null, not an empty string, so callers have to check before
    // using the result as text.
    EXPECT_EQ(whisper_token_to_str(ctx, 60000), nullptr);
  }
}

// Speaker tags count only as an unbroken run after the timestamps. With the list ending at 113,
// tags at 113, 114, 116 and 117 give a count of 2, since 115 breaks the run. Tags at 5 to 7
// replace text tokens and give none.
TEST(WhisperVocabulary, NewStyleSpecialsAndSpeakerTurnRuns) {
  struct Case {
    const char* what;
    std::vector<int> speaker_ids;  // vocabulary positions of <|speaker1|>, <|speaker2|>, ...
    int expected_count;            // 0: not available
  };
  const int n_text = 100;
  const std::vector<std::string> base = new_style_vocab(n_text, true);
  const int after = static_cast<int>(base.size());
  const Case cases[] = {
      {"four consecutive after the timestamps", {after, after + 1, after + 2, after + 3}, 4},
      {"a gap after the second", {after, after + 1, after + 3, after + 4}, 2},
      {"before the timestamps", {5, 6, 7}, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Dims d = tiny_dims();
    std::vector<std::string> v = base;
    // Growing the list first makes every position in the table valid: the highest is after + 4 and
    // the list now ends at after + 5. The empty strings mark the places not yet taken.
    v.resize(static_cast<size_t>(after + 6), "");
    for (size_t i = 0; i < c.speaker_ids.size(); ++i) {
      v[static_cast<size_t>(c.speaker_ids[i])] = "<|speaker" + std::to_string(i + 1) + "|>";
    }
    // Filling runs after the speaker tags are placed, so it touches only the gaps. Each filler is
    // unique and is no tag, so it breaks a run of speakers without adding anything else.
    for (size_t i = static_cast<size_t>(after); i < v.size(); ++i) {
      if (v[i].empty()) v[i] = "x" + std::to_string(i);
    }
    // The count in the header must equal the list length; a larger one would make the loader add
    // names of its own after the list.
    d.n_vocab = static_cast<int32_t>(v.size());
    ModelFile m = whisper_test::empty_model(d);
    m.vocab = v;
    auto [ctx, log] = load_bytes(dir, m.bytes());
    Ctx guard(ctx);
    ASSERT_NE(ctx, nullptr) << c.what << log;
    EXPECT_EQ(ctx->vocab.token_eot, n_text) << c.what;
    EXPECT_EQ(ctx->vocab.token_sot, n_text + 1);
    EXPECT_EQ(ctx->vocab.token_translate, n_text + 5);
    EXPECT_EQ(ctx->vocab.n_languages, 3);
    EXPECT_TRUE(ctx->vocab.multilingual);
    EXPECT_EQ(ctx->vocab.token_nosp, n_text + 9);
    EXPECT_EQ(ctx->vocab.token_beg, n_text + 11);
    EXPECT_EQ(ctx->vocab.tiron_available, c.expected_count > 0) << c.what;
    if (c.expected_count > 0) {
      EXPECT_EQ(ctx->vocab.tiron_speaker_count, c.expected_count) << c.what;
      EXPECT_EQ(ctx->vocab.tiron_first_speaker_token, after);
    }
  }
}

// --- Tokenizer and tables ----------------------------------------------------

TEST(WhisperTokenizer, SplitsWordsAndMatchesLongestEntries) {
  TempDir dir;
  ModelFile m = whisper_test::empty_model(tiny_dims());
  // A token's id is its position in this list. " world" stands beside " wor" and "ld" so that only
  // a longest-match search gives the single id 1.
  m.vocab = {"Hello", " world", " wor", "ld", "don", "'t", " ", "a", "b"};
  auto [ctx, log] = load_bytes(dir, m.bytes());
  Ctx guard(ctx);
  ASSERT_NE(ctx, nullptr) << log;
  struct Case {
    const char* text;
    std::vector<int> ids;
    int unknown;  // "unknown token" lines
  };
  // In "don't" the split falls before the apostrophe, giving 4 and 5. In "a?b" the question mark
  // has no entry, so it is logged once and skipped while the letters around it are kept.
  const Case cases[] = {
      {"Hello world", {0, 1}, 0},
      {"don't", {4, 5}, 0},
      {"  ab", {6, 6, 7, 8}, 0},  // the first space stays a word of its own
      {"a?b", {7, 8}, 1},
  };
  for (const Case& c : cases) {
    whisper_token out[16];
    testing::internal::CaptureStderr();
    const int n = whisper_tokenize(ctx, c.text, out, 16);
    const std::string err = testing::internal::GetCapturedStderr();
    // This has to be an ASSERT: the loop below indexes the expected ids with n, and a longer
    // result would read past them.
    ASSERT_EQ(n, static_cast<int>(c.ids.size())) << c.text;
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[i], c.ids[static_cast<size_t>(i)]) << c.text;
    size_t lines = 0;
    for (size_t at = err.find("unknown token"); at != std::string::npos; at = err.find("unknown token", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(c.unknown)) << c.text;
  }
  // The marker value shows whether the buffer was written. When the result does not fit, the
  // function returns the needed count negated, -2 for two tokens, and leaves the buffer as it was.
  whisper_token out[1] = {-7};
  testing::internal::CaptureStderr();
  EXPECT_EQ(whisper_tokenize(ctx, "Hello world", out, 1), -2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("too many resulting tokens: 2 (max 1)"), std::string::npos);
  EXPECT_EQ(out[0], -7);
}

TEST(WhisperTables, LanguagesAndSymbols) {
  EXPECT_EQ(whisper_lang_id("de"), 2);
  EXPECT_EQ(whisper_lang_id("german"), 2);
  testing::internal::CaptureStderr();
  // Names are matched with case, so callers must pass lower case. Valid ids run from 0 to 99, and
  // a failed lookup gives -1 or null along with a log line.
  EXPECT_EQ(whisper_lang_id("German"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown language 'German'"), std::string::npos);
  EXPECT_STREQ(whisper_lang_str(99), "yue");
  EXPECT_STREQ(whisper_lang_str(0), "en");
  testing::internal::CaptureStderr();
  EXPECT_EQ(whisper_lang_str(100), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown language id 100"), std::string::npos);
  EXPECT_EQ(orvikasr::whisper_detail::language_table().size(), 100u);
  EXPECT_EQ(orvikasr::whisper_detail::non_speech_symbols().size(), 54u);
  // An entry from the middle and the last one pin the order of the table as well as its size.
  EXPECT_EQ(orvikasr::whisper_detail::non_speech_symbols()[23], "「");
  EXPECT_EQ(orvikasr::whisper_detail::non_speech_symbols().back(), "♯");
  const float* hann = orvikasr::whisper_detail::hann_window();
  EXPECT_FLOAT_EQ(hann[0], 0.0f);
  // The tight tolerance tells two window formulas apart. Dividing by 400 gives exactly 1 at index
  // 200, while dividing by 399 would fall short by about 0.000015.
  EXPECT_NEAR(hann[200], 1.0f, 1e-7);
  EXPECT_EQ(orvikasr::whisper_detail::alignment_head_preset(3)->size(), 8u);
  EXPECT_EQ(orvikasr::whisper_detail::alignment_head_preset(15), nullptr);
}

// --- Context and state ---------------------------------------------------------

TEST(WhisperState, CacheSizesRoundUpTo256) {
  TempDir dir;
  Dims d = tiny_dims();
  d.n_text_ctx = 448;
  d.n_audio_ctx = 1500;
  const fs::path path = dir.path() / "m.bin";
  whisper_test::empty_model(d).write(path);
  testing::internal::CaptureStderr();
  // Unlike load_bytes, this call also creates the state, and the caches checked below belong to
  // the state.
  Ctx ctx(whisper_init_from_file_with_params(path.c_str(), cpu_params()));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx.p, nullptr) << log;
  // The sizes go up to the next multiple of 256: 448 text positions become 2 x 256 = 512, and 1500
  // audio frames become 6 x 256 = 1536.
  EXPECT_EQ(ctx.p->state->kv_self.size, 512u);
  EXPECT_EQ(ctx.p->state->kv_cross.size, 1536u);
  EXPECT_EQ(ctx.p->state->kv_pad.size, 1536u);
  EXPECT_NE(log.find("compute buffer (decode)"), std::string::npos);
}

TEST(WhisperState, AlignmentHeadSettingsAreChecked) {
  TempDir dir;
  const fs::path path = dir.path() / "m.bin";
  whisper_test::empty_model(tiny_dims()).write(path);
  struct Case {
    int32_t preset;
    int32_t n_top;
    // Layer and head are counted from zero here but from one in the messages, so {4, 0} is
    // reported as layer 5 and {0, 2} as head 3. {0, 1} is the last head this one-layer, two-head
    // model has.
    std::vector<whisper_alignment_head> heads;
    const char* message;  // null: the state is created
  };
  const Case cases[] = {
      {ORVIKASR_AHEADS_TOP_LAYERS, 0, {}, "dtw_n_top must be between 1 and 1 for this model."},
      {ORVIKASR_AHEADS_TOP_LAYERS, 1, {}, nullptr},
      {ORVIKASR_AHEADS_LISTED,
       -1,
       {{4, 0}},
       "tried to set alignment head on text layer 5, but model only has 1 text layers"},
      {ORVIKASR_AHEADS_LISTED, -1, {{0, 2}}, "tried to set alignment head on head 3, but model only has 2 heads"},
      {ORVIKASR_AHEADS_LISTED, -1, {{0, 1}}, nullptr},
      {99, -1, {}, "unknown dtw_aheads_preset 99"},
      {ORVIKASR_AHEADS_NONE, -1, {}, "dtw_aheads_preset should be != DTW_AHEADS_NONE"},
  };
  for (const Case& c : cases) {
    // Flash attention has to be off, because it disables the timestamp option and the settings
    // under test would then not matter.
    whisper_context_params p = cpu_params(false);
    p.dtw_token_timestamps = true;
    p.dtw_aheads_preset = c.preset;
    p.dtw_n_top = c.n_top;
    // This holds a count and a raw pointer into the case's own vector, which must outlive the init
    // call; the cases array does.
    p.dtw_aheads = {c.heads.size(), c.heads.data()};
    testing::internal::CaptureStderr();
    Ctx ctx(whisper_init_from_file_with_params(path.c_str(), p));
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.message == nullptr) {
      ASSERT_NE(ctx.p, nullptr) << log;
      EXPECT_FALSE(ctx.p->state->aheads_masks.empty());
    } else {
      // A bad setting fails while the state is created, after the model has loaded, and the caller
      // still gets null instead of a context without a state.
      EXPECT_EQ(ctx.p, nullptr) << c.message;
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
  }
  whisper_free(nullptr);
  whisper_free_state(nullptr);
}

TEST(WhisperState, FlashAttentionTurnsDtwOff) {
  TempDir dir;
  const fs::path path = dir.path() / "m.bin";
  whisper_test::empty_model(tiny_dims()).write(path);
  // These are the settings accepted in the test above, apart from flash attention. The conflict is
  // settled with a warning: the context is created, and its masks stay empty.
  whisper_context_params p = cpu_params(true);
  p.dtw_token_timestamps = true;
  p.dtw_aheads_preset = ORVIKASR_AHEADS_TOP_LAYERS;
  p.dtw_n_top = 1;
  testing::internal::CaptureStderr();
  Ctx ctx(whisper_init_from_file_with_params(path.c_str(), p));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx.p, nullptr);
  EXPECT_NE(log.find("dtw_token_timestamps is not supported with flash_attn - disabling"), std::string::npos);
  EXPECT_TRUE(ctx.p->state->aheads_masks.empty());
}

TEST(WhisperKvCache, SlotSearchAndRemoval) {
  orvikasr::whisper_detail::KvCache cache;
  cache.size = 8;
  // The cell vector must be as long as size, since the search walks the cells by index.
  cache.cells.assign(8, {});
  orvikasr::whisper_detail::Batch b;
  b.n_tokens = 5;
  for (int i = 0; i < 5; ++i) {
    b.pos.push_back(i);
    b.n_seq_id.push_back(1);
    b.seq_id.push_back({0});
  }
  // Finding a slot also fills it: the five cells take positions 0 to 4, and head stays at the
  // first cell of the slot.
  ASSERT_TRUE(orvikasr::whisper_detail::kv_cache_find_slot(cache, b));
  EXPECT_EQ(cache.head, 0u);
  EXPECT_EQ(cache.cells[4].pos, 4);
  // Drops positions 2 and up. Their cells go back to -1, which marks them free, and head moves to
  // the first freed cell so that the next search starts there.
  orvikasr::whisper_detail::kv_cache_remove_from(cache, 0, 2);
  EXPECT_EQ(cache.head, 2u);
  EXPECT_EQ(cache.cells[1].pos, 1);
  EXPECT_EQ(cache.cells[2].pos, -1);
  EXPECT_EQ(cache.cells[4].pos, -1);
  // Only the count changes; the position and sequence vectors still hold five entries. The size
  // check must therefore come before anything reads them.
  b.n_tokens = 9;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::whisper_detail::kv_cache_find_slot(cache, b));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("n_tokens=9 > n_ctx=8"), std::string::npos);
}

// --- Log-mel -----------------------------------------------------------------

namespace {

// Takes the same 80 x 201 filters that the test model files carry, without going through the
// loader.
orvikasr::whisper_detail::Filterbank filterbank() {
  const ModelFile m = whisper_test::empty_model(tiny_dims());
  orvikasr::whisper_detail::Filterbank f;
  f.n_mel = m.fb_n_mel;
  f.n_fft = m.fb_n_fft;
  f.data = m.filters;
  return f;
}

std::vector<float> tone(int n, double hz, float amp) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    x[static_cast<size_t>(i)] = amp * static_cast<float>(std::sin(2 * M_PI * hz * i / 16000.0));
  return x;
}

}  // namespace

TEST(WhisperMel, OneSecondGivesTheFrameCountsAndTheFloorPastTheAudio) {
  const auto fb = filterbank();
  const std::vector<float> x = tone(16000, 440.0, 0.5f);
  orvikasr::whisper_detail::Spectrogram mel;
  orvikasr::whisper_detail::pcm_to_mel(fb, x.data(), 16000, 1, mel);
  // The audio is extended by 480000 samples, 30 seconds at 16 kHz, and a frame starts every 160
  // samples: (16000 + 480000) / 160 = 3100. n_len_org counts only the frames of the real audio.
  EXPECT_EQ(mel.n_len, 3100);
  EXPECT_EQ(mel.n_len_org, 99);
  EXPECT_EQ(mel.n_mel, 80);
  const float mx = *std::max_element(mel.data.begin(), mel.data.end());
  const float mn = *std::min_element(mel.data.begin(), mel.data.end());
  // Log values are held to at most 8 below the maximum and then mapped by (v + 4) / 4, so the 8
  // shrinks to a spread of 2. For mx = 1 the raw maximum is 0, the floor -8, and the mapped floor
  // -1.
  EXPECT_GE(mn, mx - 2.0f - 1e-6f);
  // Frames past 101 were never transformed: the floor, clamped.
  const float floor_v = std::max(-10.0f, 4.0f * mx - 4.0f - 8.0f);
  for (int k = 0; k < 80; ++k) {
    // Values are stored band by band, so frame i of band k lies at k * 3100 + i. The first and
    // last untransformed frames stand for the whole padded stretch.
    EXPECT_FLOAT_EQ(mel.data[static_cast<size_t>(k) * 3100 + 102], (floor_v + 4.0f) / 4.0f);
    EXPECT_FLOAT_EQ(mel.data[static_cast<size_t>(k) * 3100 + 3099], (floor_v + 4.0f) / 4.0f);
  }
  float frame50 = -100.0f;
  for (int k = 0; k < 80; ++k) frame50 = std::max(frame50, mel.data[static_cast<size_t>(k) * 3100 + 50]);
  EXPECT_FLOAT_EQ(frame50, mx);  // the tone's band inside the audio holds the maximum
}

TEST(WhisperMel, SilenceIsMinusOneAndAHalf) {
  const std::vector<float> x(16000, 0.0f);
  orvikasr::whisper_detail::Spectrogram mel;
  orvikasr::whisper_detail::pcm_to_mel(filterbank(), x.data(), 16000, 2, mel);
  // Zero energy is raised to 1e-10 before the logarithm, which gives -10, and (-10 + 4) / 4 =
  // -1.5. The limit of 8 below the maximum would be -18 and has no effect here.
  for (float v : mel.data) ASSERT_FLOAT_EQ(v, -1.5f);
}

TEST(WhisperMel, ThreadCountDoesNotChangeTheOutput) {
  std::vector<float> x = tone(24000, 1234.0, 0.3f);
  // The added pulses spread energy over many bands, so a difference between threads would have
  // more places to show than with a pure tone.
  for (size_t i = 0; i < x.size(); i += 7) x[i] += 0.05f;
  orvikasr::whisper_detail::Spectrogram one, four;
  orvikasr::whisper_detail::pcm_to_mel(filterbank(), x.data(), static_cast<int>(x.size()), 1, one);
  orvikasr::whisper_detail::pcm_to_mel(filterbank(), x.data(), static_cast<int>(x.size()), 4, four);
  ASSERT_EQ(one.data.size(), four.data.size());
  // Comparing bytes is stricter than comparing floats with a tolerance: a sum taken in another
  // order would already fail. The size check above keeps the comparison inside both buffers.
  EXPECT_EQ(std::memcmp(one.data.data(), four.data.data(), one.data.size() * sizeof(float)), 0);
}

TEST(WhisperMel, InputsShorterThanTheReflectionStayInside) {
  // Mirroring 200 samples without repeating the edge reads x[1] to x[200], so 201 is the first
  // length that has them all, and 200 is one short.
  for (int n : {0, 1, 50, 200, 201}) {
    std::vector<float> x(static_cast<size_t>(n), 0.25f);
    orvikasr::whisper_detail::Spectrogram mel;
    orvikasr::whisper_detail::pcm_to_mel(filterbank(), x.data(), n, 3, mel);
    // The division rounds down: 0 and 50 samples give 3000 frames, while 200 and 201 give 3001.
    EXPECT_EQ(mel.n_len, (n + 480000) / 160) << n;
    for (float v : mel.data) ASSERT_TRUE(std::isfinite(v)) << n;
  }
}
