// The node-list network behind both face models, the detector's anchor
// decoding and suppression, and the recogniser's alignment.
#include "face_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "core/files/host_weights.h"
#include "core/kernels/graph_conv.h"

namespace orvikembed {

namespace {

using orvikasr::core_gguf::TensorUse;

// Caps the node count and sizes the Upload below. A node widens at most one kernel, so that
// capacity covers every node of the largest network.
constexpr uint32_t kMaxNodes = 2048;
// Groups of a convolution that is not depthwise: each one is a product of
// its own in the graph.
constexpr int32_t kMaxGroups = 64;
// Shared by warp_face, by the shape check in ArcFace::load and by embed. It is tied to kReference,
// whose coordinates are pixels of a crop with this side, so the two can only change together.
constexpr int32_t kAlignedSide = 112;
constexpr float kDefaultNms = 0.4f;
constexpr int32_t kMaxDetectorSize = 2048;
// The largest output a node may have (values): 1 GiB of floats.
constexpr int64_t kMaxNodeValues = int64_t{1} << 28;

// ArcFace's five reference points in the 112 × 112 crop.
constexpr float kReference[10] = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                  71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};

enum class Op { kConv, kAffine, kRelu, kPrelu, kSigmoid, kAdd, kConcat, kUpsample, kMaxPool, kAvgPool, kLinear };

// Maps the operation names stored in the model file to Op. The names are matched exactly, and a
// name not in the table makes the load fail.
struct OpName {
  const char* name;
  Op op;
};
constexpr OpName kOps[] = {{"conv", Op::kConv},       {"affine", Op::kAffine},     {"relu", Op::kRelu},
                           {"prelu", Op::kPrelu},     {"sigmoid", Op::kSigmoid},   {"add", Op::kAdd},
                           {"concat", Op::kConcat},
                           {"upsample", Op::kUpsample}, {"maxpool", Op::kMaxPool}, {"avgpool", Op::kAvgPool},
                           {"linear", Op::kLinear}};

// One operation of the network. Which fields count depends on op: k, s and p are read only for
// windowed operations, except that upsample uses k as its factor, and in1 is read only by add and
// concat.
struct Node {
  Op op = Op::kRelu;
  int32_t in0 = -1, in1 = -1;  // -1: the network's input
  int32_t k = 1, s = 1, p = 0;
  int32_t groups = 1;  // conv: input and output channels split into this many groups
  // None of the four tensor pointers is freed here. w is either the tensor held by the model file
  // or, for a kernel that was not F32, the widened copy in ConvNet::upload_.
  ggml_tensor* w = nullptr;  // conv [k, k, cin, cout] (F32); linear [in, out]
  ggml_tensor* b = nullptr;  // [cout] / [out]
  ggml_tensor* a = nullptr;  // prelu slope / affine scale [c]
  ggml_tensor* t = nullptr;  // affine shift [c]
};

// The size of a node's output for one concrete input. A vector has w = h = 1, so w * h * c is the
// value count in both cases and concat can add up c without a special case.
struct Shape {
  int64_t w = 0, h = 0, c = 0;
  bool vec = false;  // a flat vector of c values
};

std::string node_name(size_t i) { return "node " + std::to_string(i); }

// The network: nodes in order, each reading earlier nodes or the input.
class ConvNet {
 public:
  // Reads the node lists, checks each node against those before it, binds its weights and works
  // out its output channels. Width and height stay open here because they depend on the input, so
  // infer() checks them later. After a false return the object is only partly filled and must not
  // be run.
  bool load(Runner& rt, const std::string& arch, int32_t in_channels) {
    ModelFile& f = rt.file;
    uint32_t count = 0;
    if (!f.u32(arch + ".node_count", 1, kMaxNodes, count)) return false;
    const gguf_context* g = f.gguf();
    const int64_t ops_id = gguf_find_key(g, (arch + ".node_ops").c_str());
    // The tests run left to right, so the element type and length are asked only of a key that
    // exists and is an array.
    if (ops_id < 0 || gguf_get_kv_type(g, ops_id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, ops_id) != GGUF_TYPE_STRING ||
        gguf_get_arr_n(g, ops_id) != count) {
      set_error("key " + arch + ".node_ops must list one operation name per node");
      return false;
    }
    const std::vector<int32_t> inputs =
        orvikasr::core_host_weights::kv_int_array(g, (arch + ".node_inputs").c_str());
    const std::vector<int32_t> params =
        orvikasr::core_host_weights::kv_int_array(g, (arch + ".node_params").c_str());
    // Lengths are checked before the loop indexes them: node i reads inputs 2i and 2i + 1 and
    // params 3i to 3i + 2. Node 4, for example, takes inputs 8 and 9 and params 12, 13 and 14.
    if (inputs.size() != 2u * count || params.size() != 3u * count) {
      set_error("keys " + arch + ".node_inputs and " + arch + ".node_params must hold 2 and 3 values per node");
      return false;
    }
    // Optional: absent, every convolution is dense.
    std::vector<int32_t> groups(count, 1);
    if (f.has_key(arch + ".node_groups")) {
      groups = orvikasr::core_host_weights::kv_int_array(g, (arch + ".node_groups").c_str());
      if (groups.size() != count) {
        set_error("key " + arch + ".node_groups must hold one value per node");
        return false;
      }
    }
    size_t graph_ops = 0;
    nodes_.resize(count);
    channels_.assign(count, 0);
    is_vec_.assign(count, false);
    // Nodes are handled in file order. channels_ and is_vec_ of node i are written at the end of
    // its turn, so later nodes can look them up.
    for (uint32_t i = 0; i < count; ++i) {
      Node& n = nodes_[i];
      const std::string op = gguf_get_arr_str(g, ops_id, i);
      const OpName* found = nullptr;
      for (const OpName& o : kOps) {
        if (op == o.name) found = &o;
      }
      if (found == nullptr) {
        set_error(node_name(i) + " has the unknown operation \"" + op + "\"");
        return false;
      }
      n.op = found->op;
      n.in0 = inputs[2 * i];
      n.in1 = inputs[2 * i + 1];
      n.k = params[3 * i];
      n.s = params[3 * i + 1];
      n.p = params[3 * i + 2];
      n.groups = groups[i];
      const bool binary = n.op == Op::kAdd || n.op == Op::kConcat;
      // An input index must be -1 or less than i. That rules out cycles, and it lets infer() and
      // run() go through the list once, in order, without sorting. in1 is tested only for add and
      // concat, so other nodes may store any value there.
      if (n.in0 < -1 || n.in0 >= static_cast<int32_t>(i) || (binary && (n.in1 < -1 || n.in1 >= static_cast<int32_t>(i)))) {
        set_error(node_name(i) + " reads a node that does not come before it");
        return false;
      }
      const bool windowed = n.op == Op::kConv || n.op == Op::kMaxPool || n.op == Op::kAvgPool;
      // Padding below the kernel size means that each window covers at least one real input value.
      // A stride of at least 1 also keeps the division in infer() valid.
      if (windowed && (n.k < 1 || n.k > 15 || n.s < 1 || n.s > 8 || n.p < 0 || n.p >= n.k)) {
        set_error(node_name(i) + " has an unsupported window (kernel 1..15, stride 1..8, padding below the kernel)");
        return false;
      }
      if (n.op == Op::kUpsample && (n.k < 2 || n.k > 8)) {
        set_error(node_name(i) + " has an unsupported upsampling factor (2..8)");
        return false;
      }
      const int64_t cin = n.in0 < 0 ? in_channels : channels_[static_cast<size_t>(n.in0)];
      // The test for fewer than 1 group comes before the modulo, so a stored 0 is rejected and
      // never divides. It also makes the later cin / n.groups exact.
      if (n.groups != 1 && (n.op != Op::kConv || n.groups < 1 || cin % n.groups != 0)) {
        set_error(node_name(i) + " has " + std::to_string(n.groups) +
                  " groups: only a convolution has groups, and they must divide its input channels");
        return false;
      }
      const bool vin = n.in0 >= 0 && is_vec_[static_cast<size_t>(n.in0)];
      // Relu, prelu, sigmoid, affine, add and concat accept a vector. The operations named here
      // need width and height, or, for linear, flatten an image themselves, so one linear node
      // cannot feed another directly.
      if (vin && (windowed || n.op == Op::kUpsample || n.op == Op::kLinear)) {
        set_error(node_name(i) + " needs an image but reads a vector");
        return false;
      }
      const std::string p = "n." + std::to_string(i) + ".";
      int64_t cout = cin;
      switch (n.op) {
        case Op::kConv: {
          // The output count is taken from the file and the other three dimensions are demanded.
          // With k = 3, 64 input channels and 32 groups the kernel must be [3, 3, 2, cout].
          ggml_tensor* w = f.tensor(p + "weight", {n.k, n.k, cin / n.groups, f.stored_dim(p + "weight", 3)},
                                    TensorUse::kConvKernel);
          if (!w) return false;
          cout = w->ne[3];
          // Depthwise here means one input channel per group and as many outputs as inputs. Such a
          // convolution is not split into one product per group, so kMaxGroups does not apply: 512
          // groups on 512 channels pass, while 128 groups on 512 channels do not.
          const bool depthwise = cin / n.groups == 1 && cout == cin;
          if (cout % n.groups != 0 || (n.groups > kMaxGroups && !depthwise)) {
            set_error(node_name(i) + "'s " + std::to_string(cout) + " outputs in " + std::to_string(n.groups) +
                      " groups: the groups must divide them, and more than " + std::to_string(kMaxGroups) +
                      " groups must be depthwise");
            return false;
          }
          if (!(n.b = f.tensor(p + "bias", {cout}, TensorUse::kElementwise))) return false;
          // Comes after the shape checks, so only a kernel that fits its node is widened. The copy
          // holds its data once upload() has run at the end of the load.
          n.w = f32_copy(w);
          if (!n.w) return false;
          break;
        }
        case Op::kLinear: {
          const int64_t in = f.stored_dim(p + "weight", 0);
          ggml_tensor* w = f.tensor(p + "weight", {in, f.stored_dim(p + "weight", 1)}, TensorUse::kMatrix);
          if (!w) return false;
          cout = w->ne[1];
          if (!(n.b = f.tensor(p + "bias", {cout}, TensorUse::kElementwise))) return false;
          n.w = w;
          // The input length depends on the image size, which is not known yet. It is kept for
          // infer(), which compares it with the real width * height * channels.
          in_len_[i] = in;
          break;
        }
        case Op::kAffine:
          if (!(n.a = f.tensor(p + "scale", {cin}, TensorUse::kElementwise)) ||
              !(n.t = f.tensor(p + "shift", {cin}, TensorUse::kElementwise))) {
            return false;
          }
          break;
        case Op::kPrelu:
          if (!(n.a = f.tensor(p + "slope", {cin}, TensorUse::kElementwise))) return false;
          break;
        case Op::kAdd: {
          const int64_t c1 = n.in1 < 0 ? in_channels : channels_[static_cast<size_t>(n.in1)];
          const bool v1 = n.in1 >= 0 && is_vec_[static_cast<size_t>(n.in1)];
          // Channels and kind must agree already at load. Without this, ggml_add could broadcast
          // the smaller input or abort; the spatial sizes are compared in infer().
          if (c1 != cin || v1 != vin) {
            set_error(node_name(i) + " adds inputs of different widths");
            return false;
          }
          break;
        }
        case Op::kConcat: {
          const bool v1 = n.in1 >= 0 && is_vec_[static_cast<size_t>(n.in1)];
          if (v1 != vin) {
            set_error(node_name(i) + " joins an image and a vector");
            return false;
          }
          // Both inputs are of the same kind at this point, so their channel counts add up: 64 and
          // 128 give 192.
          cout = cin + (n.in1 < 0 ? in_channels : channels_[static_cast<size_t>(n.in1)]);
          break;
        }
        default:
          break;
      }
      channels_[i] = cout;
      // Linear turns an image into a vector, and every other operation keeps the kind of its first
      // input. No operation turns a vector back into an image.
      is_vec_[i] = vin || n.op == Op::kLinear;
      graph_ops += graph_cost(n, cin, cout, vin);
    }
    // The graph has a fixed number of slots, so a network that is too long is refused at load with
    // a message and not in the middle of building it. The count covers all nodes, even those that
    // a given run does not need.
    if (graph_ops > GraphScratch::kNodes) {
      set_error("the network needs " + std::to_string(graph_ops) + " graph operations, more than the " +
                std::to_string(GraphScratch::kNodes) + " one run holds");
      return false;
    }
    return upload(rt);
  }

