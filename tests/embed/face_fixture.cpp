/*
 * Builds two small GGUF models in memory, with weights set by formula or from a fixed seed, and
 * writes them to disk on request. Each graph is stored as parallel lists with one operation, two
 * input slots and three parameters per node, so a node added to one list must be added to all of
 * them and to the node count. Tensors are tied to their node by its index: "n.3.bias" belongs to
 * node 3.
 */
#include "face_fixture.hpp"

#include <random>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace embed_test {

using orvikasr_testkit::GgufModel;

bool write_handmade_detector(const std::filesystem::path& path) { return handmade_detector().write(path); }
bool write_handmade_recognizer(const std::filesystem::path& path) { return handmade_recognizer().write(path); }

GgufModel handmade_detector() {
  GgufModel m("scrfd");
  // 0 cell means, 1 score logits, 2 scores, 3 box distances, 4 landmarks
  m.set_u32("scrfd.node_count", 5)
      .set_str_array("scrfd.node_ops", {"avgpool", "conv", "sigmoid", "conv", "conv"})
      .set_i32_array("scrfd.node_inputs", {-1, -1, 0, -1, 1, -1, 0, -1, 0, -1})
      .set_i32_array("scrfd.node_params", {8, 8, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0})
      .set_u32("scrfd.input_size", 640)
      .set_u32("scrfd.anchor_count", 2)
      .set_i32_array("scrfd.strides", {8})
      .set_i32_array("scrfd.score_nodes", {2})
      .set_i32_array("scrfd.bbox_nodes", {3})
      .set_i32_array("scrfd.kps_nodes", {4});
  // logit = 4·(r + g + b) − 3: white cells (about 1 each) score near 1,
  // black ones (about −1) near 0.
  m.add_tensor("n.1.weight", {1, 1, 3, 2}, GGML_TYPE_F32, std::vector<float>(6, 4.0f));
  m.add_tensor("n.1.bias", {2}, GGML_TYPE_F32, std::vector<float>(2, -3.0f));
  // With zero weights the picture has no influence and each cell outputs the bias alone.
  m.add_tensor("n.3.weight", {1, 1, 3, 8}, GGML_TYPE_F32, std::vector<float>(24, 0.0f));
  // Distances are in strides of 8 pixels: 112 / 8 = 14 to each side. The 8 channels are 4
  // distances for each of 2 anchors.
  m.add_tensor("n.3.bias", {8}, GGML_TYPE_F32, std::vector<float>(8, kBoxHalf / 8.0f));
  m.add_tensor("n.4.weight", {1, 1, 3, 20}, GGML_TYPE_F32, std::vector<float>(60, 0.0f));
  // eyes, nose, mouth corners around the anchor (in strides)
  const float lm[10] = {-3, -2, 3, -2, 0, 0, -2.5f, 3, 2.5f, 3};
  std::vector<float> kps(20);
  // Both anchors get the same ten offsets, filling channels 0 to 9 and 10 to 19.
  for (int a = 0; a < 2; ++a)
    for (int k = 0; k < 10; ++k) kps[static_cast<size_t>(a * 10 + k)] = lm[k];
  m.add_tensor("n.4.bias", {20}, GGML_TYPE_F32, kps);
  return m;
}

GgufModel handmade_recognizer() {
  GgufModel m("arcface");
  m.set_u32("arcface.node_count", 2)
      .set_str_array("arcface.node_ops", {"avgpool", "linear"})
      .set_i32_array("arcface.node_inputs", {-1, -1, 0, -1})
      .set_i32_array("arcface.node_params", {8, 8, 0, 0, 0, 0})
      .set_u32("arcface.embedding_length", kHandmadeEmbedding);
  // The fixed seed makes the model repeatable. Weights and bias draw from the same generator, so
  // swapping the two loops would change both.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // 14 × 14 × 3 = 588 inputs for each of the 8 outputs, 4704 weights in all.
  std::vector<float> w(14 * 14 * 3 * kHandmadeEmbedding);
  for (auto& v : w) v = u(rng);
  m.add_tensor("n.1.weight", {14 * 14 * 3, kHandmadeEmbedding}, GGML_TYPE_F32, w);
  std::vector<float> b(kHandmadeEmbedding);
  for (auto& v : b) v = u(rng);
  m.add_tensor("n.1.bias", {kHandmadeEmbedding}, GGML_TYPE_F32, b);
  return m;
}

}  // namespace embed_test
