/*
 * Supplies the name-to-member tables for the language model layers and audio streams, opens the
 * backends a model runs on, and turns stored weight-norm pairs into ready F16 projections. The
 * tables are constant data that pair a name pattern with a member pointer, so one row serves each
 * layer or stream index. A projection is read into host floats, combined there, and then uploaded
 * through set_f16.
 */
#include "core/core_moss.h"

#include <algorithm>

#include "ggml-cpu.h"

namespace orvikasr::core_moss {

using core_frame::TensorKind;
using core_frame::TensorRow;
using core_gguf::TensorUse;

namespace {
constexpr TensorKind kNamed = TensorKind::kReported;
constexpr TensorUse kEw = TensorUse::kElementwise;

// Converts in host memory and then uploads, so `dst` may live on any backend. The byte count comes
// from `values`, not from `dst`, so `dst` must already be F16 with room for that many elements;
// rebuild_projection compares the counts first.
void set_f16(ggml_tensor* dst, const std::vector<float>& values) {
  std::vector<ggml_fp16_t> h(values.size());
  ggml_cpu_fp32_to_fp16(values.data(), h.data(), static_cast<int64_t>(values.size()));
  ggml_backend_tensor_set(dst, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}
}  // namespace

const std::vector<TensorRow<LlmLayer>>& llm_layer_table() {
  // Built on the first call and kept for the life of the program, so callers may hold the returned
  // reference.
  static const std::vector<TensorRow<LlmLayer>> rows = {
      {"llm.blk.%u.attn_norm.weight", &LlmLayer::attn_norm, kNamed, 0, kEw},
      {"llm.blk.%u.attn.q.weight", &LlmLayer::wq, kNamed},
      {"llm.blk.%u.attn.k.weight", &LlmLayer::wk, kNamed},
      {"llm.blk.%u.attn.v.weight", &LlmLayer::wv, kNamed},
      {"llm.blk.%u.attn.o.weight", &LlmLayer::wo, kNamed},
      {"llm.blk.%u.attn.q_norm.weight", &LlmLayer::q_norm, kNamed, 0, kEw},
      {"llm.blk.%u.attn.k_norm.weight", &LlmLayer::k_norm, kNamed, 0, kEw},
      {"llm.blk.%u.ffn_norm.weight", &LlmLayer::ffn_norm, kNamed, 0, kEw},
      {"llm.blk.%u.ffn.gate.weight", &LlmLayer::gate, kNamed},
      {"llm.blk.%u.ffn.up.weight", &LlmLayer::up, kNamed},
      {"llm.blk.%u.ffn.down.weight", &LlmLayer::down, kNamed},
  };
  return rows;
}

const std::vector<TensorRow<AudioStream>>& audio_stream_table() {
  static const std::vector<TensorRow<AudioStream>> rows = {
      {"moss.audio_embed.%u.weight", &AudioStream::embed, kNamed},
      {"moss.audio_head.%u.weight", &AudioStream::head, kNamed},
  };
  return rows;
}

namespace {
ggml_backend_t second_cpu_backend() { return ggml_backend_cpu_init(); }
}  // namespace

bool open_backends(core_frame::FrameCore& frame, const core_frame::FrameSetup& setup, int32_t n_threads,
                   bool use_gpu) {
  if (!frame.open_backends(setup, n_threads, true, use_gpu ? nullptr : second_cpu_backend)) return false;
  // A main backend separate from `frame.cpu` gets its thread count here. The is_cpu test must come
  // first, because the ggml setter accepts only CPU backends and `main` may be a GPU.
  if (frame.main != frame.cpu.get() && ggml_backend_is_cpu(frame.main)) {
    ggml_backend_cpu_set_n_threads(frame.main, frame.n_threads);
  }
  return true;
}

bool rebuild_projection(const std::map<std::string, ggml_tensor*>& map, const std::string& prefix, int64_t n_in,
                        int64_t n_out, const Projection& dst, const char* tag) {
  const ggml_tensor* g = core_gguf::try_get(map, (prefix + "wp0").c_str());
  const ggml_tensor* v = core_gguf::try_get(map, (prefix + "wp1").c_str());
  const ggml_tensor* b = core_gguf::try_get(map, (prefix + "bias").c_str());
  // `b` is left out of this test because the bias is optional.
  if (g == nullptr || v == nullptr || dst.w == nullptr || dst.b == nullptr) return false;
  // Only element counts are compared, not shapes. With n_in 4 and n_out 3, wp0 must hold 3 values,
  // wp1 and `dst.w` 12 each, and `dst.b` 3.
  if (ggml_nelements(g) != n_out || ggml_nelements(v) != n_out * n_in) return false;
  if (ggml_nelements(dst.w) != n_out * n_in || ggml_nelements(dst.b) != n_out) return false;
  std::vector<float> gf;
  std::vector<float> vf;
  if (!core_frame::read_floats(g, gf, tag) || !core_frame::read_floats(v, vf, tag)) return false;
  std::vector<float> w;
  if (!core_frame::weight_norm(gf, vf, n_out, w)) return false;
  set_f16(dst.w, w);
  // Uploaded even when the file has no bias, so `dst.b` holds zeros rather than whatever its
  // allocation contained.
  std::vector<float> bias(static_cast<size_t>(n_out), 0.0f);
  if (b != nullptr) {
    std::vector<float> bf;
    if (!core_frame::read_floats(b, bf, tag)) return false;
    std::copy_n(bf.begin(), std::min(bf.size(), bias.size()), bias.begin());  // a short bias fills its own count
  }
  set_f16(dst.b, bias);
  return true;
}

}  // namespace orvikasr::core_moss