  // The graph operations run() adds for a node (views and reshapes count).
  static size_t graph_cost(const Node& n, int64_t cin, int64_t cout, bool vec) {
    // These numbers must follow the code in run(): whoever adds a ggml call there has to raise the
    // cost here. Prelu, for example, makes two relu, two neg, one mul and one add, which is 6, and
    // an image adds the reshape of the slope, which is 7. For affine on a vector the 4 is an upper
    // bound, as no reshapes are made.
    switch (n.op) {
      case Op::kConv:
        if (n.groups == 1) return 10;
        if (cin / n.groups == 1 && cout == cin) return 4;
        return 11 * static_cast<size_t>(n.groups) + 2;
      case Op::kAffine:
        return 4;
      case Op::kPrelu:
        return vec ? 6 : 7;
      case Op::kLinear:
        return 4;
      default:
        return 1;
    }
  }

  size_t size() const { return nodes_.size(); }
  int64_t channels(size_t i) const { return channels_[i]; }
  bool is_vector(size_t i) const { return is_vec_[i]; }

  // Output shapes of every node for an input of w × h; false (error set) when
  // a window does not fit, an addition's shapes differ or a linear layer's
  // input length is not the one it was stored for.
  bool infer(int64_t w, int64_t h, int64_t c, std::vector<Shape>& shapes) const {
    // Walks the nodes in the same order as run() and builds nothing, so a bad input size ends in
    // an error message before any ggml call could abort on it. On failure the shapes after the
    // failing node are left at zero.
    shapes.assign(nodes_.size(), Shape{});
    const Shape input{w, h, c, false};
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      const Shape& x = n.in0 < 0 ? input : shapes[static_cast<size_t>(n.in0)];
      Shape y = x;
      switch (n.op) {
        case Op::kConv:
        case Op::kMaxPool:
        case Op::kAvgPool:
          if (x.w + 2 * n.p < n.k || x.h + 2 * n.p < n.k) {
            set_error(node_name(i) + "'s window is larger than its input");
            return false;
          }
          // The division rounds down, so a last window that does not fit entirely is dropped. A 3
          // × 3 kernel with stride 2 and padding 1 on 112 pixels gives (112 + 2 - 3) / 2 + 1 = 56.
          // The check above keeps the numerator from going negative.
          y.w = (x.w + 2 * n.p - n.k) / n.s + 1;
          y.h = (x.h + 2 * n.p - n.k) / n.s + 1;
          y.c = channels_[i];
          break;
        case Op::kUpsample:
          y.w = x.w * n.k;
          y.h = x.h * n.k;
          break;
        case Op::kLinear: {
          const int64_t len = x.w * x.h * x.c;
          // A network with a linear layer therefore accepts only input sizes that give exactly the
          // stored length, while a purely convolutional one runs at many sizes.
          if (len != in_len_.at(i)) {
            set_error(node_name(i) + " takes " + std::to_string(in_len_.at(i)) + " values but its input has " +
                      std::to_string(len));
            return false;
          }
          y = Shape{1, 1, channels_[i], true};
          break;
        }
        case Op::kAdd: {
          const Shape& z = n.in1 < 0 ? input : shapes[static_cast<size_t>(n.in1)];
          if (z.w != x.w || z.h != x.h || z.c != x.c) {
            set_error(node_name(i) + " adds inputs of different shapes");
            return false;
          }
          break;
        }
        case Op::kConcat: {
          const Shape& z = n.in1 < 0 ? input : shapes[static_cast<size_t>(n.in1)];
          // Only the spatial size must match, since the channels are what gets joined. Two vectors
          // always pass because both have w = h = 1.
          if (z.w != x.w || z.h != x.h) {
            set_error(node_name(i) + " joins inputs of different sizes");
            return false;
          }
          y.c = x.c + z.c;
          break;
        }
        default:
          break;
      }
      // Width and height are bounded first, so w * h is at most 2^56 and fits in 64 bits. Dividing
      // the limit by c, in place of multiplying by it, avoids an overflow in the last factor. The
      // max keeps a channel count of 0 from dividing.
      if (y.w > kMaxNodeValues || y.h > kMaxNodeValues || y.w * y.h > kMaxNodeValues / std::max<int64_t>(y.c, 1)) {
        set_error(node_name(i) + "'s output would hold more than " + std::to_string(kMaxNodeValues) + " values");
        return false;
      }
      shapes[i] = y;
    }
    return true;
  }

