// Loading a WeSpeaker file: keys, the convolution records named by the
// file's metadata, the layout checks that keep both compute paths inside
// their arrays (channel chain, kernel sizes, strides, embedding width), then
// the graph path unless it is switched off. Release.
#include <cstdio>
#include <new>
#include <string>

#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_checks.h"
#include "families/wespeaker/wespeaker_impl.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr {

namespace {

using wespeaker::conv_record;

// Turns a model file into a ready context, refusing it with a message when its sizes do not fit
// the network. load_wespeaker reads the metadata, binds the tensors, copies the named ones into
// host arrays, checks their presence, then their shapes, and last prepares the graph. This order
// matters: the presence check makes the per-block indexing in check_layout valid, and the compute
// code indexes its arrays on the strength of check_layout. The helpers report failure by returning
// false, which ends the load.
constexpr int32_t kMaxWespeakerWidth = 16384;
// 32768 samples; it bounds the window length as well as the FFT size.
constexpr int32_t kMaxWespeakerFft = 1 << 15;
constexpr int32_t kMaxStride = 8;

std::vector<std::string> read_string_array(const gguf_context* g, const char* key) {
  return core_gguf::kv_str_array(g, key);
}

// An index past the end gives an empty name, which make_conv_record turns into an empty record.
// Bias and shortcut lists may therefore be shorter than the block list.
std::string at(const std::vector<std::string>& v, size_t i) { return i < v.size() ? v[i] : std::string(); }

// Needs the weights bound first, since it looks the tensor up there. An empty or unknown weight
// name gives a record with empty w; whether that is an error is left to the caller, because a
// shortcut may be absent while conv1 and conv2 may not.
conv_record make_conv_record(const wespeaker_context& c, const std::string& weight, const std::string& bias) {
  conv_record r;
  r.weight_name = weight;
  r.bias_name = bias;
  r.Cin = 0;
  r.Cout = 0;
  const ggml_tensor* t = weight.empty() ? nullptr : core_gguf::try_get(c.weights.tensors, weight.c_str());
  if (t == nullptr) return r;
  r.w = core_host_weights::tensor_floats(t);
  // ggml lists the fastest dimension first, so ne[0] is the kernel width and ne[3] the output
  // channels.
  r.kW = static_cast<int32_t>(t->ne[0]);
  r.kH = static_cast<int32_t>(t->ne[1]);
  r.Cin = static_cast<int32_t>(t->ne[2]);
  r.Cout = static_cast<int32_t>(t->ne[3]);
  if (!bias.empty()) r.b = core_host_weights::copy_floats(c.weights.tensors, bias);
  return r;
}

// Fills the sizes and switches in c and hands back tensor names only, as no weights are bound yet.
// names holds weight and bias lists in turn for conv1, conv2 and the shortcut; single holds the
// stem weight and bias, the embedding weight and bias, and the mean vector. load_wespeaker relies
// on these positions.
bool read_wespeaker_header(wespeaker_context& c, const char* path, std::vector<std::string> (&names)[6],
                 std::string (&single)[5]) {
  const gguf_context_ptr g_owner = core_gguf::open_metadata(path);
  gguf_context* g = g_owner.get();
  if (g == nullptr) return false;
  const std::string arch = core_gguf::kv_str(g, "voicedetect.arch", "");
  // Each compared whole here (a negative or 64-bit value is refused by
  // name), then with what the network needs below.
  core_gguf::RangedKeys keys{g, "wespeaker"};
  const std::pair<const char*, int32_t*> sizes[] = {{"voicedetect.fbank.sample_rate", &c.sample_rate},
                                                    {"voicedetect.fbank.n_mels", &c.n_mels},
                                                    {"voicedetect.fbank.n_fft", &c.n_fft},
                                                    {"voicedetect.fbank.win_length", &c.win_length},
                                                    {"voicedetect.fbank.hop_length", &c.hop_length},
                                                    {"voicedetect.embedding_dim", &c.embedding_dim}};
  for (const auto& [key, field] : sizes) keys.read(key, 0, INT32_MAX, *field);
  if (!keys.ok) return false;
  // The field's own value is passed as the fallback, so an absent key keeps the default from the
  // struct.
  c.preemph = core_gguf::kv_f32(g, "voicedetect.fbank.preemph", c.preemph);
  c.low_freq = core_gguf::kv_f32(g, "voicedetect.fbank.low_freq", c.low_freq);
  c.high_freq = core_gguf::kv_f32(g, "voicedetect.fbank.high_freq", c.high_freq);
  c.cmn = core_gguf::kv_bool(g, "voicedetect.fbank.cmn", c.cmn);
  c.l2_normalize = core_gguf::kv_bool(g, "voicedetect.l2_normalize", c.l2_normalize);
  c.var_eps = core_gguf::kv_f32(g, "voicedetect.resnet.var_eps", c.var_eps);
  single[0] = core_gguf::kv_str(g, "voicedetect.resnet.stem_weight", "");
  single[1] = core_gguf::kv_str(g, "voicedetect.resnet.stem_bias", "");
  const char* const arrays[6] = {"voicedetect.resnet.conv1_weight", "voicedetect.resnet.conv1_bias",
                                 "voicedetect.resnet.conv2_weight", "voicedetect.resnet.conv2_bias",
                                 "voicedetect.resnet.down_weight",  "voicedetect.resnet.down_bias"};
  for (int i = 0; i < 6; ++i) names[i] = read_string_array(g, arrays[i]);
  c.strides = core_host_weights::kv_int_array(g, "voicedetect.resnet.stride");
  single[2] = core_gguf::kv_str(g, "voicedetect.resnet.seg_weight", "model.seg_1.weight");
  single[3] = core_gguf::kv_str(g, "voicedetect.resnet.seg_bias", "model.seg_1.bias");
  single[4] = core_gguf::kv_str(g, "voicedetect.resnet.mean_vec", "mean_vec");

  if (arch != "wespeaker_resnet34") {
    std::fprintf(stderr, "wespeaker: unsupported arch '%s'\n", arch.c_str());
    return false;
  }
  const auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  // A power of two shares no bit with the number below it: 512 & 511 is 0, while 400 & 399 is 384.
  // The window is tested first because it is the lower limit for n_fft.
  if (!in(c.win_length, 1, kMaxWespeakerFft) || !in(c.n_fft, c.win_length, kMaxWespeakerFft) || (c.n_fft & (c.n_fft - 1)) != 0) {
    std::fprintf(stderr, "wespeaker: n_fft %d is not a power of two of at least the window length %d\n", c.n_fft,
                 c.win_length);
    return false;
  }
  // A hop of 0 is accepted: compute_fbank replaces it with the input length.
  if (!in(c.sample_rate, 1, 1 << 20) || !in(c.n_mels, 1, 1024) || !in(c.hop_length, 0, 1 << 20) ||
      !in(c.embedding_dim, 1, kMaxWespeakerWidth)) {
    std::fprintf(stderr, "wespeaker: unsupported sizes (sample_rate %d, n_mels %d, hop_length %d, embedding_dim %d)\n",
                 c.sample_rate, c.n_mels, c.hop_length, c.embedding_dim);
    return false;
  }
  return true;
}

// The result is false every time, so a check can print its message and fail in one return
// statement.
bool bad(const char* what, const conv_record& r, int32_t k, int32_t cin, int32_t cout) {
  std::fprintf(stderr, "wespeaker: %s '%s' is %dx%dx%dx%d (kW kH Cin Cout), %dx%dx%dx%d is needed\n", what,
               r.weight_name.c_str(), r.kW, r.kH, r.Cin, r.Cout, k, k, cin, cout);
  return false;
}

// Checks one record against a square kernel k and the channel count coming in. Cout is only held
// to its range here; check_layout compares it with the neighbouring layers.
bool check_conv(const char* what, const conv_record& r, int32_t k, int32_t cin) {
  // The first factor is widened so that the product is taken in size_t. A 3x3 kernel from 64 to 64
  // channels needs 36864 values, and the exact match keeps conv2d's weight index inside w.
  const size_t expect = static_cast<size_t>(r.kW) * r.kH * r.Cin * r.Cout;
  if (r.kW != k || r.kH != k || r.Cin != cin || r.Cout < 1 || r.Cout > kMaxWespeakerWidth || r.w.size() != expect) {
    return bad(what, r, k, cin, r.Cout < 1 ? 1 : r.Cout);
  }
  // A record without a bias passes; conv2d then starts its sums from zero.
  if (!r.b.empty() && r.b.size() != static_cast<size_t>(r.Cout)) {
    std::fprintf(stderr, "wespeaker: bias '%s' holds %zu values, %d expected\n", r.bias_name.c_str(), r.b.size(),
                 r.Cout);
    return false;
  }
  return true;
}

// The channel chain, kernel sizes and strides the network code relies on,
// and the embedding width that the last block's output gives.
bool check_layout(const wespeaker_context& c) {
  if (!check_conv("stem weight", c.stem, 3, 1)) return false;
  // C and H follow the feature map from block to block. The stem runs at stride 1 with padding 1,
  // so the height starts as the mel count.
  int32_t C = c.stem.Cout, H = c.n_mels;
  for (size_t i = 0; i < wespeaker::kBlocks; ++i) {
    const int32_t s = c.strides[i];
    if (s < 1 || s > kMaxStride) {
      std::fprintf(stderr, "wespeaker: block %zu has stride %d (1 to %d)\n", i, s, kMaxStride);
      return false;
    }
    if (!check_conv("conv1 weight", c.conv1[i], 3, C)) return false;
    const int32_t out = c.conv1[i].Cout;
    if (!check_conv("conv2 weight", c.conv2[i], 3, out)) return false;
    // Both convolutions of a block must end in the same width, because the second one's output is
    // added to the shortcut.
    if (c.conv2[i].Cout != out) return bad("conv2 weight", c.conv2[i], 3, out, out);
    if (!c.shortcut[i].w.empty()) {
      if (!check_conv("shortcut weight", c.shortcut[i], 1, C)) return false;
      if (c.shortcut[i].Cout != out) return bad("shortcut weight", c.shortcut[i], 1, C, out);
    } else if (out != C || s != 1) {
      // Without a shortcut weight the block adds its unchanged input, which works only when
      // neither the channels nor the size change.
      std::fprintf(stderr, "wespeaker: block %zu changes shape (%d to %d channels, stride %d) without a shortcut\n", i,
                   C, out, s);
      return false;
    }
    C = out;
    // The same result as conv2d's formula for kernel 3 and padding 1. Three blocks of stride 2
    // take 80 mels to 40, 20 and 10.
    H = (H - 1) / s + 1;
  }
  // Time is pooled away, so the length of the audio plays no part. 256 channels of 10 rows give 2
  // * 256 * 10 = 5120 statistics, a mean and a deviation for each row.
  const size_t stats = 2 * static_cast<size_t>(C) * H;
  if (c.emb_w.size() != stats * c.embedding_dim) {
    std::fprintf(stderr, "wespeaker: embedding weight holds %zu values, %d x %zu are needed\n", c.emb_w.size(),
                 c.embedding_dim, stats);
    return false;
  }
  if (c.emb_b.size() != static_cast<size_t>(c.embedding_dim)) {
    std::fprintf(stderr, "wespeaker: embedding bias holds %zu values, %d expected\n", c.emb_b.size(), c.embedding_dim);
    return false;
  }
  return true;
}

bool load_wespeaker(wespeaker_context& c, const char* path) {
  std::vector<std::string> names[6];
  std::string single[5];
  if (!read_wespeaker_header(c, path, names, single)) return false;
  ggml_backend_t backend = ggml_backend_cpu_init();
  if (backend == nullptr) {
    std::fprintf(stderr, "wespeaker: no CPU backend could be created\n");
    return false;
  }
  ggml_backend_cpu_set_n_threads(backend, c.n_threads);
  if (!c.weights.bind(path, backend, "wespeaker")) return false;

  c.stem = make_conv_record(c, single[0], single[1]);
  // The conv1 weight list sets the number of blocks. Missing entries in the other lists become
  // empty records, which the checks below sort out.
  for (size_t i = 0; i < names[0].size(); ++i) {
    c.conv1.push_back(make_conv_record(c, at(names[0], i), at(names[1], i)));
    c.conv2.push_back(make_conv_record(c, at(names[2], i), at(names[3], i)));
    c.shortcut.push_back(make_conv_record(c, at(names[4], i), at(names[5], i)));
  }
  c.emb_w = core_host_weights::copy_floats(c.weights.tensors, single[2]);
  c.emb_b = core_host_weights::copy_floats(c.weights.tensors, single[3]);
  c.mean_vec = core_host_weights::copy_floats(c.weights.tensors, single[4]);
  // The sizes are settled before the loop indexes any block; a wrong count skips the loop.
  // Shortcuts are left out of the loop since an empty one means identity.
  bool blocks_ok = c.conv1.size() == wespeaker::kBlocks && c.conv2.size() == wespeaker::kBlocks &&
                   c.shortcut.size() == wespeaker::kBlocks && c.strides.size() == wespeaker::kBlocks;
  for (size_t i = 0; blocks_ok && i < wespeaker::kBlocks; ++i) {
    blocks_ok = !c.conv1[i].w.empty() && !c.conv2[i].w.empty();
  }
  if (c.stem.w.empty() || !blocks_ok || c.emb_w.empty() || c.emb_b.empty()) {
    std::fprintf(stderr, "wespeaker: missing tensors (blocks=%zu/%zu stride=%zu seg=%zu/%zu)\n", c.conv1.size(),
                 c.conv2.size(), c.strides.size(), c.emb_w.size(), c.emb_b.size());
    return false;
  }
  if (!check_layout(c)) return false;
  // Must come before prepare_graph, which uploads this value as a tensor.
  c.eps_value.assign(1, c.var_eps);
  // The result is ignored on purpose: without a graph the context still works through host_embed.
  wespeaker::prepare_graph(c);
  std::fprintf(stderr, "wespeaker: %d mels, %d-d embedding, %zu ResNet blocks\n", c.n_mels, c.embedding_dim,
               c.conv1.size());
  return true;
}

}  // namespace

extern "C" {

wespeaker_context* wespeaker_init(const char* path, int32_t n_threads) {
  return core_host_weights::load_guarded<wespeaker_context>("wespeaker", path, n_threads, load_wespeaker, wespeaker_free);
}

// Accepts null. The graph's buffer and context go before the backend the buffer was made on.
void wespeaker_free(wespeaker_context* c) {
  if (c == nullptr) return;
  c->graph_buf.reset();
  c->graph_ctx.reset();
  c->compute_backend.reset();
  c->weights.release();
  delete c;
}

// The number of floats the out buffer of wespeaker_embed must hold; 0 for a null context.
int32_t wespeaker_embed_dim(const wespeaker_context* c) { return c != nullptr ? c->embedding_dim : 0; }

}  // extern "C"

}  // namespace orvikasr
