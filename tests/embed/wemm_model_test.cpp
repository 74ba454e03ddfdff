// The WeMM embedder's language model: a tiny random checkpoint in the
// publisher's layout (make_wemm_checkpoint.py: config.json, model.safetensors,
// tokenizer.json, chat_template.jinja) converted by scripts/convert_wemm.py
// and opened by the library, against that script's numpy pass: the hidden
// states over a prompt longer than the delta rule's chunk with text and
// vision positions (both layer kinds, every rotary section), the same at 1,
// 2 and 8 threads; the pooled, unit-length, truncated text embedding through
// the C interface; the q8_0 conversion close to it; files and checkpoints
// the library cannot run refused with their reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/embed/run_embed.hpp"
#include "embed_fixture.hpp"
#include "gguf.h"
#include "orvikembed.h"
#include "testkit/shared_media.hpp"
#include "wemm_model.h"

namespace {

namespace fs = std::filesystem;
using embed_test::quoted;
using embed_test::read_floats;
using embed_test::run_command;
using embed_test::TempDir;

// The trailing space matters: the quoted script path is appended straight after it.
const char* const kPython = "/usr/bin/python3 ";
// 40 rows make two full chunks of 16 and a last one of 8, so the carry from chunk to chunk and a
// partial chunk are both exercised.
constexpr int32_t kRows = 40;  // longer than the reference's chunk of 16
constexpr int32_t kDim = 32;   // of the width 64
// Passed to the script between single quotes, which keep the newlines intact; the text itself must
// therefore hold no single quote.
const char* const kText = "hello world,\n\nhello";
const char* const kInstruction = "hello world";
// A picture of 2 × 3 merged patches (patches of 4 pixels, merged 2 × 2): the
// rows and columns of the grid differ.
constexpr int32_t kHeight = 16, kWidth = 24;

// Empty args make the checkpoint itself; otherwise the first word picks a numpy pass over it. args
// goes to the shell as it stands, so callers quote their own paths.
std::string maker(const fs::path& dir, const std::string& args) {
  return kPython + quoted(EMBED_TEST_DIR "/make_wemm_checkpoint.py") + " " + quoted(dir) + " " + args;
}

// The output names must match those built by model() and mmproj(), which find the files by the
// same suffix. extra comes last, so a caller can append a redirection to the command.
std::string convert_command(const fs::path& ckpt, const fs::path& out, const std::string& suffix,
                            const std::string& extra) {
  return kPython + quoted(EMBED_WEMM_CONVERTER) + " --checkpoint " + quoted(ckpt) + " --model " +
         quoted(out / ("WeMM-Embedding-test" + suffix + ".gguf")) + " --mmproj " +
         quoted(out / ("mmproj-WeMM-Embedding-test" + suffix + ".gguf")) + " " + extra;
}

// Reads the file as raw 32-bit integers in the machine's byte order; bytes beyond the last whole
// four are dropped. A file that cannot be opened gives an empty vector, so callers compare sizes
// or contents.
std::vector<int32_t> read_ints(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int32_t> v(raw.size() / sizeof(int32_t));
  std::memcpy(v.data(), raw.data(), v.size() * sizeof(int32_t));
  return v;
}

// Opened as binary because altered() also reads whole GGUF files through it, and their bytes must
// come through unchanged.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// max |a − b| over max |b|.
double relative(const std::vector<float>& a, const std::vector<float>& b) {
  // The largest error is scaled by the largest reference value: {1, 2} against {1, 2.5} gives 0.5
  // / 2.5 = 0.2. Only the common length is compared, so sizes need their own check. An empty or
  // all-zero reference divides by zero, and the result fails any "less than" check.
  double diff = 0.0, top = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    diff = std::max(diff, std::fabs(static_cast<double>(a[i]) - b[i]));
    top = std::max(top, std::fabs(static_cast<double>(b[i])));
  }
  return diff / top;
}