  // Runs the network on `input` and reads the listed nodes.
  bool run(Runner& rt, const PlanarImage& input, const std::vector<int32_t>& wanted, std::vector<NodeOutput>& out) {
    // The graph is built anew for each call, so successive calls may use different input sizes.
    // The steps depend on their order: infer the shapes, build, mark the outputs, allocate, write
    // the input, compute, read back.
    std::vector<Shape> shapes;
    if (!infer(input.width, input.height, input.channels, shapes)) return false;
    GraphScratch scratch;
    if (!scratch.init()) return false;
    ggml_context* g = scratch.ctx.get();
    ggml_tensor* x = ggml_new_tensor_3d(g, GGML_TYPE_F32, input.width, input.height, input.channels);
    ggml_set_input(x);
    // Holds the result tensor of each node. Inputs come earlier in the list, so their entry is set
    // by the time a node reads it.
    std::vector<ggml_tensor*> t(nodes_.size(), nullptr);
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      ggml_tensor* a = n.in0 < 0 ? x : t[static_cast<size_t>(n.in0)];
      const bool vec = is_vec_[i];
      // ggml broadcasts along dimensions of size 1. A [c] tensor would line up with the width of
      // an image, so it is reshaped to [1, 1, c] to apply one value per channel; for a vector the
      // channels already are dimension 0.
      auto per_channel = [&](ggml_tensor* v) { return vec ? v : ggml_reshape_3d(g, v, 1, 1, v->ne[0]); };
      ggml_tensor* y = nullptr;
      switch (n.op) {
        case Op::kConv:
          y = orvikasr::core_graph_conv::conv2d_grouped(g, n.w, a, n.s, n.s, n.p, n.p, n.groups);
          // Brings the result to exactly three dimensions, width, height and channels, before the
          // bias is added.
          y = ggml_reshape_3d(g, y, y->ne[0], y->ne[1], y->ne[2]);
          y = ggml_add(g, y, per_channel(n.b));
          break;
        case Op::kAffine:
          y = ggml_add(g, ggml_mul(g, a, per_channel(n.a)), per_channel(n.t));
          break;
        case Op::kRelu:
          y = ggml_relu(g, a);
          break;
        case Op::kPrelu:
          // max(x, 0) + slope · min(x, 0)
          y = ggml_add(g, ggml_relu(g, a), ggml_mul(g, ggml_neg(g, ggml_relu(g, ggml_neg(g, a))), per_channel(n.a)));
          break;
        case Op::kSigmoid:
          y = ggml_sigmoid(g, a);
          break;
        case Op::kAdd:
          y = ggml_add(g, a, n.in1 < 0 ? x : t[static_cast<size_t>(n.in1)]);
          break;
        case Op::kConcat:
          // Channels are dimension 0 of a vector and dimension 2 of an image.
          y = ggml_concat(g, a, n.in1 < 0 ? x : t[static_cast<size_t>(n.in1)], vec ? 0 : 2);
          break;
        case Op::kUpsample:
          y = ggml_upscale(g, a, n.k, GGML_SCALE_MODE_NEAREST);
          break;
        case Op::kMaxPool:
        case Op::kAvgPool:
          y = ggml_pool_2d(g, a, n.op == Op::kMaxPool ? GGML_OP_POOL_MAX : GGML_OP_POOL_AVG, n.k, n.k, n.s, n.s,
                           static_cast<float>(n.p), static_cast<float>(n.p));
          break;
        case Op::kLinear:
          // Flattens the image with width running fastest, then height, then channels; the stored
          // weights must expect this order. ggml_cont comes first because a reshape needs
          // contiguous data.
          y = ggml_add(g, ggml_mul_mat(g, n.w, ggml_reshape_1d(g, ggml_cont(g, a), ggml_nelements(a))), n.b);
          break;
      }
      t[i] = y;
    }
    for (int32_t id : wanted) {
      // Marking a tensor as output keeps the allocator from reusing its memory for later nodes.
      // Without it, a detector head in the middle of the graph could be overwritten before it is
      // read. Expanding from the wanted nodes also leaves out nodes that none of them depends on.
      ggml_set_output(t[static_cast<size_t>(id)]);
      ggml_build_forward_expand(scratch.graph, t[static_cast<size_t>(id)]);
    }
    if (!rt.allocate(scratch.graph)) return false;
    // Can only come after allocate(), which gives x its memory. input.values must hold width *
    // height * channels floats in the order width, height, channel.
    ggml_backend_tensor_set(x, input.values.data(), 0, input.values.size() * sizeof(float));
    if (!rt.compute(scratch.graph)) return false;
    out.clear();
    // Results follow the order of `wanted`, not the order in the graph; Scrfd::detect relies on
    // this when it picks its heads by index.
    for (int32_t id : wanted) {
      const Shape& s = shapes[static_cast<size_t>(id)];
      NodeOutput o{s.w, s.h, s.c, std::vector<float>(static_cast<size_t>(ggml_nelements(t[static_cast<size_t>(id)])))};
      ggml_backend_tensor_get(t[static_cast<size_t>(id)], o.values.data(), 0, o.values.size() * sizeof(float));
      out.push_back(std::move(o));
    }
    return true;
  }

 private:
  // Convolution kernels are read by the graph as F32: a kernel stored in
  // F16 or BF16 is widened once at load.
  ggml_tensor* f32_copy(ggml_tensor* w) {
    // An F32 kernel is used as it is. For any other type the floats stay in host_ until upload()
    // has put them on the backend, and the returned tensor belongs to upload_, so it lives as long
    // as the network.
    if (w->type == GGML_TYPE_F32) return w;
    host_.push_back(std::make_unique<std::vector<float>>(orvikasr::core_host_weights::tensor_floats(w)));
    ggml_tensor* copy = upload_.add(*host_.back(), {w->ne[0], w->ne[1], w->ne[2], w->ne[3]});
    if (copy == nullptr) set_error(std::string("cannot widen the kernel ") + w->name);
    widened_ = true;
    return copy;
  }

  bool upload(Runner& rt) {
    // Runs once, after all nodes are loaded, so that all widened kernels go over together. With
    // nothing widened there is nothing to allocate.
    if (!widened_) return true;
    if (!upload_.upload(rt.backend.get())) {
      set_error("cannot allocate the widened convolution kernels");
      return false;
    }
    // The host copies are needed only up to the transfer; dropping them frees the second copy of
    // the kernels.
    host_.clear();
    return true;
  }

  std::vector<Node> nodes_;
  std::vector<int64_t> channels_;
  std::vector<bool> is_vec_;
  // Keyed by node index and filled only for linear nodes.
  std::map<size_t, int64_t> in_len_;
  orvikasr::core_host_weights::Upload upload_{kMaxNodes};
  std::vector<std::unique_ptr<std::vector<float>>> host_;
  bool widened_ = false;
};

}  // namespace

