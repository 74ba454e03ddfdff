// Face model files that hold values outside what the networks handle: each
// edit of the table is refused at init naming the key, tensor or node at
// fault, and the kit's sweep over every key and tensor never aborts (a file
// that still opens runs the pipeline on a small picture).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embed_fixture.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "face_fixture.hpp"
#include "orvikembed.h"

namespace {

namespace kit = orvikasr_testkit;
using embed_test::TempDir;
using kit::GgufModel;

// Returns an empty string only when the file opened. A refusal that left no message comes back as
// "(no message)", so callers can take an empty result as acceptance. The library's message is
// copied into a string before the free call, so nothing later can change it.
std::string open_error(const std::filesystem::path& path) {
  orvikembed_face_model* m = orvikembed_face_init(path.c_str(), 1);
  const std::string e = m ? "" : orvikembed_last_error();
  orvikembed_face_free(m);
  return m ? "" : (e.empty() ? "(no message)" : e);
}

// Builds the edits that apply to both architectures; the argument a is the architecture name,
// which prefixes the metadata keys. The last field of each edit is the text the refusal has to
// contain, such as a key, a tensor name or a node number.
std::vector<kit::SemanticEdit> common_edits(const GgufModel& model, const std::string& a) {
  std::vector<kit::SemanticEdit> edits = kit::join({
      kit::retyped(model, kit::tensors_matching(model, {"bias", "slope"}), {GGML_TYPE_F16}),
      kit::u32_values(a + ".node_count", {0, 3000}),
  });
  // One edit for each tensor in the file. The name is copied into the lambda because the edit runs
  // later, on another copy of the model, and the refusal must name the dropped tensor.
  for (const auto& t : model.tensors()) {
    const std::string name = t.name;
    edits.push_back({"drop " + name, [name](GgufModel& m) { m.drop_tensor(name); }, name});
  }
  // The count, inputs and parameters are rewritten together with the operations so that their
  // lengths agree: two nodes, two inputs per node, three parameters per node. The table is then
  // consistent in shape, and softmax is the name the refusal must give.
  edits.push_back({"unknown operation", [a](GgufModel& m) {
                     auto ops = std::vector<std::string>{"avgpool", "softmax"};
                     m.set_str_array(a + ".node_ops", ops);
                     m.set_u32(a + ".node_count", 2);
                     m.set_i32_array(a + ".node_inputs", {-1, -1, 0, -1});
                     m.set_i32_array(a + ".node_params", {8, 8, 0, 0, 0, 0});
                   },
                   "softmax"});
  // node 0 reading node 1, then a kernel of 99, in lists of the file's length
  const size_t n = a == "scrfd" ? 5 : 2;
  // Both lists match the file's own node count, two inputs and three parameters per node. With n =
  // 5 the inputs become 1,-1, 0,-1, 1,-1, 2,-1, 3,-1: every node from 1 on reads the one before
  // it, and only node 0 points forward. The parameters start with 99, 8, 0 and are zero after
  // that.
  std::vector<int32_t> later(2 * n, -1), kernel(3 * n, 0);
  later[0] = 1;
  for (size_t i = 1; i < n; ++i) later[2 * i] = static_cast<int32_t>(i) - 1;
  kernel[0] = 99, kernel[1] = 8;
  edits.push_back({"a node reading a later one", [a, later](GgufModel& m) { m.set_i32_array(a + ".node_inputs", later); },
                   "node 0"});
  edits.push_back({"a kernel of 99", [a, kernel](GgufModel& m) { m.set_i32_array(a + ".node_params", kernel); },
                   "node 0"});
  // The list has the right length, and 1 for every node but the first, so the refusal has to name
  // node 0 and not the key.
  std::vector<int32_t> pool_groups(n, 1);
  pool_groups[0] = 3;
  edits.push_back({"groups on a pooling node",
                   [a, pool_groups](GgufModel& m) { m.set_i32_array(a + ".node_groups", pool_groups); }, "node 0"});
  // A single entry is too short for either family, which have five and two nodes, so here the key
  // itself must be named.
  edits.push_back({"groups for one node of several",
                   [a](GgufModel& m) { m.set_i32_array(a + ".node_groups", {1}); }, a + ".node_groups"});
  return edits;
}

// Each family brings a hand-made model that opens and the edits that make sense only for its
// architecture. These run after the common ones, under the same check.
TEST(FaceRefusals, EachEditOfTheTableIsRefusedNamingTheFault) {
  struct Family {
    const char* arch;
    GgufModel model;
    std::vector<kit::SemanticEdit> extra;
  };
  // An edit reads as its name, the change, and the text expected in the error. A fault in a list
  // as a whole is expected to name its key, while a fault found at one node or one stride is
  // expected to name that node or stride.
  std::vector<Family> families{
      {"scrfd",
       embed_test::handmade_detector(),
       {{"no strides", [](GgufModel& m) { m.set_i32_array("scrfd.strides", {}); }, "scrfd.strides"},
        {"more score heads than strides", [](GgufModel& m) { m.set_i32_array("scrfd.score_nodes", {2, 2}); },
         "scrfd.score_nodes"},
        {"landmarks from the score head", [](GgufModel& m) { m.set_i32_array("scrfd.kps_nodes", {2}); }, "stride 8"},
        {"a head past the nodes", [](GgufModel& m) { m.set_i32_array("scrfd.bbox_nodes", {9}); }, "scrfd.bbox_nodes"},
        {"a size of 8", [](GgufModel& m) { m.set_u32("scrfd.input_size", 8); }, "scrfd.input_size"},
        {"no anchors", [](GgufModel& m) { m.set_u32("scrfd.anchor_count", 0); }, "scrfd.anchor_count"},
        {"an IoU of 2", [](GgufModel& m) { m.set_f32("scrfd.nms_threshold", 2.0f); }, "scrfd.nms_threshold"},
        {"groups that do not divide the input channels",
         [](GgufModel& m) { m.set_i32_array("scrfd.node_groups", {1, 2, 1, 1, 1}); }, "node 1"}}},
      {"arcface",
       embed_test::handmade_recognizer(),
       {{"another length", [](GgufModel& m) { m.set_u32("arcface.embedding_length", 9); }, "arcface.embedding_length"},
        {"a window that does not fit",
         [](GgufModel& m) { m.set_i32_array("arcface.node_params", {8, 8, 0, 0, 0, 0}).set_i32_array("arcface.node_inputs", {-1, -1, -1, -1}); },
         "node 1"},
        {"an output node past the nodes", [](GgufModel& m) { m.set_u32("arcface.output_node", 7); }, "arcface.output_node"},
        {"more graph operations than a run holds",
         [](GgufModel& m) {
           // 1200 PReLU nodes of seven operations each
           constexpr int kChain = 1200;
           // The chain is well formed: node i reads node i - 1, and each node has its own slope
           // tensor of three values. At seven operations a node it comes to 8400 operations, so
           // the refusal must speak of graph operations. The count of 1200 stays below the 3000
           // that common_edits expects to be refused.
           std::vector<std::string> ops(kChain, "prelu");
           std::vector<int32_t> in, params;
           for (int i = 0; i < kChain; ++i) {
             in.insert(in.end(), {i - 1, -1});
             params.insert(params.end(), {0, 0, 0});
             m.add_tensor("n." + std::to_string(i) + ".slope", {3}, GGML_TYPE_F32, {0.1f, 0.2f, 0.3f});
           }
           m.set_u32("arcface.node_count", kChain).set_str_array("arcface.node_ops", ops);
           m.set_i32_array("arcface.node_inputs", in).set_i32_array("arcface.node_params", params);
         },
         "graph operations"},
        {"upsampled past every limit",
         [](GgufModel& m) {
           // Twelve upsamplings by 8 in a row multiply a side by 8^12 = 2^36, which no longer fits
           // in 32 bits. The size check therefore has to stop the growth along the chain, and not
           // only look at the final product. The output node is moved to 11, the end of the chain.
           std::vector<std::string> ops(12, "upsample");
           std::vector<int32_t> in, params;
           for (int i = 0; i < 12; ++i) {
             in.insert(in.end(), {i - 1, -1});
             params.insert(params.end(), {8, 0, 0});
           }
           m.set_u32("arcface.node_count", 12).set_str_array("arcface.node_ops", ops);
           m.set_i32_array("arcface.node_inputs", in).set_i32_array("arcface.node_params", params);
           m.set_u32("arcface.output_node", 11);
         },
         "more than"}}},
  };
  for (Family& f : families) {
    TempDir dir;
    const auto good = dir.path / "good.gguf";
    ASSERT_TRUE(f.model.write(good));
    // The unedited file must open first; otherwise a refusal below would prove nothing about the
    // edit.
    ASSERT_EQ(open_error(good), "") << f.arch;
    auto edits = common_edits(f.model, f.arch);
    edits.insert(edits.end(), f.extra.begin(), f.extra.end());
    for (const kit::SemanticEdit& e : edits) {
      // Every edit starts from a fresh copy, so faults never add up and the message can be tied to
      // one change.
      GgufModel m = f.model;
      e.apply(m);
      const auto path = dir.path / "edited.gguf";
      // An edit that the writer cannot put into a file is skipped, since there is nothing to open.
      if (!m.write(path)) continue;
      const std::string err = open_error(path);
      EXPECT_NE(err, "") << f.arch << ": " << e.name << " was accepted";
      EXPECT_NE(err.find(e.names), std::string::npos) << f.arch << ": " << e.name << ": " << err;
    }
  }
}

// The sweep makes no claim about which edits are refused or what the pipeline returns. It passes
// when the process gets through every edit, so a crash or an abort in the library is what fails
// it.
TEST(FaceRefusals, TheKitSweepIsRefusedOrRunsButNeverAborts) {
  TempDir dir;
  orvikembed_accept_biometric_use();
  const auto png = dir.path / "frame.png";
  std::vector<uint8_t> rgb(96 * 64 * 3, 0);
  // Every seventh byte is lit. As 7 is not a multiple of 3, the lit bytes move through the
  // channels (byte 0 is red, 7 green, 14 blue), which gives the picture some texture in all three.
  for (size_t i = 0; i < rgb.size(); i += 7) rgb[i] = 255;
  ASSERT_TRUE(embed_test::write_png(png, 96, 64, rgb));
  const auto det_good = dir.path / "det.gguf", rec_good = dir.path / "rec.gguf";
  ASSERT_TRUE(embed_test::write_handmade_detector(det_good));
  ASSERT_TRUE(embed_test::write_handmade_recognizer(rec_good));
  const GgufModel models[2] = {embed_test::handmade_detector(), embed_test::handmade_recognizer()};
  for (int which = 0; which < 2; ++which) {
    for (const kit::SemanticEdit& e : kit::kit_edits(models[which])) {
      GgufModel m = models[which];
      e.apply(m);
      const auto path = dir.path / "edited.gguf";
      if (!m.write(path)) continue;
      orvikembed_face_model* edited = orvikembed_face_init(path.c_str(), 1);
      // A refusal is a good outcome here. Only files that still open go on to the pipeline.
      if (edited == nullptr) continue;
      // The partner is the intact model of the other role, so the edited file is the only unusual
      // input. The pipeline takes the detector first and the recogniser second, hence the two
      // calls below.
      orvikembed_face_model* other = orvikembed_face_init((which == 0 ? rec_good : det_good).c_str(), 1);
      int32_t count = 0;
      if (which == 0) {
        (void)orvikembed_face_pipeline(edited, other, png.c_str(), 64, &count, 0.5f);
      } else {
        (void)orvikembed_face_pipeline(other, edited, png.c_str(), 64, &count, 0.5f);
      }
      orvikembed_face_free(other);
      orvikembed_face_free(edited);
    }
  }
}

}  // namespace