// The checkpoint, both conversions and the numpy passes are made once for
// the build tree and shared by the suite's test processes (ctest starts one
// per test, and the scripts take many seconds); a test writes what it makes
// into a folder of its own.
class WemmCheckpoint : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come first: the key, the files written into the folder and the tests all use these
    // pixels.
    make_pictures();
    // What the folder is made from: every script the commands can reach,
    // the commands themselves and the pictures.
    std::string key =
        brelvo::testkit::python_script_bytes({EMBED_TEST_DIR, fs::path(EMBED_WEMM_CONVERTER).parent_path()});
    // The real folder is not known until the key is, so the commands are spelled with a
    // placeholder. That way a changed option alters the key while the folder's location does not.
    for (const std::string& c : commands("DIR")) key += c + '\n';
    key.append(a_.begin(), a_.end());
    key.append(b_.begin(), b_.end());
    // Returning false at the first failure stops the later commands, which build on what the
    // earlier ones made; SetUp reports the failure through an empty dir_.
    dir_ = brelvo::testkit::shared_folder(key, [](const fs::path& d) {
      if (!write_pictures(d)) return false;
      for (const std::string& c : commands(d))
        if (run_command(c) != 0) return false;
      return true;
    });
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test opens files that were
    // never made.
    ASSERT_FALSE(dir_.empty()) << "the checkpoint, its conversion or the numpy pass failed";
  }

  // The commands that make the checkpoint, its numpy passes and both
  // conversions in `d`.
  static std::vector<std::string> commands(const fs::path& d) {
    // The checkpoint must come first, since each later command reads it. The image and frames
    // passes also need the raw pictures, which write_pictures puts in place before any command
    // runs.
    return {maker(d, ""),
            maker(d, "rows " + std::to_string(kRows) + " 5"),
            maker(d, "text '" + std::string(kText) + "' " + std::to_string(kDim)),
            maker(d, "image " + quoted(d / "a.raw") + picture_args()),
            maker(d, "image " + quoted(d / "a.raw") + picture_args() + " '" + kInstruction + "'"),
            maker(d, "frames " + quoted(d / "a.raw") + " " + quoted(d / "b.raw") + " " + std::to_string(kHeight) + " " +
                         std::to_string(kWidth)),
            convert_command(d, d, "", "--type f32 --dim " + std::to_string(kDim)),
            convert_command(d, d, "-q8", "--type q8_0 --dim " + std::to_string(kDim))};
  }
  // Starts with a space so that it can follow a quoted path directly. The scripts take height
  // before width, the reverse of write_png and vision_rows.
  static std::string picture_args() {
    return " " + std::to_string(kHeight) + " " + std::to_string(kWidth) + " " + std::to_string(kDim);
  }
  // Two random pictures as raw RGB.
  static void make_pictures() {
    // The pictures are part of the folder's key, so every test process must produce the same
    // bytes. The standard fixes this generator's output for a given seed, and masking its low byte
    // avoids library-dependent distributions. One generator fills both pictures, so they differ.
    std::mt19937 rng(3);
    for (auto* v : {&a_, &b_}) {
      v->resize(static_cast<size_t>(kHeight) * kWidth * 3);
      for (auto& p : *v) p = static_cast<uint8_t>(rng() & 0xFF);
    }
  }
  // The pictures as d/a.raw and d/b.raw, and the first as d/a.png.
  static bool write_pictures(const fs::path& d) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // command reads it.
    std::ofstream(d / "a.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(a_.data()), static_cast<std::streamsize>(a_.size()));
    std::ofstream(d / "b.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(b_.data()), static_cast<std::streamsize>(b_.size()));
    // The PNG holds the same pixels as a.raw, which lets the embedding of an image file be
    // compared with a numpy pass over raw bytes.
    return embed_test::write_png(d / "a.png", kWidth, kHeight, a_);
  }

  static fs::path model(const std::string& suffix = "") { return dir_ / ("WeMM-Embedding-test" + suffix + ".gguf"); }
  static fs::path mmproj(const std::string& suffix = "") {
    return dir_ / ("mmproj-WeMM-Embedding-test" + suffix + ".gguf");
  }

  // The shared folder: only read.
  static inline fs::path dir_;
  static inline std::vector<uint8_t> a_, b_;
  // What a test writes.
  TempDir own_;
};

