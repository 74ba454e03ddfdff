// Frames per second of a detector shaped like SCRFD-10G at 640 × 640
// (residual stages at strides 4 to 32, a three-level neck, heads per stride)
// and faces per second of a recogniser shaped like ArcFace's ResNet-50 at
// 112 × 112 (24 residual blocks, a 25088 → 512 embedding), with random
// weights, beside the limit their convolutions' floating-point operations
// give at the BLAS sgemm rate measured here. Part of embed_bench.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "embed_fixture.hpp"
#include "engine/kit/gguf_model.hpp"
#include "face_model.h"
#include "sgemm_rate.hpp"

namespace {

constexpr int32_t kFaceThreads = 3;

// A node list written as it grows, with its multiply-adds counted twice.
struct NetWriter {
  // Tensors go into `m` as nodes are appended, while the node lists stay in this struct until
  // write() stores them as metadata.
  explicit NetWriter(const std::string& arch) : arch(arch), m(arch) {}
  // Handle to a node's output: its index in `ops`, its channels and the side of its square map.
  // Node -1 is the network's input, so a graph starts from a Value such as {-1, 3, 640}.
  struct Value {
    int32_t node;
    int64_t c, side;
  };
  Value conv(Value x, int64_t cout, int k, int s) {
    // Half the kernel as padding keeps the side at stride 1 for odd k. With k = 3, s = 2 and a
    // side of 640, (640 + 2 - 3) / 2 + 1 = 320.
    const int p = k / 2;
    const int64_t side = (x.side + 2 * p - k) / s + 1;
    const int32_t id = add("conv", x.node, -1, k, s, p);
    std::vector<float> w(static_cast<size_t>(k * k * x.c * cout));
    // Dividing by the root of the fan-in keeps a node's output from growing with its channel
    // count, so values stay moderate through a deep stack of random layers.
    const float scale = 1.0f / std::sqrt(static_cast<float>(k * k * x.c));
    for (auto& v : w) v = u(rng) * scale;
    m.add_tensor(name(id, "weight"), {k, k, x.c, cout}, GGML_TYPE_F32, w);
    m.add_tensor(name(id, "bias"), {cout}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(cout), 0.01f));
    // Starting from 2.0 makes the whole product a double, so no integer overflows. Only conv and
    // linear add to the count; biases, activations, sums and upsampling are left out.
    flops += 2.0 * k * k * static_cast<double>(x.c) * cout * side * side;
    return {id, cout, side};
  }
  Value prelu(Value x) {
    const int32_t id = add("prelu", x.node, -1, 0, 0, 0);
    m.add_tensor(name(id, "slope"), {x.c}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(x.c), 0.25f));
    return {id, x.c, x.side};
  }
  Value relu(Value x) { return {add("relu", x.node, -1, 0, 0, 0), x.c, x.side}; }
  Value sigmoid(Value x) { return {add("sigmoid", x.node, -1, 0, 0, 0), x.c, x.side}; }
  // The result takes its shape from `a` alone and nothing compares it with `b`, so callers must
  // pass two values of equal channels and side.
  Value sum(Value a, Value b) { return {add("add", a.node, b.node, 0, 0, 0), a.c, a.side}; }
  // The factor 2 travels in the kernel slot of the node's parameters.
  Value up(Value x) { return {add("upsample", x.node, -1, 2, 0, 0), x.c, x.side * 2}; }
  Value linear(Value x, int64_t out) {
    // The whole map is flattened into one input row: 512 channels at 7 × 7 give 25088.
    const int64_t in = x.c * x.side * x.side;
    const int32_t id = add("linear", x.node, -1, 0, 0, 0);
    m.add_tensor(name(id, "weight"), {in, out}, GGML_TYPE_F16);
    m.add_tensor(name(id, "bias"), {out}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(out), 0.0f));
    flops += 2.0 * static_cast<double>(in) * out;
    return {id, out, 1};
  }
  // conv-prelu-conv with a shortcut (a strided 1 × 1 conv when the shape changes)
  Value block(Value x, int64_t cout, int s) {
    // Both paths end at the same side, since 3 × 3 with padding 1 and 1 × 1 with none follow the
    // same formula: from 160 at stride 2, each gives 159 / 2 + 1 = 80.
    Value y = conv(prelu(conv(x, cout, 3, 1)), cout, 3, s);
    Value shortcut = (s == 1 && cout == x.c) ? x : conv(x, cout, 1, s);
    return sum(y, shortcut);
  }
  // Call once the graph is complete: nodes appended later would be absent from the stored lists.
  bool write(const std::filesystem::path& path) {
    m.set_u32(arch + ".node_count", static_cast<uint32_t>(ops.size()))
        .set_str_array(arch + ".node_ops", ops)
        .set_i32_array(arch + ".node_inputs", inputs)
        .set_i32_array(arch + ".node_params", params);
    return m.write(path);
  }

  std::string arch;
  orvikasr_testkit::GgufModel m;
  std::vector<std::string> ops;
  // Flat arrays with a fixed step per node: node i has its two inputs at 2i and its kernel, stride
  // and padding at 3i.
  std::vector<int32_t> inputs, params;
  double flops = 0;
  // A fixed seed, drawn from in the order the convolutions are added, so reordering them changes
  // the weights.
  std::mt19937 rng{9};
  std::uniform_real_distribution<float> u{-1.0f, 1.0f};

 private:
  // Appends one node and returns its index. Inputs are indices returned earlier, so each node
  // follows those it reads; -1 as `b` marks a node with a single input.
  int32_t add(const char* op, int32_t a, int32_t b, int k, int s, int p) {
    ops.emplace_back(op);
    inputs.insert(inputs.end(), {a, b});
    params.insert(params.end(), {k, s, p});
    return static_cast<int32_t>(ops.size() - 1);
  }
  static std::string name(int32_t id, const char* what) { return "n." + std::to_string(id) + "." + what; }
};

