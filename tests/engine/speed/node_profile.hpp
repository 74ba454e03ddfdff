// Where a graph's time goes, node by node, for the engine benchmarks.
//
// A NodeProfile sets itself as a scheduler's evaluation callback, which makes
// the scheduler compute every node as a graph of its own and wait for it;
// the time of each node then falls into one of the classes below. Views
// (reshape, view, permute, transpose) cost nothing and are computed together
// with the node that follows them. "outside nodes" is the wall time of the
// profiled calls less the sum of their nodes: the scheduler's splits, its
// copies between backends and the per-node start of the threads that the
// profile itself adds. The profiled call is therefore slower than a plain one;
// the shares, not the sum, are what the table is for.
//
// The engine's own CPU nodes are custom ones; they are told apart by what
// they read: a node that writes bytes rounds activation rows to 8 bits
// (core_gemm_q8's rounding, "activation quantisation"), unless it reads a
// stored 2-D weight (a product whose tiles round their outputs, the first
// of a fused feed-forward: a projection); one that reads a
// stored weight of more than two dimensions, or the columns of an im2col,
// is a convolution; one that reads a stored 2-D weight a projection; one
// that reads only stored rows of the activations' width besides its input
// (a scale and a shift) a layer norm; the fused attention and norm nodes by
// name.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace engine_bench {

class NodeProfile {
 public:
  // Classes in print order.
  static constexpr const char* kClasses[] = {
      "convolutions (stem, modules)", "projections (weight products)", "activation quantisation",  "attention", "norms",
      "copies and permutes",          "element-wise and activations",  "outside nodes (splits...)"};

  // Starts observing `sched`. With `stem_until_norm`, the nodes of a call
  // before its first layer norm count as convolutions (a stem in the same
  // graph as the layers); `whole_stem`: every node of the scheduler's graphs
  // does (a scheduler of the stem alone).
  void attach(ggml_backend_sched_t sched, bool stem_until_norm, bool whole_stem = false) {
    roles_.push_back(std::make_unique<Role>(Role{this, whole_stem}));
    ggml_backend_sched_set_eval_callback(sched, &NodeProfile::callback, roles_.back().get());
    attached_.push_back(sched);
    stem_until_norm_ = stem_until_norm;
  }
  void detach() {
    for (ggml_backend_sched_t s : attached_) ggml_backend_sched_set_eval_callback(s, nullptr, nullptr);
    attached_.clear();
  }
  // Every node of the graphs computed until end_stem() is stem.
  void begin_stem() { all_stem_ = true; }
  void end_stem() { all_stem_ = false; }
  // Brackets one profiled call; the wall time between them is the total.
  void begin_call() {
    seen_norm_ = false;
    call_start_ = Clock::now();
  }
  void end_call() { wall_s_ += seconds(call_start_, Clock::now()); }

  // Prints the table under `title` to standard error.
  void print(const char* title) const {
    double nodes = 0;
    for (const auto& [cls, s] : by_class_) nodes += s;
    const double outside = wall_s_ > nodes ? wall_s_ - nodes : 0.0;
    std::fprintf(stderr, "profile %s: %.1f ms profiled, %d nodes\n", title, wall_s_ * 1e3, n_nodes_);
    for (int i = 0; i < kNumClasses; ++i) {
      const double s = i == kNumClasses - 1 ? outside : value_or_zero(i);
      std::fprintf(stderr, "  %-32s %9.1f ms %5.1f %%\n", kClasses[i], s * 1e3,
                   wall_s_ > 0 ? 100.0 * s / wall_s_ : 0.0);
    }
    // The costliest operations, by kind and shape.
    std::vector<std::pair<double, std::string>> top;
    for (const auto& [key, s] : by_op_) top.emplace_back(s, key);
    std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < top.size() && i < 16; ++i) {
      std::fprintf(stderr, "    %-84s %9.1f ms\n", top[i].second.c_str(), top[i].first * 1e3);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int kNumClasses = 8;
  enum Class { kConv, kProj, kQuant, kAttn, kNorm, kCopy, kElem };
  struct Role {
    NodeProfile* profile;
    bool whole_stem;
  };

  static double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  }
  double value_or_zero(int i) const {
    const auto it = by_class_.find(i);
    return it == by_class_.end() ? 0.0 : it->second;
  }

  static bool is_view(const ggml_tensor* t) {
    switch (t->op) {
      case GGML_OP_NONE:
      case GGML_OP_RESHAPE:
      case GGML_OP_VIEW:
      case GGML_OP_PERMUTE:
      case GGML_OP_TRANSPOSE:
        return true;
      default:
        return false;
    }
  }