TEST_F(WemmCheckpoint, HiddenStatesMatchTheNumpyPassAtEveryThreadCount) {
  const std::vector<float> rows = read_floats(dir_ / "rows.f32");
  const std::vector<int32_t> pos = read_ints(dir_ / "pos.i32");
  const std::vector<float> want = read_floats(dir_ / "hidden.f32");
  // One input vector of the model's width 64 for each row.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows) * 64);
  // Each row carries three position numbers, one for each rotary section.
  ASSERT_EQ(pos.size(), static_cast<size_t>(kRows) * 3);
  std::vector<float> first;
  // The model is loaded anew for each thread count, so nothing carries over from the run before.
  for (int32_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    auto m = orvikembed::WemmModel::load(model().c_str(), mmproj().c_str(), threads);
    ASSERT_NE(m, nullptr) << orvikembed_last_error();
    std::vector<float> got;
    ASSERT_TRUE(m->hidden(rows, pos, got)) << orvikembed_last_error();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LT(relative(got, want), 1e-5);
    // The first run, on one thread, becomes the reference for the others. They must equal it
    // exactly; the 1e-5 above only allows for the difference between numpy and the library.
    if (first.empty()) {
      first = got;
    } else {
      EXPECT_EQ(got, first) << "the result depends on the thread count";
    }
  }
}

TEST_F(WemmCheckpoint, TheTextEmbeddingIsTheNumpyPoolAtUnitLength) {
  const std::vector<float> want = read_floats(dir_ / "embedding.f32");
  ASSERT_EQ(want.size(), static_cast<size_t>(kDim));
  auto m = orvikembed::WemmModel::load(model().c_str(), mmproj().c_str(), 1);
  ASSERT_NE(m, nullptr) << orvikembed_last_error();
  // Comparing the prompt's token ids first separates a tokenizer or template mismatch from a
  // numerical one in the embedding below.
  EXPECT_EQ(m->text_prompt(kText), read_ints(dir_ / "ids.i32"));

  orvikembed_wemm* h = orvikembed_wemm_init(model().c_str(), mmproj().c_str(), 2);
  ASSERT_NE(h, nullptr) << orvikembed_last_error();
  // The dimension is the one given to the converter with --dim, not the model's width of 64.
  EXPECT_EQ(orvikembed_wemm_embedding_dim(h), kDim);
  int32_t dim = 0;
  // Surrounding blanks are trimmed the way the prompt trims them.
  const float* e = orvikembed_wemm_encode_text(h, (std::string("  ") + kText + "\n").c_str(), &dim);
  ASSERT_NE(e, nullptr) << orvikembed_wemm_last_error(h);
  ASSERT_EQ(dim, kDim);
  const std::vector<float> got(e, e + dim);
  EXPECT_LT(relative(got, want), 1e-5);
  // The vector is cut from 64 values to 32, so it has unit length only if it is scaled after the
  // cut.
  double n = 0.0;
  for (float v : got) n += static_cast<double>(v) * v;
  EXPECT_NEAR(n, 1.0, 1e-6);

  // 2100 words give more tokens than the 2048 limit, and the call must refuse the text instead of
  // cutting it short.
  std::string longer;
  for (int i = 0; i < 2100; ++i) longer += " hello";
  EXPECT_EQ(orvikembed_wemm_encode_text(h, longer.c_str(), &dim), nullptr);
  EXPECT_NE(std::string(orvikembed_wemm_last_error(h)).find("is longer than the 2048 a call takes"), std::string::npos)
      << orvikembed_wemm_last_error(h);
  // Trimming leaves nothing of this text, so it is refused as empty, and the length comes back as
  // 0, not the 32 of the earlier success.
  EXPECT_EQ(orvikembed_wemm_encode_text(h, " \n", &dim), nullptr);
  EXPECT_EQ(dim, 0);
  EXPECT_STREQ(orvikembed_wemm_last_error(h), "the text is empty");
  orvikembed_wemm_free(h);
}