// Created on first use and shared by both benchmarks, which therefore write under different file
// names.
embed_test::TempDir& face_dir() {
  static embed_test::TempDir d;
  return d;
}

// The seed is fixed so that runs see the same input; `side` must be the side the network was built
// for.
orvikembed::PlanarImage noise(int32_t side) {
  orvikembed::PlanarImage p{side, side, 3, std::vector<float>(static_cast<size_t>(side) * side * 3)};
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (auto& v : p.values) v = u(rng);
  return p;
}

void BM_ScrfdShapedDetector640(benchmark::State& state) {
  NetWriter n("scrfd");
  NetWriter::Value x{-1, 3, 640};
  x = n.relu(n.conv(n.relu(n.conv(x, 28, 3, 2)), 28, 3, 2));  // 160
  x = n.block(n.block(x, 56, 1), 56, 1);                        // stride 4
  const auto c8 = n.block(n.block(x, 88, 2), 88, 1);           // 80
  const auto c16 = n.block(n.block(c8, 88, 2), 88, 1);         // 40
  const auto c32 = n.block(n.block(c16, 224, 2), 224, 1);      // 20
  const auto l32 = n.conv(c32, 56, 1, 1);
  // The upsampled 20 × 20 level becomes 40 × 40 to match c16, and both have 56 channels, as sum()
  // needs. C++ leaves the order of the two arguments open, so their node indices may swap, which
  // is harmless because both precede the sum.
  const auto l16 = n.sum(n.conv(c16, 56, 1, 1), n.up(l32));
  const auto l8 = n.sum(n.conv(c8, 56, 1, 1), n.up(l16));
  std::vector<int32_t> score, bbox, kps;
  // The levels run in the order of the strides array below (sides 80, 40, 20 for strides 8, 16,
  // 32), so entry i of each node list belongs to stride i. Head widths are multiples of the two
  // anchors: 2 × 1, 2 × 4 and 2 × 10 channels.
  for (const auto& lvl : {l8, l16, l32}) {
    const auto f = n.relu(n.conv(n.relu(n.conv(lvl, 80, 3, 1)), 80, 3, 1));
    score.push_back(n.sigmoid(n.conv(f, 2, 3, 1)).node);
    bbox.push_back(n.conv(f, 8, 3, 1).node);
    kps.push_back(n.conv(f, 20, 3, 1).node);
  }
  n.m.set_u32("scrfd.anchor_count", 2)
      .set_i32_array("scrfd.strides", {8, 16, 32})
      .set_i32_array("scrfd.score_nodes", score)
      .set_i32_array("scrfd.bbox_nodes", bbox)
      .set_i32_array("scrfd.kps_nodes", kps);
  const auto path = face_dir().path / "det.gguf";
  if (!n.write(path)) return state.SkipWithError("write failed");
  auto model = orvikembed::load_face_model(path.c_str(), kFaceThreads);
  if (!model) return state.SkipWithError(orvikembed::last_error().c_str());
  const auto input = noise(640);
  std::vector<orvikembed::NodeOutput> out;
  for (auto _ : state) {
    if (!model->forward(input, out)) return state.SkipWithError(orvikembed::last_error().c_str());
  }
  state.counters["gflop_per_frame"] = n.flops / 1e9;
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The rate in operations per second over the operations of one frame: 100 GFLOP/s and a 10 GFLOP
  // network would give 10 frames per second.
  state.counters["limit_frames_per_s"] = embed_bench::sgemm_gflops() * 1e9 / n.flops;
  state.counters["sgemm_gflops"] = embed_bench::sgemm_gflops();
}
// Wall time is what counts here, as the main thread's CPU time would miss work done on other
// threads.
BENCHMARK(BM_ScrfdShapedDetector640)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ResNet50ShapedRecognizer112(benchmark::State& state) {
  NetWriter n("arcface");
  NetWriter::Value x{-1, 3, 112};
  x = n.prelu(n.conv(x, 64, 3, 1));
  const int blocks[4] = {3, 4, 14, 3};
  const int64_t widths[4] = {64, 128, 256, 512};
  // The first block of each stage halves the side, 112 → 56 → 28 → 14 → 7. In the first stage the
  // width stays 64, yet the stride alone still forces a convolution in the shortcut.
  for (int s = 0; s < 4; ++s) {
    for (int b = 0; b < blocks[s]; ++b) x = n.block(x, widths[s], b == 0 ? 2 : 1);
  }
  x = n.linear(x, 512);
  // Must equal the output width of the linear node above.
  n.m.set_u32("arcface.embedding_length", 512);
  const auto path = face_dir().path / "rec.gguf";
  if (!n.write(path)) return state.SkipWithError("write failed");
  auto model = orvikembed::load_face_model(path.c_str(), kFaceThreads);
  if (!model) return state.SkipWithError(orvikembed::last_error().c_str());
  const auto input = noise(112);
  std::vector<orvikembed::NodeOutput> out;
  for (auto _ : state) {
    if (!model->forward(input, out)) return state.SkipWithError(orvikembed::last_error().c_str());
  }
  state.counters["gflop_per_face"] = n.flops / 1e9;
  state.counters["faces_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["limit_faces_per_s"] = embed_bench::sgemm_gflops() * 1e9 / n.flops;
  state.counters["sgemm_gflops"] = embed_bench::sgemm_gflops();
}
BENCHMARK(BM_ResNet50ShapedRecognizer112)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