// ---- decoding ----

std::vector<FaceBox> decode_anchors(const std::vector<StrideHeads>& heads, int32_t anchors, float threshold,
                                    float scale) {
  // Each anchor of a grid cell whose score reaches the threshold gives one box in pixels of the
  // original image. Boxes come out by stride, row, column and anchor, still overlapping;
  // suppress() sorts and thins them.
  std::vector<FaceBox> out;
  for (const StrideHeads& hd : heads) {
    const int64_t W = hd.score->w, H = hd.score->h;
    const float s = static_cast<float>(hd.stride);
    auto at = [&](const NodeOutput& o, int64_t x, int64_t y, int64_t c) {
      // Same layout as NodeOutput: width fastest, then height, then channel. W and H come from the
      // score head and also index the box and landmark heads, so all three must share one grid;
      // Scrfd::detect checks that before it calls here.
      return o.values[static_cast<size_t>(x + W * (y + H * c))];
    };
    for (int64_t y = 0; y < H; ++y) {
      for (int64_t x = 0; x < W; ++x) {
        for (int32_t a = 0; a < anchors; ++a) {
          const float score = at(*hd.score, x, y, a);
          // Written as a negated >= so that a NaN score is skipped as well. This also keeps NaN
          // out of the sort in suppress(), whose comparison would not be a valid order with it.
          if (!(score >= threshold)) continue;
          // All anchors of a cell share this point and differ only in the channels they read:
          // anchor 1 uses score channel 1, box channels 4 to 7 and landmark channels 10 to 19.
          const float cx = static_cast<float>(x) * s, cy = static_cast<float>(y) * s;
          FaceBox b;
          b.score = score;
          // The head gives distances from the cell's point to the four sides, in units of the
          // stride. With stride 8, x = 10, a left distance of 2.5 and scale 0.5, cx is 80, the
          // side lies at 80 - 20 = 60 in the network's input and at 120 in the original image.
          b.x1 = (cx - at(*hd.bbox, x, y, 4 * a + 0) * s) / scale;
          b.y1 = (cy - at(*hd.bbox, x, y, 4 * a + 1) * s) / scale;
          b.x2 = (cx + at(*hd.bbox, x, y, 4 * a + 2) * s) / scale;
          b.y2 = (cy + at(*hd.bbox, x, y, 4 * a + 3) * s) / scale;
          for (int k = 0; k < 5; ++k) {
            // Landmarks are signed offsets from the same point, so they are added for both
            // coordinates, whereas the left and top box distances are subtracted.
            b.landmarks[2 * k] = (cx + at(*hd.kps, x, y, 10 * a + 2 * k) * s) / scale;
            b.landmarks[2 * k + 1] = (cy + at(*hd.kps, x, y, 10 * a + 2 * k + 1) * s) / scale;
          }
          out.push_back(b);
        }
      }
    }
  }
  return out;
}