// Both cases run the vision part alone, without the language model's layers or pooling, so an
// error in the picture rows shows up here before it is mixed into an embedding.
TEST_F(WemmCheckpoint, VisionRowsMatchTheNumpyPassForAPictureAndAFramePair) {
  struct Case {
    const char* name;
    std::vector<const uint8_t*> frames;
    const char* want;
  };
  const Case cases[] = {
      {"a picture (its frame repeated in time)", {a_.data()}, "image_rows.f32"},
      {"two video frames", {a_.data(), b_.data()}, "frames_rows.f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> want = read_floats(dir_ / c.want);
    // A merged patch covers 8 pixels a side, so 16 × 24 pixels give 2 × 3 = 6 rows of width 64.
    // Two video frames fold into one step in time and give 6 rows as well.
    ASSERT_EQ(want.size(), 6u * 64);
    std::vector<float> first;
    for (int32_t threads : {1, 2, 8}) {
      SCOPED_TRACE(threads);
      auto m = orvikembed::WemmModel::load(model().c_str(), mmproj().c_str(), threads);
      ASSERT_NE(m, nullptr) << orvikembed_last_error();
      std::vector<float> got;
      ASSERT_TRUE(m->vision_rows(c.frames, kWidth, kHeight, got)) << orvikembed_last_error();
      ASSERT_EQ(got.size(), want.size());
      EXPECT_LT(relative(got, want), 1e-5);
      // As with the hidden states, the one-thread result is the reference the other thread counts
      // must equal exactly.
      if (first.empty()) {
        first = got;
      } else {
        EXPECT_EQ(got, first) << "the result depends on the thread count";
      }
    }
  }
  auto m = orvikembed::WemmModel::load(model().c_str(), mmproj().c_str(), 1);
  ASSERT_NE(m, nullptr) << orvikembed_last_error();
  std::vector<float> rows;
  // A width of 20 is five whole patches of 4 but only two and a half merged ones of 8, so dividing
  // by the patch size alone is not enough of a check.
  EXPECT_FALSE(m->vision_rows({a_.data()}, kWidth - 4, kHeight, rows));  // not whole merged patches
  EXPECT_NE(std::string(orvikembed_last_error()).find("not whole merged patches"), std::string::npos);
}

TEST_F(WemmCheckpoint, ThePictureEmbeddingIsTheNumpyPoolWithAndWithoutAnInstruction) {
  // One handle serves all the calls below, so the later ones also show that it still works after a
  // refused picture.
  orvikembed_wemm* h = orvikembed_wemm_init(model().c_str(), mmproj().c_str(), 1);
  ASSERT_NE(h, nullptr) << orvikembed_last_error();
  struct Case {
    const char* instruction;
    const char* want;
  };
  // A null instruction stands for none. Each reference comes from its own image pass in
  // commands(), the second with the instruction as an extra argument.
  for (const Case& c : {Case{nullptr, "image_embedding.f32"}, Case{kInstruction, "image_embedding_instructed.f32"}}) {
    SCOPED_TRACE(c.want);
    const std::vector<float> want = read_floats(dir_ / c.want);
    int32_t dim = 0;
    const float* e = orvikembed_wemm_encode_image(h, (dir_ / "a.png").c_str(), c.instruction, &dim);
    ASSERT_NE(e, nullptr) << orvikembed_wemm_last_error(h);
    ASSERT_EQ(dim, kDim);
    EXPECT_LT(relative(std::vector<float>(e, e + dim), want), 1e-5);
  }
  int32_t dim = 0;
  EXPECT_EQ(orvikembed_wemm_encode_image(h, (dir_ / "absent.png").c_str(), nullptr, &dim), nullptr);
  EXPECT_NE(std::string(orvikembed_wemm_last_error(h)).find("image file not found"), std::string::npos);
  // A picture of another size is scaled to whole merged patches first.
  std::vector<uint8_t> odd(static_cast<size_t>(30) * 21 * 3, 128);
  // Neither 30 nor 21 is a multiple of 8, so the picture has to be resized. No numpy pass exists
  // for it, so only success and the dimension are checked. It goes into own_ because other
  // processes read the shared folder.
  ASSERT_TRUE(embed_test::write_png(own_.path / "odd.png", 30, 21, odd));
  EXPECT_NE(orvikembed_wemm_encode_image(h, (own_.path / "odd.png").c_str(), nullptr, &dim), nullptr)
      << orvikembed_wemm_last_error(h);
  EXPECT_EQ(dim, kDim);
  orvikembed_wemm_free(h);
}

TEST_F(WemmCheckpoint, TheQ8ConversionStaysCloseToTheReference) {
  const std::vector<float> want = read_floats(dir_ / "embedding.f32");
  orvikembed_wemm* h = orvikembed_wemm_init(model("-q8").c_str(), mmproj("-q8").c_str(), 1);
  ASSERT_NE(h, nullptr) << orvikembed_last_error();
  int32_t dim = 0;
  const float* e = orvikembed_wemm_encode_text(h, kText, &dim);
  ASSERT_NE(e, nullptr) << orvikembed_wemm_last_error(h);
  ASSERT_EQ(dim, kDim);
  // 8-bit weights (with F16 tables) keep the direction of a unit vector.
  double dot = 0.0;
  // Both vectors have unit length, so the dot product is the cosine of the angle between them;
  // above 0.99 means less than about 8 degrees apart. A comparison value by value would be too
  // strict for 8-bit weights.
  for (int32_t i = 0; i < dim; ++i) dot += static_cast<double>(e[i]) * want[static_cast<size_t>(i)];
  EXPECT_GT(dot, 0.99);
  orvikembed_wemm_free(h);
}

// Tests the application's wrapper over the same model files: what it refuses by itself, which
// error kind it picks, and that its embeddings match the references used for the C interface.
TEST_F(WemmCheckpoint, TheApplicationsHandleChecksInputsAndReportsTheLibrarysReasons) {
  namespace re = brelvo::run_embed;
  using Kind = re::EmbedErrorKind;
  // The language model exists here, so the error has to come from the projector's path and name
  // that file.
  auto missing = re::WemmEmbedder::load(model(), dir_ / "absent-mmproj.gguf", 1);
  ASSERT_TRUE(re::failed(missing));
  EXPECT_EQ(re::error_of(missing).kind, Kind::ModelNotFound);
  EXPECT_NE(re::error_of(missing).text.find("absent-mmproj.gguf"), std::string::npos);
  // A negative thread count is refused even though both files are good.
  ASSERT_TRUE(re::failed(re::WemmEmbedder::load(model(), mmproj(), -1)));
  auto refused = re::WemmEmbedder::load(mmproj(), mmproj(), 1);  // the projector is no language model
  ASSERT_TRUE(re::failed(refused));
  // Both paths exist this time, so the kind must tell a file that cannot be loaded from one that
  // is not there.
  EXPECT_EQ(re::error_of(refused).kind, Kind::LoadFailed);

  auto loaded = re::WemmEmbedder::load(model(), mmproj(), 1);
  ASSERT_FALSE(re::failed(loaded)) << re::error_of(loaded).text;
  // The result is a variant, and std::get throws if it holds the error, hence the check above. The
  // embedder is moved out, so loaded must not be used after this.
  re::WemmEmbedder e = std::move(std::get<re::WemmEmbedder>(loaded));
  EXPECT_EQ(e.dimension(), static_cast<size_t>(kDim));
  auto text = e.encode_text(kText);
  ASSERT_FALSE(re::failed(text)) << re::error_of(text).text;
  EXPECT_LT(relative(std::get<std::vector<float>>(text), read_floats(dir_ / "embedding.f32")), 1e-5);
  auto blank = e.encode_text(" \t");
  ASSERT_TRUE(re::failed(blank));
  // This is the wrapper's own wording; the library calls the same input "the text is empty".
  EXPECT_EQ(re::error_of(blank).text, "WeMM text embedding input cannot be empty");
  auto picture = e.encode_image(dir_ / "a.png", std::string_view(kInstruction));
  ASSERT_FALSE(re::failed(picture)) << re::error_of(picture).text;
  EXPECT_LT(relative(std::get<std::vector<float>>(picture), read_floats(dir_ / "image_embedding_instructed.f32")),
            1e-5);
  auto absent = e.encode_image(dir_ / "absent.png");
  ASSERT_TRUE(re::failed(absent));
  // An absent picture has a kind of its own, while an existing file that cannot be read is
  // reported through the text below.
  EXPECT_EQ(re::error_of(absent).kind, Kind::ImageNotFound);
  // A file the library cannot read: its reason inside the call's label.
  std::ofstream(own_.path / "not-a.png") << "not a picture";
  auto unreadable = e.encode_image(own_.path / "not-a.png");
  ASSERT_TRUE(re::failed(unreadable));
  // rfind with position 0 can match only at the start, so this tests for a prefix; the library's
  // reason follows it.
  EXPECT_EQ(re::error_of(unreadable).text.rfind("WeMM image embedding failed: ", 0), 0u)
      << re::error_of(unreadable).text;
}

// A copy of the f32 model with one change made through the GGUF library:
// the edited metadata, then the original tensor data (the tensors' own
// records are unchanged, so their offsets still hold).
fs::path altered(const fs::path& from, const fs::path& to, const std::function<void(gguf_context*)>& edit) {
  gguf_init_params p{};
  // Only the metadata is needed here; the tensor bytes are copied from the file itself further
  // down.
  p.no_alloc = true;
  gguf_context* g = gguf_init_from_file(from.c_str(), p);
  if (g == nullptr) return {};
  // This offset belongs to the original file. The edited metadata may have another length, so the
  // data can start elsewhere in the copy; tensor offsets count from the start of the data and are
  // not affected.
  const size_t data_at = gguf_get_data_offset(g);
  edit(g);
  // The size includes the padding up to the alignment, so the tensor data can be written directly
  // after it.
  std::vector<char> meta(gguf_get_meta_size(g));
  gguf_get_meta_data(g, meta.data());
  gguf_free(g);
  const std::string whole = read_text(from);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(meta.data(), static_cast<std::streamsize>(meta.size()));
  out.write(whole.data() + data_at, static_cast<std::streamsize>(whole.size() - data_at));
  // An unreadable source and a failed write both give an empty path, which the caller checks
  // before it loads the file.
  return out ? to : fs::path{};
}

TEST_F(WemmCheckpoint, FilesTheModelCannotRunAreRefusedWithTheReason) {
  TempDir out;
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> edit;
    const char* says;
  };
  // Each case changes one thing in a model that otherwise loads, and says is the part of the
  // reason that points to it. A wrong size is reported by its key when the value itself is
  // impossible, as with a width of 2^30, and by the tensor when only the shapes disagree, as with
  // 80. The last case asks for 65 values, one more than the width of 64.
  const Case cases[] = {
      {"another architecture", [](gguf_context* g) { gguf_set_val_str(g, "general.architecture", "lfm2"); },
       "not 'qwen35'"},
      {"a missing size", [](gguf_context* g) { gguf_remove_key(g, "qwen35.ssm.head_count"); },
       "missing key qwen35.ssm.head_count"},
      {"a huge width", [](gguf_context* g) { gguf_set_val_u32(g, "qwen35.embedding_length", 1u << 30); },
       "qwen35.embedding_length"},
      {"a width the tensors do not have",
       [](gguf_context* g) { gguf_set_val_u32(g, "qwen35.feed_forward_length", 80); }, "ffn_gate.weight"},
      {"a layer table of the wrong length",
       [](gguf_context* g) {
         // Three entries for a model of four layers.
         const int32_t kinds[] = {0, 0, 1};
         gguf_set_arr_data(g, "qwen35.layer_kinds", GGUF_TYPE_INT32, kinds, 3);
       },
       "qwen35.layer_kinds"},
      {"a layer of an unknown kind",
       [](gguf_context* g) {
         // The table knows 0 for linear and 1 for full attention; 2 is neither.
         const int32_t kinds[] = {0, 2, 0, 1};
         gguf_set_arr_data(g, "qwen35.layer_kinds", GGUF_TYPE_INT32, kinds, 4);
       },
       "qwen35.layer_kinds"},
      {"a full-attention layer where the file has a linear one",
       [](gguf_context* g) {
         // The table is well formed, so the refusal can only come from the tensors: calling layer
         // 0 a full-attention one makes the loader look for a query weight the file does not have.
         const int32_t kinds[] = {1, 0, 0, 1};
         gguf_set_arr_data(g, "qwen35.layer_kinds", GGUF_TYPE_INT32, kinds, 4);
       },
       "blk.0.attn_q.weight"},
      {"rotary sections that do not fill the rotary width",
       [](gguf_context* g) {
         const int32_t sec[] = {2, 2, 1};
         gguf_set_arr_data(g, "qwen35.rope.dimension_sections", GGUF_TYPE_INT32, sec, 3);
       },
       "qwen35.rope.dimension_sections"},
      {"an embedding token outside the vocabulary",
       [](gguf_context* g) { gguf_set_val_u32(g, "qwen35.embedding_token_id", 100000); }, "qwen35.embedding_token_id"},
      {"an embedding wider than the model",
       [](gguf_context* g) { gguf_set_val_u32(g, "qwen35.embedding.dimension", 65); }, "exceeds the width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes to the same path, and the file is truncated each time, so nothing of the
    // previous case remains.
    const fs::path f = altered(model(), out.path / "WeMM-Embedding-bad.gguf", c.edit);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(orvikembed_wemm_init(f.c_str(), mmproj().c_str(), 1), nullptr);
    // A failed init leaves no handle to ask, so the reason is read by passing null.
    const char* why = orvikembed_wemm_last_error(nullptr);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find(c.says), std::string::npos) << why;
  }
  EXPECT_EQ(orvikembed_wemm_init(model().c_str(), (out.path / "absent.gguf").c_str(), 1), nullptr);
  EXPECT_NE(std::string(orvikembed_wemm_last_error(nullptr)).find("vision projector"), std::string::npos);
  // Null paths and null handles must give an ordinary failure value and not a crash; the last call
  // passes a null length pointer as well.
  EXPECT_EQ(orvikembed_wemm_init(nullptr, mmproj().c_str(), 1), nullptr);
  EXPECT_EQ(orvikembed_wemm_embedding_dim(nullptr), 0);
  EXPECT_EQ(orvikembed_wemm_encode_text(nullptr, kText, nullptr), nullptr);
}

