// Model files that are missing, truncated, of another architecture or hold
// values outside what the graphs handle: every one is refused at init with
// a message naming the fault, and the kit's sweep never aborts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embed_fixture.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "orvikembed.h"

namespace {

using embed_test::GgufModel;
using embed_test::TempDir;
namespace kit = orvikasr_testkit;

// One kind of model under test. The model held here is the unedited original; the tests copy it
// before each edit, so it stays valid for the whole run.
struct Family {
  const char* name;
  GgufModel model;
  // Ends in a dot so that a key is made by plain joining: "bert." + "block_count" gives
  // "bert.block_count".
  std::string prefix;  // of the shape keys
  // Picks the init function that opens the file and the group of extra edits that table() adds.
  bool image;
};

std::vector<Family> families() {
  return {{"bert", embed_test::bert_model("bert"), "bert.", false},
          {"bert-rerank", embed_test::bert_model("bert-rerank"), "bert-rerank.", false},
          {"clip-text", embed_test::clip_text_model(), "clip-text.", false},
          {"clip-vision", embed_test::clip_vision_model(), "clip-vision.", true}};
}

// Opens the file with the family's init; answers the error text, or "" when
// it opened (the handle is freed either way).
std::string open_error(const std::filesystem::path& path, bool image) {
  if (image) {
    orvikembed_vit* v = orvikembed_vit_init(path.c_str(), 1);
    // The text is copied into a string before the free below, so it does not depend on what later
    // library calls do to the message.
    const std::string e = v ? "" : orvikembed_last_error();
    orvikembed_vit_free(v);
    // A refusal without a text becomes "(no message)", because callers read "" as "the file
    // opened" and would otherwise take a silent refusal for an acceptance.
    return v ? "" : (e.empty() ? "(no message)" : e);
  }
  orvikembed_ctx* c = orvikembed_init(path.c_str(), 1);
  const std::string e = c ? "" : orvikembed_last_error();
  orvikembed_free(c);
  return c ? "" : (e.empty() ? "(no message)" : e);
}

// Builds the edits for one family. Each entry holds a label, a function that changes a model, and
// the text the refusal must contain, mostly the key or tensor at fault.
std::vector<kit::SemanticEdit> table(const Family& f) {
  const std::string& k = f.prefix;
  std::vector<kit::SemanticEdit> edits = kit::join({
      kit::retyped(f.model, kit::tensors_matching(f.model, {"ln", "norm", "bias", "class_embd"}),
                   {GGML_TYPE_F16, GGML_TYPE_Q8_0}),
      kit::bad_norm_eps(k + "attention.layer_norm_epsilon"),
      kit::bad_layer_count(k + "block_count"),
      kit::u32_values(k + "attention.head_count", {0, 5, 3000000}),
      kit::u32_values(k + "embedding_length", {0, 3000000}),
      kit::u32_values(k + "feed_forward_length", {0, 3000000}),
  });
  // Every tensor dropped in turn: the refusal names it.
  for (const auto& t : f.model.tensors()) {
    // The closure takes its own copy of the name, since the edit is run long after this loop has
    // moved on to other tensors.
    const std::string name = t.name;
    edits.push_back({"drop " + name, [name](GgufModel& m) { m.drop_tensor(name); }, name});
  }
  if (!f.image) {
    for (const char* key : {"tokenizer.ggml.bos_token_id", "tokenizer.ggml.unknown_token_id"}) {
      // Capturing the bare pointer is enough here: the keys are string literals and outlive the
      // edits.
      edits.push_back({std::string(key) + " past the vocabulary", [key](GgufModel& m) { m.set_u32(key, 500); }, key});
    }
    edits.push_back(
        {"tokenizer kind", [](GgufModel& m) { m.set_str("tokenizer.ggml.model", "bpe-x"); }, "tokenizer.ggml.model"});
    // The shortened key is the token list, but the message must name the embedding tensor, whose
    // row count no longer agrees with it.
    edits.push_back({"vocabulary shorter than the table",
                     [](GgufModel& m) { m.truncate_key("tokenizer.ggml.tokens", 5); }, "token_embd.weight"});
  }
  if (f.image) {
    edits.push_back({"image size not a multiple of the patch",
                     [](GgufModel& m) { m.set_u32("clip-vision.image_size", 30); }, "clip-vision.image_size"});
    edits.push_back({"two-value mean",
                     [](GgufModel& m) {
                       m.set_f32_array("clip-vision.image_mean", {0.5f, 0.5f});
                     },
                     "clip-vision.image_mean"});
    // Only the middle entry is zero, so a check that looked at the first entry alone would let
    // this file through.
    edits.push_back({"zero spread",
                     [](GgufModel& m) {
                       m.set_f32_array("clip-vision.image_std", {0.5f, 0.0f, 0.5f});
                     },
                     "clip-vision.image_std"});
  }
  return edits;
}

// The unedited model has to open first. If the fixture itself were broken, every edit would be
// "refused" as well and prove nothing.
TEST(EmbedRefusals, EachFamilyRefusesEveryEditOfItsTableNamingTheFault) {
  for (const Family& f : families()) {
    TempDir dir;
    const auto good = dir.path / "good.gguf";
    ASSERT_TRUE(f.model.write(good));
    ASSERT_EQ(open_error(good, f.image), "") << f.name;
    for (const kit::SemanticEdit& e : table(f)) {
      // A fresh copy for each edit keeps the edits from piling up, so a refusal can be traced to a
      // single change.
      GgufModel m = f.model;
      e.apply(m);
      const auto path = dir.path / "edited.gguf";
      if (!m.write(path)) continue;  // a type the shape cannot take
      const std::string err = open_error(path, f.image);
      EXPECT_NE(err, "") << f.name << ": " << e.name << " was accepted";
      EXPECT_NE(err.find(e.names), std::string::npos) << f.name << ": " << e.name << ": " << err;
    }
  }
}

// Has no expectation on the outcome: refusing the file and running it both pass, and the test
// fails only if the process goes down. Text models that open are also run once, because a bad
// value may surface only during inference; image models are opened and freed.
TEST(EmbedRefusals, TheKitSweepIsRefusedOrRunsButNeverAborts) {
  for (const Family& f : families()) {
    TempDir dir;
    for (const kit::SemanticEdit& e : kit::kit_edits(f.model)) {
      GgufModel m = f.model;
      e.apply(m);
      const auto path = dir.path / "edited.gguf";
      if (!m.write(path)) continue;
      if (f.image) {
        orvikembed_vit* v = orvikembed_vit_init(path.c_str(), 1);
        // Reached for refused files too, so the free is also called on null.
        orvikembed_vit_free(v);
      } else if (orvikembed_ctx* c = orvikembed_init(path.c_str(), 1)) {
        int32_t n = 0;
        float score = 0;
        const char* doc = "world";
        // The handle is asked for its role, not the family, because the file it was opened from
        // has been edited.
        if (orvikembed_is_reranker(c)) {
          (void)orvikembed_rerank_batch(c, "hello", &doc, 1, &score);
        } else {
          (void)orvikembed_encode(c, "hello world", &n);
        }
        orvikembed_free(c);
      }
    }
  }
}

TEST(EmbedRefusals, MissingTruncatedAndForeignFilesAreRefused) {
  TempDir dir;
  const auto bert = dir.path / "bert.gguf";
  const auto vision = dir.path / "vision.gguf";
  ASSERT_TRUE(embed_test::bert_model("bert").write(bert));
  ASSERT_TRUE(embed_test::clip_vision_model().write(vision));
  struct Case {
    const char* what;
    std::filesystem::path path;
    bool image;
    const char* message;
  };
  const auto layout = kit::read_layout(bert);
  const auto cut_meta = dir.path / "cut-meta.gguf";
  const auto cut_data = dir.path / "cut-data.gguf";
  // Forty bytes end inside the metadata, so the header cannot be read to its end.
  ASSERT_TRUE(kit::copy_truncated(bert, cut_meta, 40));
  // Only the last 100 bytes are missing: the metadata is whole, and the shortage shows when the
  // tensor data is measured against the file size.
  ASSERT_TRUE(kit::copy_truncated(bert, cut_data, layout.file_size - 100));
  // A well-formed file with a tensor in it, so that the architecture name is the reason left for
  // refusing it.
  GgufModel asr("qwen3-asr");
  asr.add_tensor("x.weight", {4});
  const auto foreign = dir.path / "asr.gguf";
  ASSERT_TRUE(asr.write(foreign));
  const Case cases[] = {
      {"missing", dir.path / "none.gguf", false, "model file not found"},
      {"a folder", dir.path, false, "model file not found"},
      {"cut in the metadata", cut_meta, false, "not a readable GGUF file"},
      {"cut in the tensors", cut_data, false, "truncated"},
      {"another architecture", foreign, false, "\"qwen3-asr\""},
      {"an image tower as text model", vision, false, "\"clip-vision\""},
      {"a text model as image tower", bert, true, "\"bert\""},
  };
  for (const Case& c : cases) {
    // An accepted file gives "", which contains none of the expected messages, so this one search
    // also catches wrong acceptances.
    const std::string err = open_error(c.path, c.image);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
  // The path is a good model here, which leaves the thread count as the fault.
  EXPECT_EQ(orvikembed_init(bert.c_str(), -1), nullptr);
  EXPECT_NE(std::string(orvikembed_last_error()).find("thread count"), std::string::npos);
  EXPECT_EQ(orvikembed_init(nullptr, 0), nullptr);
  EXPECT_EQ(orvikembed_encode(nullptr, "x", nullptr), nullptr);
  EXPECT_EQ(orvikembed_vit_dim(nullptr), 0);
  EXPECT_EQ(orvikembed_is_reranker(nullptr), 0);
}

}  // namespace