std::vector<FaceBox> suppress(std::vector<FaceBox> boxes, float iou) {
  // Best score first, so a box can only be removed by one that scores at least as high. The stable
  // sort keeps equal scores in their decoding order, which makes the result repeatable.
  std::stable_sort(boxes.begin(), boxes.end(), [](const FaceBox& a, const FaceBox& b) { return a.score > b.score; });
  std::vector<FaceBox> kept;
  auto area = [](const FaceBox& b) { return std::max(0.0f, b.x2 - b.x1) * std::max(0.0f, b.y2 - b.y1); };
  for (const FaceBox& b : boxes) {
    bool keep = true;
    // Compares with kept boxes only: a box that was itself removed does not remove others.
    for (const FaceBox& k : kept) {
      const float iw = std::max(0.0f, std::min(b.x2, k.x2) - std::max(b.x1, k.x1));
      const float ih = std::max(0.0f, std::min(b.y2, k.y2) - std::max(b.y1, k.y1));
      const float inter = iw * ih;
      const float uni = area(b) + area(k) - inter;
      // Two 10 × 10 boxes shifted by 4 pixels share 60 of 140, about 0.43, and the second is
      // dropped at a limit of 0.4; shifted by 5 they share 50 of 150, about 0.33, and both stay.
      // The test for a positive union avoids 0 / 0 for boxes without area.
      if (uni > 0 && inter / uni > iou) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(b);
  }
  return kept;
}

// ---- alignment ----

std::array<float, 6> alignment_transform(const std::array<float, 10>& lm) {
  // Umeyama's similarity estimate (no reflection) from the landmarks to the
  // reference points, in double precision.
  double sx = 0, sy = 0, dx = 0, dy = 0;
  // Both point sets are centred on their means first, so rotation and scale can be found without
  // the shift. The shift is worked out last from the two means.
  for (int i = 0; i < 5; ++i) {
    sx += lm[2 * i];
    sy += lm[2 * i + 1];
    dx += kReference[2 * i];
    dy += kReference[2 * i + 1];
  }
  sx /= 5, sy /= 5, dx /= 5, dy /= 5;
  double var = 0, a = 0, b = 0;  // a = Σ (s·d), b = Σ (s × d)
  for (int i = 0; i < 5; ++i) {
    const double px = lm[2 * i] - sx, py = lm[2 * i + 1] - sy;
    const double qx = kReference[2 * i] - dx, qy = kReference[2 * i + 1] - dy;
    var += px * px + py * py;
    a += px * qx + py * qy;
    b += px * qy - py * qx;
  }
  std::array<float, 6> m{};
  if (!(var > 1e-12)) {  // all landmarks in one point: only a shift
    m = {1, 0, static_cast<float>(dx - sx), 0, 1, static_cast<float>(dy - sy)};
    return m;
  }
  // a and b are proportional to the cosine and sine of the best rotation, so their length divides
  // them into c and s. The length over the source's spread is the scale. For landmarks at exactly
  // twice the reference coordinates, a is half of var and b is 0, which gives scale 0.5, no
  // rotation and no shift.
  const double norm = std::sqrt(a * a + b * b);
  // If both sums are 0 the angle is undefined, so no rotation is taken and the division is
  // avoided. The scale is then 0 too, and warp_face answers such a matrix with a black crop.
  const double c = norm > 0 ? a / norm : 1, s = norm > 0 ? b / norm : 0;
  const double scale = norm / var;
  const double r00 = scale * c, r01 = -scale * s, r10 = scale * s, r11 = scale * c;
  m = {static_cast<float>(r00), static_cast<float>(r01), static_cast<float>(dx - (r00 * sx + r01 * sy)),
       static_cast<float>(r10), static_cast<float>(r11), static_cast<float>(dy - (r10 * sx + r11 * sy))};
  return m;
}

// Takes the matrix of alignment_transform, which maps image points to crop points, and inverts it,
// because the loop starts from crop pixels. Going the other way would leave holes in the crop
// wherever the face is enlarged.
RgbImage warp_face(const RgbImage& image, const std::array<float, 6>& m) {
  RgbImage out;
  out.width = out.height = kAlignedSide;
  out.pixels.assign(static_cast<size_t>(kAlignedSide) * kAlignedSide * 3, 0);
  // The inverse map: crop pixel -> image point.
  const double det = static_cast<double>(m[0]) * m[4] - static_cast<double>(m[1]) * m[3];
  // A matrix that cannot be inverted, or that holds NaN or infinity in its linear part, gives an
  // all-black crop and no error.
  if (!(std::fabs(det) > 1e-12) || !std::isfinite(det)) return out;
  const double i00 = m[4] / det, i01 = -m[1] / det, i10 = -m[3] / det, i11 = m[0] / det;
  const double i02 = -(i00 * m[2] + i01 * m[5]), i12 = -(i10 * m[2] + i11 * m[5]);
  auto px = [&](int64_t x, int64_t y, int c) -> double {
    // Points outside the image count as black, so pixels at the edge fade out and are not smeared
    // outwards.
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return 0;
    return image.pixels[static_cast<size_t>((y * image.width + x) * 3 + c)];
  };
  for (int v = 0; v < kAlignedSide; ++v) {
    for (int u = 0; u < kAlignedSide; ++u) {
      const double x = i00 * u + i01 * v + i02, y = i10 * u + i11 * v + i12;
      // Must come before the conversion to int64_t, which is undefined for NaN and for values out
      // of range. Up to one pixel beyond the edge still passes, because one of the four neighbours
      // may lie inside there.
      if (!std::isfinite(x) || !std::isfinite(y) || x < -1 || y < -1 || x > image.width || y > image.height) continue;
      const double fx = std::floor(x), fy = std::floor(y);
      const double ax = x - fx, ay = y - fy;
      const auto x0 = static_cast<int64_t>(fx), y0 = static_cast<int64_t>(fy);
      for (int c = 0; c < 3; ++c) {
        // Bilinear mix of the four neighbours. With ax = 0.25 and ay = 0 the value is 0.75 of the
        // left pixel and 0.25 of the right one.
        const double val = (1 - ay) * ((1 - ax) * px(x0, y0, c) + ax * px(x0 + 1, y0, c)) +
                           ay * ((1 - ax) * px(x0, y0 + 1, c) + ax * px(x0 + 1, y0 + 1, c));
        out.pixels[static_cast<size_t>((v * kAlignedSide + u) * 3 + c)] =
            static_cast<uint8_t>(std::clamp(std::lround(val), 0L, 255L));
      }
    }
  }
  return out;
}

namespace {

// Turns interleaved RGB bytes into one plane per channel, as the network reads them, and
// normalises each value to (v - mean) / spread. It does not scale: an image smaller than the
// target sits at the top left, and a larger one is cut off at the right and bottom.
PlanarImage planar(const RgbImage& img, int32_t side_w, int32_t side_h, float mean, float spread) {
  PlanarImage p;
  p.width = side_w;
  p.height = side_h;
  p.channels = 3;
  // The area around the image is filled with what a black pixel becomes, not with 0, which would
  // stand for mid-grey. With 127.5 and 128 that is about -0.996.
  p.values.assign(static_cast<size_t>(side_w) * side_h * 3, (0.0f - mean) / spread);
  for (int32_t y = 0; y < std::min(side_h, img.height); ++y) {
    for (int32_t x = 0; x < std::min(side_w, img.width); ++x) {
      for (int c = 0; c < 3; ++c) {
        p.values[static_cast<size_t>(x + side_w * (y + side_h * c))] =
            (static_cast<float>(img.pixels[static_cast<size_t>((y * img.width + x) * 3 + c)]) - mean) / spread;
      }
    }
  }
  return p;
}

// Bilinear scaling with pixel centres aligned (half-pixel convention).
RgbImage resize_bilinear(const RgbImage& in, int32_t w, int32_t h) {
  RgbImage out;
  out.width = w;
  out.height = h;
  out.pixels.assign(static_cast<size_t>(w) * h * 3, 0);
  const double sx = static_cast<double>(in.width) / w, sy = static_cast<double>(in.height) / h;
  for (int32_t y = 0; y < h; ++y) {
    // From 4 pixels down to 2, outputs 0 and 1 sample at 0.5 and 2.5, the middle of each pair.
    // When enlarging, the first position can fall below 0, hence the clamp, which repeats the edge
    // pixel.
    double fy = (y + 0.5) * sy - 0.5;
    fy = std::clamp(fy, 0.0, static_cast<double>(in.height - 1));
    const auto y0 = static_cast<int32_t>(fy);
    const int32_t y1 = std::min(y0 + 1, in.height - 1);
    const double ay = fy - y0;
    for (int32_t x = 0; x < w; ++x) {
      double fx = (x + 0.5) * sx - 0.5;
      fx = std::clamp(fx, 0.0, static_cast<double>(in.width - 1));
      const auto x0 = static_cast<int32_t>(fx);
      const int32_t x1 = std::min(x0 + 1, in.width - 1);
      const double ax = fx - x0;
      for (int c = 0; c < 3; ++c) {
        auto p = [&](int32_t xx, int32_t yy) {
          return static_cast<double>(in.pixels[static_cast<size_t>((yy * in.width + xx) * 3 + c)]);
        };
        const double v = (1 - ay) * ((1 - ax) * p(x0, y0) + ax * p(x1, y0)) + ay * ((1 - ax) * p(x0, y1) + ax * p(x1, y1));
        out.pixels[static_cast<size_t>((y * w + x) * 3 + c)] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return out;
}

// Reads one output list of the detector and checks it against the loaded network, so net must have
// been loaded first. Vectors are refused because the decoder indexes a grid of width and height.
bool node_list(const ModelFile& f, const std::string& key, size_t count, const ConvNet& net, std::vector<int32_t>& out) {
  out = orvikasr::core_host_weights::kv_int_array(f.gguf(), key.c_str());
  if (out.size() != count) {
    set_error("key " + key + " must list " + std::to_string(count) + " nodes");
    return false;
  }
  for (int32_t id : out) {
    if (id < 0 || static_cast<size_t>(id) >= net.size() || net.is_vector(static_cast<size_t>(id))) {
      set_error("key " + key + " names a node that is not an image output of the network");
      return false;
    }
  }
  return true;
}

class Scrfd final : public FaceDetector {
 public:
  bool load(const char* path, int32_t threads) {
    if (!rt_.start(path, threads)) return false;
    ModelFile& f = rt_.file;
    uint32_t size = 0, anchors = 0;
    // The network comes first, since the node lists and channel counts below are checked against
    // it.
    if (!net_.load(rt_, "scrfd", 3) || !f.u32_or("scrfd.input_size", 640, 32, kMaxDetectorSize, size) ||
        !f.u32("scrfd.anchor_count", 1, 16, anchors) || !f.f32_or("scrfd.nms_threshold", kDefaultNms, 0.0f, 1.0f, nms_)) {
      return false;
    }
    default_size_ = static_cast<int32_t>(size);
    anchors_ = static_cast<int32_t>(anchors);
    strides_ = orvikasr::core_host_weights::kv_int_array(f.gguf(), "scrfd.strides");
    if (strides_.empty() || strides_.size() > 8) {
      set_error("key scrfd.strides must list 1 to 8 strides");
      return false;
    }
    for (int32_t s : strides_) {
      if (s < 1 || s > 128) {
        set_error("key scrfd.strides holds a stride outside 1 .. 128");
        return false;
      }
      // Kept for detect(), which rounds the input size up to a multiple of the largest stride.
      max_stride_ = std::max(max_stride_, s);
    }
    const size_t n = strides_.size();
    if (!node_list(f, "scrfd.score_nodes", n, net_, score_) || !node_list(f, "scrfd.bbox_nodes", n, net_, bbox_) ||
        !node_list(f, "scrfd.kps_nodes", n, net_, kps_)) {
      return false;
    }
    // decode_anchors computes channel numbers from the anchor count without checking them, so the
    // heads must have exactly that many channels. With 2 anchors they are 2, 8 and 20.
    for (size_t i = 0; i < n; ++i) {
      if (net_.channels(static_cast<size_t>(score_[i])) != anchors_ ||
          net_.channels(static_cast<size_t>(bbox_[i])) != 4 * anchors_ ||
          net_.channels(static_cast<size_t>(kps_[i])) != 10 * anchors_) {
        set_error("the heads of stride " + std::to_string(strides_[i]) + " must give 1, 4 and 10 values per anchor (" +
                  std::to_string(anchors_) + " anchors)");
        return false;
      }
    }
    return true;
  }

  bool forward(const PlanarImage& input, std::vector<NodeOutput>& outputs) override {
    // Three outputs per stride, in the order score, box, landmarks. detect() counts on this when
    // it reads outs[3 * i] to outs[3 * i + 2].
    std::vector<int32_t> wanted;
    for (size_t i = 0; i < strides_.size(); ++i) {
      wanted.push_back(score_[i]);
      wanted.push_back(bbox_[i]);
      wanted.push_back(kps_[i]);
    }
    return net_.run(rt_, input, wanted, outputs);
  }

  bool detect(const RgbImage& image, int32_t size, float threshold, std::vector<FaceBox>& out) override {
    if (size == 0) size = default_size_;
    if (size < 0 || size > kMaxDetectorSize) {
      set_error("detector size must be 0 (the model's) or 1 .. " + std::to_string(kMaxDetectorSize));
      return false;
    }
    // With a largest stride of 32, a size of 650 becomes 681 / 32 * 32 = 672. A smaller stride
    // that does not divide the largest one can still leave a remainder, which the check of the
    // head sizes below reports.
    size = (size + max_stride_ - 1) / max_stride_ * max_stride_;  // every stride divides it
    // Fit the image into size × size at its top-left, keeping its shape.
    int32_t nw = size, nh = size;
    if (image.height > image.width) {
      // The product is taken in 64 bits, and the max keeps a very narrow image at least one pixel
      // wide. In the other branch, a 1920 × 1080 image at size 640 gets nh = 640 * 1080 / 1920 =
      // 360.
      nw = std::max<int32_t>(1, static_cast<int32_t>(static_cast<int64_t>(size) * image.width / image.height));
    } else {
      nh = std::max<int32_t>(1, static_cast<int32_t>(static_cast<int64_t>(size) * image.height / image.width));
    }
    const float scale = static_cast<float>(nh) / static_cast<float>(image.height);
    const RgbImage scaled = (nw == image.width && nh == image.height) ? image : resize_bilinear(image, nw, nh);
    std::vector<NodeOutput> outs;
    if (!forward(planar(scaled, size, size, 127.5f, 128.0f), outs)) return false;
    std::vector<StrideHeads> heads;
    for (size_t i = 0; i < strides_.size(); ++i) {
      const NodeOutput& s = outs[3 * i];
      // Makes sure that cell x really lies at x * stride in the input and that all three heads
      // share one grid. The decoder relies on both.
      if (s.w * strides_[i] != size || s.h * strides_[i] != size || outs[3 * i + 1].w != s.w ||
          outs[3 * i + 1].h != s.h || outs[3 * i + 2].w != s.w || outs[3 * i + 2].h != s.h) {
        set_error("the heads of stride " + std::to_string(strides_[i]) + " do not have the input size over the stride");
        return false;
      }
      // The heads only point into outs, so outs must stay alive and unchanged until decode_anchors
      // returns.
      heads.push_back({strides_[i], &outs[3 * i], &outs[3 * i + 1], &outs[3 * i + 2]});
    }
    out = suppress(decode_anchors(heads, anchors_, threshold, scale), nms_);
    return true;
  }

 private:
  Runner rt_;
  ConvNet net_;
  int32_t default_size_ = 640, anchors_ = 2, max_stride_ = 1;
  float nms_ = kDefaultNms;
  std::vector<int32_t> strides_, score_, bbox_, kps_;
};

class ArcFace final : public FaceRecognizer {
 public:
  bool load(const char* path, int32_t threads) {
    if (!rt_.start(path, threads)) return false;
    ModelFile& f = rt_.file;
    if (!net_.load(rt_, "arcface", 3)) return false;
    uint32_t node = 0;
    // Without the key the last node is the output. The subtraction cannot wrap, as ConvNet::load
    // requires at least one node.
    if (!f.u32_or("arcface.output_node", static_cast<uint32_t>(net_.size() - 1), 0,
                  static_cast<uint32_t>(net_.size() - 1), node)) {
      return false;
    }
    output_ = static_cast<int32_t>(node);
    std::vector<Shape> shapes;
    // The crop size is fixed, so the whole network can be checked at load: a model whose shapes do
    // not work out at this size fails here and not at the first face. It also gives the output's
    // length, which must equal the declared one.
    if (!net_.infer(kAlignedSide, kAlignedSide, 3, shapes)) return false;
    const Shape& s = shapes[node];
    const int64_t len = s.w * s.h * s.c;
    uint32_t declared = 0;
    if (!f.u32("arcface.embedding_length", 1, 65536, declared)) return false;
    if (len != declared) {
      set_error("the output node gives " + std::to_string(len) + " values but arcface.embedding_length is " +
                std::to_string(declared));
      return false;
    }
    dim_ = static_cast<int32_t>(declared);
    return true;
  }

  int32_t dim() const override { return dim_; }

  bool forward(const PlanarImage& input, std::vector<NodeOutput>& outputs) override {
    return net_.run(rt_, input, {output_}, outputs);
  }

  bool embed(const RgbImage& crop, std::vector<float>& out) override {
    std::vector<NodeOutput> outs;
    // Expects a crop already aligned by warp_face. Mean and spread of 127.5 map 0 to -1 and 255 to
    // 1; the detector divides by 128, so the two are not interchangeable.
    if (!forward(planar(crop, kAlignedSide, kAlignedSide, 127.5f, 127.5f), outs)) return false;
    out = std::move(outs[0].values);
    // Scales the vector to length 1, so the dot product of two embeddings is their cosine
    // similarity. When this fails, `out` has already been overwritten.
    if (!normalize_l2(out)) {
      set_error("the face embedding is zero or not finite");
      return false;
    }
    return true;
  }

 private:
  Runner rt_;
  ConvNet net_;
  int32_t output_ = 0, dim_ = 0;
};

}  // namespace

// Opens the file once just to read its architecture, then lets the matching class open it again
// through its own Runner. Returns null on any failure, and a half-loaded model is destroyed on the
// way out.
std::unique_ptr<FaceModel> load_face_model(const char* path, int32_t threads) {
  ModelFile probe;
  if (!probe.open(path)) return nullptr;
  const std::string arch = probe.architecture();
  if (arch == "scrfd") {
    auto m = std::make_unique<Scrfd>();
    if (!m->load(path, threads)) return nullptr;
    return m;
  }
  if (arch == "arcface") {
    auto m = std::make_unique<ArcFace>();
    if (!m->load(path, threads)) return nullptr;
    return m;
  }
  set_error("architecture \"" + arch + "\" of " + path + " is not a face model (scrfd or arcface)");
  return nullptr;
}

}  // namespace orvikembed