// Edits the checkpoint's files, so it makes one of its own and does not use the fixture's shared
// folder.
TEST(WemmConverter, CheckpointsItDoesNotUnderstandAreRefusedByName) {
  TempDir dir;
  const fs::path& d = dir.path;
  ASSERT_EQ(run_command(maker(d, "")), 0);
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* says;
  };
  // Each case edits one file of the checkpoint; the converter refuses it by
  // name and writes nothing. The file is restored after the table.
  auto refused = [&](const char* file, const std::vector<Case>& cases) {
    // Every case starts from this text, so the edits do not add up and a refusal can be put down
    // to one change.
    const std::string original = read_text(d / file);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + ": " + c.name);
      std::string text = original;
      const size_t at = text.find(c.from);
      // The search texts depend on how the script lays out its JSON, line breaks and indents
      // included. If that layout changes, this fails, where an edit that matched nothing would
      // leave the file valid.
      ASSERT_NE(at, std::string::npos);
      // Replaces the first match only, so a single layer becomes 'mamba' while the others keep
      // their kind.
      text.replace(at, std::strlen(c.from), c.to);
      std::ofstream(d / file, std::ios::trunc) << text;
      const fs::path log = d / "log";
      EXPECT_NE(run_command(convert_command(d, d, "", "--type f32") + " 2> " + quoted(log)), 0);
      const std::string said = read_text(log);
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
      // No conversion in this folder ever succeeds, so the file's presence would mean that the
      // converter wrote output before it finished checking.
      EXPECT_FALSE(fs::exists(d / "WeMM-Embedding-test.gguf"));
    }
    // Puts the file back so that the next table, which edits another file, starts from a valid
    // checkpoint.
    std::ofstream(d / file, std::ios::trunc) << original;
  };
  // Most cases expect the offending value in the message; the architecture case expects the one
  // name the converter accepts.
  refused("config.json",
          {
              {"another architecture", "Qwen3_5ForConditionalGeneration", "Qwen3VLForConditionalGeneration",
               "Qwen3_5ForConditionalGeneration"},
              {"another activation", "\"hidden_act\": \"silu\"", "\"hidden_act\": \"gelu\"", "hidden_act 'gelu'"},
              {"an unknown layer kind", "\"linear_attention\"", "\"mamba\"", "layer kind 'mamba'"},
              {"another rotary type", "\"rope_type\": \"default\"", "\"rope_type\": \"yarn\"", "rope type 'yarn'"},
              {"attention biases", "\"attention_bias\": false", "\"attention_bias\": true", "attention_bias"},
              {"sections that do not fill the rotary width", "\"mrope_section\": [\n    2,",
               "\"mrope_section\": [\n    3,", "mrope_section"},
          });
  // The published image processor's settings the library's picture
  // preparation does not follow.
  refused("preprocessor_config.json",
          {
              {"another mean", "\"image_mean\": [\n  0.5,", "\"image_mean\": [\n  0.48,", "image_mean"},
              {"another filter", "\"resample\": 3", "\"resample\": 2", "resample is 2"},
              {"another lower bound", "\"shortest_edge\": 4096", "\"shortest_edge\": 3136", "at least 3136 pixels"},
              {"a smaller upper bound", "\"longest_edge\": 1048576", "\"longest_edge\": 16384", "at most 16384 pixels"},
              {"another patch", "\"patch_size\": 4", "\"patch_size\": 14", "patch_size is 14"},
              {"an unknown key", "\"do_resize\": true", "\"do_pad\": true", "do_pad"},
          });
  // Comes last because the file is not put back, and the checkpoint cannot be converted without
  // it.
  fs::remove(d / "tokenizer.json");
  const fs::path log = d / "log";
  EXPECT_NE(run_command(convert_command(d, d, "", "--type f32") + " 2> " + quoted(log)), 0);
  EXPECT_NE(read_text(log).find("tokenizer.json"), std::string::npos);
}

}  // namespace
