// The CAM++ speaker-encoder runtime: the host-side holder of an x-vector
// network (80-bin filterbank features to a speaker embedding) that several
// synthesis contexts keep by value. Their loaders bind the CAM++ weights as
// tensors of their own and leave the runtime constructed and empty; filling
// and running it belongs to the synthesis code. The runtime owns no backend,
// ggml context or buffer, so it may be destroyed in any order relative to
// its owner's backends.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orvikasr::core_campplus {

using Floats = std::vector<float>;

// A convolution or dense unit as two arrays, a stride/flag integer, two
// more arrays and a flag.
struct Unit {
  Floats a;
  Floats b;
  int32_t n = 1;
  Floats c;
  Floats d;
  bool flag = false;
};

struct ResBlock {
  Floats arrays[12];
};

struct DenseLayer {
  Floats arrays[11];
};

struct DenseBlock {
  std::vector<DenseLayer> layers;
  Unit transit;
};

struct OutPair {
  Floats w;
  Floats b;
  int32_t n = 0;
};

struct CampplusImpl {
  Floats head[8];
  std::vector<ResBlock> head_stage1;
  std::vector<ResBlock> head_stage2;
  Unit tdnn;
  DenseBlock dense[3];
  OutPair out[4];
  int32_t feat_bins = 80;
  int32_t head_channels = 320;
  int32_t tdnn_channels = 128;
  int32_t embed_dim = 512;
  CampplusImpl();
};

class cb_campplus_runtime {
 public:
  // Throws std::bad_alloc only when memory runs out; never half-made.
  cb_campplus_runtime();
  ~cb_campplus_runtime();
  cb_campplus_runtime(const cb_campplus_runtime&) = delete;
  cb_campplus_runtime& operator=(const cb_campplus_runtime&) = delete;

  bool loaded = false;
  const CampplusImpl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<CampplusImpl> impl_;
};

}  // namespace orvikasr::core_campplus