  static bool is_weight(const ggml_tensor* t) {
    while (t != nullptr && t->view_src != nullptr) t = t->view_src;
    return t != nullptr && t->buffer != nullptr &&
           ggml_backend_buffer_get_usage(t->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
  }

  // The tensor a chain of views reads.
  static const ggml_tensor* viewed(const ggml_tensor* t) {
    while (t != nullptr && (t->view_src != nullptr || (is_view(t) && t->src[0] != nullptr))) {
      t = t->view_src != nullptr ? t->view_src : t->src[0];
    }
    return t;
  }

  static int weight_dims(const ggml_tensor* t) {
    if (!is_weight(t)) return 0;
    return ggml_n_dims(t);
  }

  // A custom node by what it reads (see the top of the file).
  static int classify_custom(const ggml_tensor* t) {
    if (std::strstr(t->name, "attention") != nullptr) return kAttn;
    if (std::strstr(t->name, "norm") != nullptr) return kNorm;
    if (t->type == GGML_TYPE_I8) return t->src[0] != nullptr && weight_dims(t->src[0]) == 2 ? kProj : kQuant;
    int rows = 0, matrices = 0;
    for (const ggml_tensor* s : t->src) {
      if (s == nullptr) continue;
      const ggml_tensor* v = viewed(s);
      if (v != nullptr && v->op == GGML_OP_IM2COL) return kConv;
      const int dims = weight_dims(s);
      if (dims > 2) return kConv;
      if (dims == 2 && s->ne[1] > 1) ++matrices;
      if ((dims == 1 || (dims == 2 && s->ne[1] == 1)) && t->src[0] != nullptr && s->ne[0] == t->src[0]->ne[0]) ++rows;
    }
    if (matrices > 0) return kProj;
    if (rows >= 2) return kNorm;
    return kElem;
  }

  int classify(const ggml_tensor* t, bool whole_stem) {
    if (t->op == GGML_OP_NORM || t->op == GGML_OP_RMS_NORM) seen_norm_ = true;
    if (whole_stem || all_stem_ || (stem_until_norm_ && !seen_norm_)) return kConv;
    switch (t->op) {
      case GGML_OP_IM2COL:
      case GGML_OP_CONV_2D:
      case GGML_OP_CONV_2D_DW:
      case GGML_OP_CONV_TRANSPOSE_1D:
      case GGML_OP_CONV_TRANSPOSE_2D:
      case GGML_OP_SSM_CONV:
      case GGML_OP_OUT_PROD:
        return kConv;
      case GGML_OP_MUL_MAT:
      case GGML_OP_MUL_MAT_ID: {
        const ggml_tensor* v = viewed(t->src[1]);
        if (v != nullptr && v->op == GGML_OP_IM2COL) return kConv;
        return weight_dims(t->src[0]) > 2 ? kConv : is_weight(t->src[0]) ? kProj : kAttn;
      }
      case GGML_OP_CUSTOM:
      case GGML_OP_MAP_CUSTOM1:
      case GGML_OP_MAP_CUSTOM2:
      case GGML_OP_MAP_CUSTOM3:
        return classify_custom(t);
      case GGML_OP_FLASH_ATTN_EXT:
      case GGML_OP_SOFT_MAX:
        return kAttn;
      case GGML_OP_NORM:
      case GGML_OP_RMS_NORM:
      case GGML_OP_GROUP_NORM:
        return kNorm;
      case GGML_OP_CPY:
      case GGML_OP_CONT:
      case GGML_OP_DUP:
      case GGML_OP_GET_ROWS:
      case GGML_OP_SET_ROWS:
      case GGML_OP_CONCAT:
        return kCopy;
      default:
        return kElem;
    }
  }

  // The name a builder gave the node ("" for the numbered ones of ggml's
  // graph), so that nodes of one op and shape that do different work show
  // apart.
  static const char* own_name(const ggml_tensor* t) {
    return std::strncmp(t->name, "node_", 5) == 0 || std::strncmp(t->name, "leaf_", 5) == 0 ? "" : t->name;
  }

  static bool callback(ggml_tensor* t, bool ask, void* user) {
    const Role* role = static_cast<Role*>(user);
    NodeProfile* self = role->profile;
    if (ask) {
      if (is_view(t)) return false;
      self->node_start_ = Clock::now();
      return true;
    }
    const double s = seconds(self->node_start_, Clock::now());
    const int cls = self->classify(t, role->whole_stem);
    self->by_class_[cls] += s;
    char key[200];
    std::snprintf(key, sizeof(key), "%s %.24s %s [%lld,%lld,%lld] x [%lld,%lld,%lld]", ggml_op_desc(t), own_name(t),
                  t->src[0] != nullptr ? ggml_type_name(t->src[0]->type) : "-",
                  t->src[0] != nullptr ? static_cast<long long>(t->src[0]->ne[0]) : 0LL,
                  t->src[0] != nullptr ? static_cast<long long>(t->src[0]->ne[1]) : 0LL,
                  t->src[0] != nullptr ? static_cast<long long>(t->src[0]->ne[2]) : 0LL,
                  t->src[1] != nullptr ? static_cast<long long>(t->src[1]->ne[0]) : 0LL,
                  t->src[1] != nullptr ? static_cast<long long>(t->src[1]->ne[1]) : 0LL,
                  t->src[1] != nullptr ? static_cast<long long>(t->src[1]->ne[2]) : 0LL);
    self->by_op_[key] += s;
    ++self->n_nodes_;
    return true;
  }

  std::vector<ggml_backend_sched_t> attached_;
  std::vector<std::unique_ptr<Role>> roles_;
  std::map<int, double> by_class_;
  std::map<std::string, double> by_op_;
  Clock::time_point node_start_{};
  Clock::time_point call_start_{};
  double wall_s_ = 0;
  int n_nodes_ = 0;
  bool stem_until_norm_ = false;
  bool all_stem_ = false;
  bool seen_norm_ = false;
};

}  // namespace engine_bench
