// The recogniser's voice-activity detector: a short-time spectrum as a
// convolution, four convolution layers, one LSTM cell and a sigmoid, run
// window by window over 16 kHz PCM, then the speech segments from the
// probabilities and the speech-only pre-pass with its time map.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "families/whisper/whisper_impl.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"

namespace orvikasr {}  // namespace orvikasr

// Speech segments in time order, with start and end in hundredths of a second.
// whisper_vad_segments_from_probs allocates the object and the caller releases it with
// whisper_vad_free_segments.
struct whisper_vad_segments {
  std::vector<whisper_vad_segment> data;
};

// One loaded detector: the header fields, the weights, the LSTM state and the results of the
// latest detection. A detection overwrites the state, the probabilities and the sample window, so
// two detections must not run on one context at the same time.
struct whisper_vad_context {
  // Duration of the latest detection in microseconds; it is set once the window loop ends, also
  // when a window failed.
  int64_t t_vad_us = 0;
  // Samples per window, hence also the distance in samples between two neighbouring probabilities.
  int32_t n_window = 0;
  int32_t n_context = 0;
  whisper_vad_context_params params{};

  std::string type;
  int32_t n_encoder_layers = 0;
  // One entry per encoder layer, in the order of the header. The code that builds the tensors and
  // the graph indexes 0 to 3 directly, which holds once shapes_supported has accepted the header.
  std::vector<int32_t> in_channels, out_channels, kernel_sizes;
  int32_t lstm_input_size = 0, lstm_hidden_size = 0, final_conv_in = 0, final_conv_out = 0;

  // The CPU backend the detector runs on, declared before every buffer and
  // context so that it is released after them.
  ggml_backend_ptr cpu;

  // The tensor pointers from here to final_b do not own anything: they point into the contexts in
  // ctxs, and create_weights fills them through the slots of its table.
  ggml_tensor* stft_basis = nullptr;
  ggml_tensor* enc_w[4] = {};
  ggml_tensor* enc_b[4] = {};
  ggml_tensor *w_ih = nullptr, *w_hh = nullptr, *b_ih = nullptr, *b_hh = nullptr;
  ggml_tensor *final_w = nullptr, *final_b = nullptr;
  std::vector<ggml_context_ptr> ctxs;
  std::vector<ggml_backend_buffer_ptr> buffers;  // after ctxs: released first
  // The weights again, keyed by their name in the model file, so that the record reader can find
  // where each one goes.
  std::map<std::string, ggml_tensor*> tensors;
  // Filled in by the record reader; a detection refuses to run while it is 0.
  int n_loaded = 0;
  std::string path;

  // The LSTM state has its own context and buffer, apart from the compute buffer, so it survives
  // from one window's graph run to the next.
  ggml_context_ptr state_ctx;
  ggml_backend_buffer_ptr state_buffer;
  ggml_tensor* h_state = nullptr;
  ggml_tensor* c_state = nullptr;
  // The compute buffer of the detection graph, reserved when the context is
  // made and reused by every detection.
  ggml_gallocr_ptr alloc;

  // One speech probability per window of the latest detection, including the last, possibly
  // partial, window.
  std::vector<float> probs;
  // Staging copy of the current window, which gives a short last window its zero tail.
  std::vector<float> window;
};

namespace orvikasr {

namespace {

constexpr uint32_t kMagic = 0x67676d6c;
constexpr int32_t kMaxTypeBytes = 256;
// Samples mirrored onto each end of a window before the spectrum; the minimum window length in
// shapes_supported counts both ends.
constexpr int kReflectPad = 64;
// A ggml context does not grow, so operations added to build_vad_graph must still fit this number.
// Both the reserving and the detecting context are sized from it.
constexpr size_t kGraphTensors = 256;  // tensor headers of the detection graph

// The expected tensors, in file order, with their consuming operation.
struct VadTensor {
  std::string name;
  ggml_type type;
  // Sizes in ggml order, the fastest-varying dimension first: kernel, input channels, output
  // channels for a convolution.
  std::vector<int64_t> ne;
  // Helps choose the buffer type: a backend may hold a tensor but lack the operation that reads
  // it.
  ggml_op op;
  // Address of the context member that receives the created tensor.
  ggml_tensor** slot;
};

// Builds the table that create_weights turns into tensors. It reads layers 0 to 3 and the LSTM
// sizes, so the header must have passed shapes_supported first. The slots point into v, which must
// therefore outlive the table.
std::vector<VadTensor> vad_tensors(whisper_vad_context* v) {
  std::vector<VadTensor> t;
  t.push_back({"_model.stft.forward_basis_buffer", GGML_TYPE_F16, {256, 1, 258}, GGML_OP_IM2COL, &v->stft_basis});
  for (int i = 0; i < 4; ++i) {
    const std::string p = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
    t.push_back({p + "weight",
                 GGML_TYPE_F16,
                 {v->kernel_sizes[static_cast<size_t>(i)], v->in_channels[static_cast<size_t>(i)],
                  v->out_channels[static_cast<size_t>(i)]},
                 GGML_OP_IM2COL,
                 &v->enc_w[i]});
    t.push_back({p + "bias", GGML_TYPE_F32, {v->out_channels[static_cast<size_t>(i)]}, GGML_OP_ADD, &v->enc_b[i]});
  }
  // The four gates are stored as one matrix with 4 * H rows, so a single multiplication yields all
  // of them; build_vad_graph cuts the result apart again. The input width is H too, which is why
  // the last encoder layer must have H output channels.
  const int64_t H = v->lstm_hidden_size;
  t.push_back({"_model.decoder.rnn.weight_ih", GGML_TYPE_F32, {H, 4 * H}, GGML_OP_MUL_MAT, &v->w_ih});
  t.push_back({"_model.decoder.rnn.weight_hh", GGML_TYPE_F32, {H, 4 * H}, GGML_OP_MUL_MAT, &v->w_hh});
  t.push_back({"_model.decoder.rnn.bias_ih", GGML_TYPE_F32, {4 * H}, GGML_OP_ADD, &v->b_ih});
  t.push_back({"_model.decoder.rnn.bias_hh", GGML_TYPE_F32, {4 * H}, GGML_OP_ADD, &v->b_hh});
  t.push_back({"_model.decoder.decoder.2.weight", GGML_TYPE_F16, {v->final_conv_in, 1}, GGML_OP_IM2COL, &v->final_w});
  t.push_back({"_model.decoder.decoder.2.bias", GGML_TYPE_F32, {1}, GGML_OP_ADD, &v->final_b});
  return t;
}

// Creates each weight tensor in the context of its chosen buffer type, then allocates one buffer
// per type. The contents are still unset on return; the record reader fills them. On false or an
// exception, v keeps what was already made and the caller frees it.
bool create_weights(whisper_vad_context* v) {
  const char* tag = "whisper_vad_init_with_params";
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = v->params.use_gpu;
  cp.gpu_device = v->params.gpu_device;
  const whisper_detail::BuftList list = whisper_detail::weight_buffer_types(cp);
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
    log(whisper_detail::kError,
        "%s: no CPU ggml backend is registered — cannot place VAD weights (see the cpu-legacy note in the ASR "
        "loader error above / issue #405).\n",
        tag);
    return false;
  }
  const std::vector<VadTensor> table = vad_tensors(v);
  // The last field is no_alloc: the contexts hold tensor headers only, and the data comes later
  // from the backend buffers. The scratch context serves just to describe a tensor before its
  // buffer type is known.
  ggml_init_params sp = {table.size() * ggml_tensor_overhead(), nullptr, true};
  const ggml_context_ptr scratch(ggml_init(sp));
  if (scratch == nullptr) throw std::runtime_error("failed to create ggml context");
  // The weight context of each buffer type; `v->ctxs` owns them.
  std::map<ggml_backend_buffer_type_t, ggml_context*> by_buft;
  for (const VadTensor& d : table) {
    // Checked before ggml sees the sizes. The largest accepted LSTM size gives 4 * 4096 = 16384,
    // well inside the bound.
    for (int64_t e : d.ne) {
      if (e <= 0 || e > (1 << 20)) {
        log(whisper_detail::kError, "%s: invalid size %lld for tensor '%s'\n", tag, static_cast<long long>(e),
            d.name.c_str());
        return false;
      }
    }
    ggml_tensor* desc = ggml_new_tensor(scratch.get(), d.type, static_cast<int>(d.ne.size()), d.ne.data());
    ggml_set_name(desc, d.name.c_str());
    ggml_backend_buffer_type_t buft = whisper_detail::select_weight_buft(list, desc, d.op, v->lstm_hidden_size);
    // A reference into the map: a buffer type met for the first time yields a null entry, and the
    // assignment below stores the new context in it.
    ggml_context*& c = by_buft[buft];
    if (c == nullptr) {
      // Sized for the whole table, since how the tensors split between buffer types is not known
      // until the loop ends.
      ggml_init_params p = {table.size() * ggml_tensor_overhead(), nullptr, true};
      ggml_context_ptr owned(ggml_init(p));
      if (owned == nullptr) throw std::runtime_error("failed to create ggml context");
      c = owned.get();
      v->ctxs.push_back(std::move(owned));
    }
    ggml_tensor* t = ggml_dup_tensor(c, desc);
    ggml_set_name(t, d.name.c_str());
    *d.slot = t;
    v->tensors[d.name] = t;
  }
  // Runs after all tensors exist, because the allocation covers the tensors the context holds at
  // that moment.
  for (const auto& [buft, c] : by_buft) {
    ggml_backend_buffer_ptr b(ggml_backend_alloc_ctx_tensors_from_buft(c, buft));
    if (b == nullptr) {
      log(whisper_detail::kError, "%s: failed to allocate the %s weight buffer\n", tag, ggml_backend_buft_name(buft));
      return false;
    }
    log(whisper_detail::kInfo, "%s: %12s total size = %8.2f MB\n", tag, ggml_backend_buffer_name(b.get()),
        ggml_backend_buffer_get_size(b.get()) / 1e6);
    v->buffers.push_back(std::move(b));
  }
  return true;
}

// Builds the graph for one window in c, which needs room for kGraphTensors headers and must not
// allocate data. Weights and LSTM state must already exist, as the graph refers to them directly.
// Callers find its ends by the names "frame" and "prob". init_vad_runtime builds it once to
// measure memory, and each detection builds it again to run it.
ggml_cgraph* build_vad_graph(whisper_vad_context* v, ggml_context* c) {
  ggml_cgraph* gf = ggml_new_graph(c);
  ggml_tensor* frame = ggml_new_tensor_2d(c, GGML_TYPE_F32, v->n_window, 1);
  ggml_set_name(frame, "frame");
  ggml_set_input(frame);
  ggml_tensor* x = ggml_pad_reflect_1d(c, frame, kReflectPad, kReflectPad);
  // lstm_input_size serves as the step between spectrum frames. For example, a 512-sample window
  // padded to 640, with a step of 128, gives (640 - 256) / 128 + 1 = 4 frames.
  ggml_tensor* spec = whisper_detail::conv1d_f32(c, v->stft_basis, x, v->lstm_input_size, 0);  // [OL, 258]
  // The 258 output channels are 129 real parts followed by 129 imaginary parts. Both halves are
  // views into spec, the second starting 129 rows in, and the magnitude is the root of the summed
  // squares.
  const int64_t half = v->stft_basis->ne[2] / 2;
  ggml_tensor* re = ggml_view_2d(c, spec, spec->ne[0], half, spec->nb[1], 0);
  ggml_tensor* im = ggml_view_2d(c, spec, spec->ne[0], half, spec->nb[1], static_cast<size_t>(half) * spec->nb[1]);
  x = ggml_sqrt(c, ggml_add(c, ggml_sqr(c, re), ggml_sqr(c, im)));  // [OL, 129]
  // With kernel 3 and padding 1, the 4 frames of the example above become 4, 2, 1 and 1, so one
  // frame is left for the LSTM.
  static const int kStrides[4] = {1, 2, 2, 1};
  for (int i = 0; i < 4; ++i) {
    x = whisper_detail::conv1d_f32(c, v->enc_w[i], x, kStrides[i], 1);
    // The bias is reshaped to [1, channels] so that it broadcasts over the frames.
    x = ggml_relu(c, ggml_add(c, x, ggml_reshape_2d(c, v->enc_b[i], 1, v->enc_b[i]->ne[0])));
  }
  const int64_t H = v->lstm_hidden_size;
  // The view picks element 0 of each channel row, so its values lie nb[1] bytes apart; ggml_cont
  // packs them, which the reshape to a vector requires.
  ggml_tensor* in = ggml_cont(c, ggml_view_2d(c, x, 1, x->ne[1], x->nb[1], 0));  // first frame [1, C]
  in = ggml_reshape_1d(c, in, x->ne[1]);
  // All four gates at once, 4 * H values: weighted input plus weighted previous output, each with
  // its own bias.
  ggml_tensor* g = ggml_add(c, ggml_add(c, ggml_mul_mat(c, v->w_ih, in), v->b_ih),
                            ggml_add(c, ggml_mul_mat(c, v->w_hh, v->h_state), v->b_hh));
  // View offsets are in bytes. With H = 128 and 4-byte floats, the input gate, forget gate,
  // candidate and output gate start at 0, 512, 1024 and 1536. This order must match the row order
  // of the weights.
  const size_t es = ggml_element_size(g);
  ggml_tensor* ig = ggml_sigmoid(c, ggml_view_1d(c, g, H, 0));
  ggml_tensor* fg = ggml_sigmoid(c, ggml_view_1d(c, g, H, static_cast<size_t>(H) * es));
  ggml_tensor* zg = ggml_tanh(c, ggml_view_1d(c, g, H, 2 * static_cast<size_t>(H) * es));
  ggml_tensor* og = ggml_sigmoid(c, ggml_view_1d(c, g, H, 3 * static_cast<size_t>(H) * es));
  ggml_tensor* c_new = ggml_add(c, ggml_mul(c, fg, v->c_state), ggml_mul(c, ig, zg));
  ggml_tensor* h_new = ggml_mul(c, og, ggml_tanh(c, c_new));
  // The graph writes the new state back itself, so running it again continues from the previous
  // window. Expanding c_new first puts the reads of the old h_state and c_state ahead of both
  // copies; a copy placed earlier would feed new state into the same step.
  ggml_build_forward_expand(gf, ggml_cpy(c, c_new, v->c_state));
  ggml_build_forward_expand(gf, ggml_cpy(c, h_new, v->h_state));
  // The final layer has kernel size 1 and sees a single frame, so it reduces to a dot product with
  // H weights. The weight is stored as F16 and converted for the multiplication.
  ggml_tensor* w = ggml_cast(c, v->final_w, GGML_TYPE_F32);
  ggml_tensor* logit = ggml_add(c, ggml_mul_mat(c, w, ggml_reshape_2d(c, ggml_relu(c, h_new), H, 1)), v->final_b);
  ggml_tensor* prob = ggml_sigmoid(c, logit);
  ggml_set_name(prob, "prob");
  // Marks the result so that the graph allocator does not reuse its memory before it is read back.
  ggml_set_output(prob);
  ggml_build_forward_expand(gf, prob);
  return gf;
}

// Prepares what a detection needs besides the weights: the CPU backend, the LSTM state and the
// compute buffer. It must follow create_weights, because the graph it measures refers to the
// weight tensors.
bool init_vad_runtime(whisper_vad_context* v) {
  const char* tag = "whisper_vad_init_context";
  v->cpu.reset(ggml_backend_cpu_init());
  if (v->cpu == nullptr) {
    log(whisper_detail::kError, "%s: whisper_backend_init() failed\n", tag);
    return false;
  }
  ggml_backend_cpu_set_n_threads(v->cpu.get(), 1);
  // Room for exactly the two state tensors, headers only.
  ggml_init_params p = {2 * ggml_tensor_overhead(), nullptr, true};
  v->state_ctx.reset(ggml_init(p));
  if (v->state_ctx == nullptr) {
    log(whisper_detail::kError, "%s: failed to init LSTM state ggml context\n", tag);
    return false;
  }
  v->h_state = ggml_new_tensor_1d(v->state_ctx.get(), GGML_TYPE_F32, v->lstm_hidden_size);
  ggml_set_name(v->h_state, "h_state");
  v->c_state = ggml_new_tensor_1d(v->state_ctx.get(), GGML_TYPE_F32, v->lstm_hidden_size);
  ggml_set_name(v->c_state, "c_state");
  // Gives the state real memory now. The graph allocator leaves tensors that already have data
  // alone, so the state is not placed in the compute buffer.
  v->state_buffer.reset(ggml_backend_alloc_ctx_tensors(v->state_ctx.get(), v->cpu.get()));
  if (v->state_buffer == nullptr) {
    log(whisper_detail::kError, "%s: failed to allocate memory for the VAD state\n", tag);
    return false;
  }
  ggml_init_params gp = {kGraphTensors * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  // This graph is built only to size the buffer and is dropped on return. Detections build one of
  // the same shape, so it fits the reserved buffer.
  const ggml_context_ptr gctx(ggml_init(gp));
  v->alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(v->cpu.get())));
  if (gctx == nullptr || v->alloc == nullptr || !ggml_gallocr_reserve(v->alloc.get(), build_vad_graph(v, gctx.get()))) {
    log(whisper_detail::kError, "%s: failed to init VAD allocator\n", tag);
    return false;
  }
  log(whisper_detail::kInfo, "%s: compute buffer (VAD)   = %7.2f MB\n", tag,
      ggml_gallocr_get_buffer_size(v->alloc.get(), 0) / 1e6);
  return true;
}

// Test hook: windows with this index or a later one report failure, and a negative value turns it
// off. With 2, windows 0 and 1 compute and window 2 fails.
std::atomic<int> g_fail_from_window{-1};

ggml_status compute_window(whisper_vad_context* v, ggml_cgraph* gf, int index) {
  // Relaxed order is enough, as the number stands alone and announces no other data.
  const int fail_from = g_fail_from_window.load(std::memory_order_relaxed);
  if (fail_from >= 0 && index >= fail_from) return GGML_STATUS_FAILED;
  return ggml_backend_graph_compute(v->cpu.get(), gf);
}

// The header and the shape checks of a network that the graph can run; a
// refusal names the header field.
bool shapes_supported(const whisper_vad_context* v, const char* tag) {
  // Logs the reason and returns false, so that each check can refuse in one statement.
  auto refuse = [tag](const std::string& what) {
    log(whisper_detail::kError, "%s: unsupported network shape in model file: %s\n", tag, what.c_str());
    return false;
  };
  auto field = [](const char* name, int32_t value) { return std::string(name) + " = " + std::to_string(value); };
  // Comes first because the layer checks below index four entries. The reader accepts up to 16
  // layers, so other counts do arrive here.
  if (v->n_encoder_layers != 4) return refuse(field("n_encoder_layers", v->n_encoder_layers) + " (the network has 4)");
  if (v->n_window <= 0 || v->n_window > (1 << 20)) return refuse(field("n_window", v->n_window));
  // The padded window must hold at least one 256-sample spectrum frame, so n_window must be 128 or
  // more. That also leaves more samples than the 64 that the reflection needs.
  if (v->n_window + 2 * kReflectPad < 256) {
    return refuse(field("n_window", v->n_window) + " is shorter than the 256-sample spectrum window");
  }
  if (v->lstm_input_size <= 0 || v->lstm_input_size > (1 << 20)) {
    return refuse(field("lstm_input_size", v->lstm_input_size));
  }
  if (v->lstm_hidden_size <= 0 || v->lstm_hidden_size > 4096) {
    return refuse(field("lstm_hidden_size", v->lstm_hidden_size));
  }
  // The final weight has final_conv_in entries and is multiplied with the H outputs of the LSTM.
  if (v->final_conv_in != v->lstm_hidden_size) {
    return refuse(field("final_conv_in", v->final_conv_in) + " differs from lstm_hidden_size");
  }
  if (v->final_conv_out != 1) return refuse(field("final_conv_out", v->final_conv_out));
  for (int i = 0; i < 4; ++i) {
    const auto at = static_cast<size_t>(i);
    const std::string layer = "[" + std::to_string(i) + "]";
    // The graph pads by a fixed 1 on each side, which suits kernel size 3.
    if (v->kernel_sizes[at] != 3) return refuse("kernel_size" + layer + " = " + std::to_string(v->kernel_sizes[at]));
    if (v->in_channels[at] <= 0 || v->in_channels[at] > 4096) {
      return refuse("encoder_in_channels" + layer + " = " + std::to_string(v->in_channels[at]));
    }
    if (v->out_channels[at] <= 0 || v->out_channels[at] > 4096) {
      return refuse("encoder_out_channels" + layer + " = " + std::to_string(v->out_channels[at]));
    }
    if (i > 0 && v->in_channels[at] != v->out_channels[at - 1]) {
      return refuse("encoder_in_channels" + layer + " = " + std::to_string(v->in_channels[at]) +
                    " differs from the previous layer's encoder_out_channels");
    }
  }
  // Half of the 258 spectrum channels, which is what remains once real and imaginary parts are
  // combined.
  if (v->in_channels[0] != 129) {
    return refuse("encoder_in_channels[0] = " + std::to_string(v->in_channels[0]) + " (the spectrum has 129 bins)");
  }
  // The input weight matrix is created with H columns, so the encoder must deliver exactly H
  // values.
  if (v->out_channels[3] != v->lstm_hidden_size) {
    return refuse("encoder_out_channels[3] = " + std::to_string(v->out_channels[3]) + " differs from lstm_hidden_size");
  }
  return true;
}

}  // namespace

extern "C" {

whisper_vad_context_params whisper_vad_default_context_params(void) {
  whisper_vad_context_params p{};
  p.n_threads = 4;
  p.use_gpu = false;
  p.gpu_device = 0;
  return p;
}

// Durations are in milliseconds except max_speech_s and overlap_s, which are in seconds. The
// largest float for max_speech_s means that speech is not cut for its length.
whisper_vad_params whisper_vad_default_params(void) {
  whisper_vad_params p{};
  p.threshold = 0.5f;
  p.min_speech_ms = 250;
  p.min_silence_ms = 100;
  p.max_speech_s = std::numeric_limits<float>::max();
  p.speech_padding_ms = 30;
  p.overlap_s = 0.1f;
  return p;
}

void whisper_vad_free(whisper_vad_context* v) {
  // The members go in reverse order: the state, the weights, the backend.
  delete v;
}

// Reads the header, checks it, creates the weights, loads their data and prepares the runtime, in
// that order, since each step relies on the one before. Failures return null after freeing the
// partly built context. The reader stays open; closing it is up to the caller.
whisper_vad_context* whisper_vad_init_with_params(whisper_model_reader* r, whisper_vad_context_params params) {
  const char* tag = "whisper_vad_init_with_params";
  auto* v = new whisper_vad_context;
  v->params = params;
  try {
    uint32_t magic = 0;
    if (!whisper_detail::read_value(r, magic) || magic != kMagic) {
      log(whisper_detail::kError, "%s: invalid model data (bad magic)\n", tag);
      whisper_vad_free(v);
      return nullptr;
    }
    int32_t type_len = 0;
    // The length is checked before the string is sized from it.
    if (!whisper_detail::read_value(r, type_len) || !whisper_detail::length_ok(r, type_len, kMaxTypeBytes)) {
      log(whisper_detail::kError, "%s: invalid model type length %d\n", tag, type_len);
      whisper_vad_free(v);
      return nullptr;
    }
    v->type.assign(static_cast<size_t>(type_len), '\0');
    int32_t version[3] = {0, 0, 0};
    bool ok = whisper_detail::read_exact(r, v->type.data(), v->type.size()) &&
              whisper_detail::read_value(r, version[0]) && whisper_detail::read_value(r, version[1]) &&
              whisper_detail::read_value(r, version[2]) && whisper_detail::read_value(r, v->n_window) &&
              whisper_detail::read_value(r, v->n_context) && whisper_detail::read_value(r, v->n_encoder_layers);
    // Bounds the loop below before the count is used; whether the network has the right number of
    // layers is decided later by shapes_supported.
    if (ok && (v->n_encoder_layers < 0 || v->n_encoder_layers > 16)) {
      log(whisper_detail::kError, "%s: invalid n_encoder_layers = %d\n", tag, v->n_encoder_layers);
      whisper_vad_free(v);
      return nullptr;
    }
    // A failed read clears ok and ends the loop, and the shared truncation check after the
    // remaining fields reports it.
    for (int i = 0; ok && i < v->n_encoder_layers; ++i) {
      int32_t a = 0, b = 0, k = 0;
      ok = whisper_detail::read_value(r, a) && whisper_detail::read_value(r, b) && whisper_detail::read_value(r, k);
      v->in_channels.push_back(a);
      v->out_channels.push_back(b);
      v->kernel_sizes.push_back(k);
    }
    ok = ok && whisper_detail::read_value(r, v->lstm_input_size) &&
         whisper_detail::read_value(r, v->lstm_hidden_size) && whisper_detail::read_value(r, v->final_conv_in) &&
         whisper_detail::read_value(r, v->final_conv_out);
    if (!ok) {
      log(whisper_detail::kError, "%s: truncated header\n", tag);
      whisper_vad_free(v);
      return nullptr;
    }
    log(whisper_detail::kInfo, "%s: model type: %s\n", tag, v->type.c_str());
    log(whisper_detail::kInfo, "%s: model version: %d.%d.%d\n", tag, version[0], version[1], version[2]);
    log(whisper_detail::kInfo, "%s: n_encoder_layers = %d\n", tag, v->n_encoder_layers);
    for (int i = 0; i < v->n_encoder_layers; ++i) {
      log(whisper_detail::kInfo, "%s: encoder_in_channels[%d] = %d\n", tag, i, v->in_channels[static_cast<size_t>(i)]);
    }
    for (int i = 0; i < v->n_encoder_layers; ++i) {
      log(whisper_detail::kInfo, "%s: encoder_out_channels[%d] = %d\n", tag, i,
          v->out_channels[static_cast<size_t>(i)]);
    }
    log(whisper_detail::kInfo, "%s: lstm_input_size = %d\n", tag, v->lstm_input_size);
    log(whisper_detail::kInfo, "%s: lstm_hidden_size = %d\n", tag, v->lstm_hidden_size);
    log(whisper_detail::kInfo, "%s: final_conv_in = %d\n", tag, v->final_conv_in);
    log(whisper_detail::kInfo, "%s: final_conv_out = %d\n", tag, v->final_conv_out);
    if (!shapes_supported(v, tag)) {
      whisper_vad_free(v);
      return nullptr;
    }
    // The short-circuit keeps the order: tensors must exist before records are read into them, and
    // the runtime is set up only for a model that loaded.
    if (!create_weights(v) || !whisper_detail::read_tensor_records(r, v->tensors, tag, v->n_loaded) ||
        !init_vad_runtime(v)) {
      whisper_vad_free(v);
      return nullptr;
    }
    return v;
  } catch (const std::exception& e) {
    // Falls through to the common release below, so an exception ends like the other failures,
    // with null.
    log(whisper_detail::kError, "%s: %s\n", tag, e.what());
  }
  whisper_vad_free(v);
  return nullptr;
}

whisper_vad_context* whisper_vad_init_from_file_with_params(const char* path, whisper_vad_context_params params) {
  return whisper_detail::load_from_path<whisper_vad_context>(
      path, "whisper_vad_init_from_file_with_params", "VAD model", "failed to open VAD model",
      [&](whisper_model_reader& r) {
        whisper_vad_context* v = whisper_vad_init_with_params(&r, params);
        // Closed whether or not the load succeeded, since the initialiser leaves the reader open.
        r.close(r.context);
        if (v != nullptr) v->path = path;
        return v;
      });
}

// Fills v->probs with one value per window and replaces those of the previous call. Zero samples
// succeed with an empty result. A false return can leave probs partly filled, so they count only
// after true.
bool whisper_vad_detect_speech(whisper_vad_context* v, const float* samples, int n_samples) {
  const char* tag = "whisper_vad_detect_speech";
  if (v == nullptr || (samples == nullptr && n_samples > 0) || n_samples < 0) return false;
  if (v->n_loaded == 0) {
    log(whisper_detail::kError, "%s: the VAD model has no weights\n", tag);
    return false;
  }
  try {
    const int64_t t0 = ggml_time_us();
    log(whisper_detail::kInfo, "%s: detecting speech in %d samples\n", tag, n_samples);
    // Rounds up so that the tail gets a window. With n_window 512, 1000 samples give (1000 + 511)
    // / 512 = 2 windows, the second with 488 samples and 24 zeros.
    const int n_chunks = (n_samples + v->n_window - 1) / v->n_window;
    log(whisper_detail::kInfo, "%s: n_chunks: %d\n", tag, n_chunks);
    // Each recording starts from a zero LSTM state; without this, the end of the previous
    // recording would influence the first windows. Within the loop the state carries on from
    // window to window.
    std::vector<float> zeros(static_cast<size_t>(v->lstm_hidden_size), 0.0f);
    ggml_backend_tensor_set(v->h_state, zeros.data(), 0, ggml_nbytes(v->h_state));
    ggml_backend_tensor_set(v->c_state, zeros.data(), 0, ggml_nbytes(v->c_state));
    v->probs.assign(static_cast<size_t>(n_chunks), 0.0f);
    log(whisper_detail::kInfo, "%s: props size: %u\n", tag, static_cast<unsigned>(v->probs.size()));
    v->window.assign(static_cast<size_t>(v->n_window), 0.0f);

    ggml_init_params p = {kGraphTensors * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    const ggml_context_ptr gctx(ggml_init(p));
    if (gctx == nullptr) return false;
    ggml_cgraph* gf = build_vad_graph(v, gctx.get());
    if (v->alloc == nullptr || !ggml_gallocr_alloc_graph(v->alloc.get(), gf)) {
      log(whisper_detail::kError, "%s: failed to allocate the compute buffer\n", tag);
      return false;
    }
    // Looked up once, after allocation: the same graph runs for each window and only the content
    // of frame changes.
    ggml_tensor* frame = ggml_graph_get_tensor(gf, "frame");
    ggml_tensor* prob = ggml_graph_get_tensor(gf, "prob");
    bool computed = true;
    for (int i = 0; i < n_chunks; ++i) {
      const int start = i * v->n_window;
      const int len = std::min(v->n_window, n_samples - start);
      if (len < v->n_window) log(whisper_detail::kInfo, "%s: chunk_len: %d < n_window: %d\n", tag, len, v->n_window);
      std::copy(samples + start, samples + start + len, v->window.begin());
      // Clears what the previous window left behind the copied samples; it matters for a short
      // last window.
      std::fill(v->window.begin() + len, v->window.end(), 0.0f);
      ggml_backend_tensor_set(frame, v->window.data(), 0, ggml_nbytes(frame));
      if (compute_window(v, gf, i) != GGML_STATUS_SUCCESS) {
        // The loop stops and the detection fails: the windows not computed
        // keep probability 0, and a caller that went on with them would
        // transcribe only the audio before the failure without saying so.
        log(whisper_detail::kError, "%s: failed to compute VAD graph\n", tag);
        computed = false;
        break;
      }
      ggml_backend_tensor_get(prob, &v->probs[static_cast<size_t>(i)], 0, sizeof(float));
    }
    v->t_vad_us = ggml_time_us() - t0;
    log(whisper_detail::kInfo, "%s: vad time = %.2f ms processing %d samples\n", tag, v->t_vad_us / 1000.0, n_samples);
    return computed;
  } catch (const std::exception& e) {
    log(whisper_detail::kError, "%s: %s\n", tag, e.what());
    return false;
  }
}

}  // extern "C"

namespace whisper_detail {
void set_vad_compute_failure_for_tests(int index) { g_fail_from_window.store(index, std::memory_order_relaxed); }
}  // namespace whisper_detail

extern "C" {

// Count of windows in the latest detection; 0 for a null context.
int whisper_vad_n_probs(whisper_vad_context* v) { return v != nullptr ? static_cast<int>(v->probs.size()) : 0; }
// Points into the context's own vector. The next detection rewrites it and may move it, so callers
// must not keep the pointer across one.
const float* whisper_vad_probs(whisper_vad_context* v) { return v != nullptr ? v->probs.data() : nullptr; }

// Turns the probabilities into segments in four passes: a scan with two thresholds, merging of
// near neighbours, removal of short ones, and padding. Positions are samples until the end, then
// hundredths of a second. It reads the result of the latest detection, which must have come first.
// No speech gives an empty object; null means failure.
whisper_vad_segments* whisper_vad_segments_from_probs(whisper_vad_context* v, whisper_vad_params params) {
  const char* tag = "whisper_vad_segments_from_probs";
  if (v == nullptr) return nullptr;
  try {
    const int n_probs = static_cast<int>(v->probs.size());
    log(whisper_detail::kInfo, "%s: detecting speech timestamps using %d probabilities\n", tag, n_probs);
    const int64_t W = v->n_window;
    // 16 samples per millisecond: the default 250 ms becomes 4000 samples.
    const int64_t min_speech = static_cast<int64_t>(params.min_speech_ms) * 16;
    const int64_t min_silence = static_cast<int64_t>(params.min_silence_ms) * 16;
    const int64_t pad = static_cast<int64_t>(params.speech_padding_ms) * 16;
    // Speech starts at the threshold but ends only below this lower one, so a probability wavering
    // between them changes nothing. A threshold of 0.5 gives 0.35, and the floor of 0.01 keeps the
    // value positive for small thresholds.
    const float neg_threshold = std::max(params.threshold - 0.15f, 0.01f);
    int64_t max_speech = 0x3FFFFFFF;
    if (!(params.max_speech_s > 100000.0f)) {
      // Whole seconds, less one window and the padding on both sides. For 30 s, a window of 512
      // and 30 ms of padding this is 480000 - 512 - 960 = 478528. A negative result, as from 0 s,
      // selects the large default instead.
      const double m = std::trunc(static_cast<double>(params.max_speech_s)) * 16000.0 - static_cast<double>(W) -
                       2.0 * static_cast<double>(pad);
      max_speech = (m < 0 || m > INT32_MAX) ? 0x3FFFFFFF : static_cast<int64_t>(m);
    }
    // Counts whole windows, so it can lie beyond the real end of the audio; whisper_vad clips to
    // the true length.
    const int64_t total = W * n_probs;
    struct Seg {
      int64_t start, end;
    };
    std::vector<Seg> segs;
    bool triggered = false, open = false;
    // start is where the current speech began, temp_end where the probability first dropped,
    // prev_end the latest pause long enough to cut at, and next_start where speech resumed after
    // it. Zero means "none" for the last three: a drop needs an earlier speech window, so it
    // cannot lie at sample 0.
    int64_t start = 0, temp_end = 0, prev_end = 0, next_start = 0;
    auto reset = [&] {
      triggered = open = false;
      temp_end = prev_end = next_start = 0;
    };
    for (int k = 0; k < n_probs; ++k) {
      const float p = v->probs[static_cast<size_t>(k)];
      const int64_t s = W * k;
      // Must run before temp_end is cleared below, as it needs to know that a pause was in
      // progress.
      if (temp_end != 0 && p >= params.threshold && next_start < prev_end) next_start = s;
      if (p >= params.threshold) {
        temp_end = 0;
        if (!triggered) {
          triggered = open = true;
          start = s;
          continue;
        }
      }
      // Speech that has run too long is cut at the last usable pause. It continues from next_start
      // if speech resumed after that pause, and otherwise waits for a new start. With no such
      // pause the cut falls at the current window.
      if (triggered && s - start > max_speech) {
        if (prev_end != 0) {
          segs.push_back({start, prev_end});
          temp_end = 0;
          if (next_start >= prev_end) {
            start = next_start;
          } else {
            triggered = open = false;
          }
          prev_end = next_start = 0;
        } else {
          segs.push_back({start, s});
          reset();
          continue;
        }
      }
      if (p < neg_threshold && triggered) {
        // Remembers the first quiet window, so that the segment ends where the silence began and
        // not where it was confirmed.
        if (temp_end == 0) temp_end = s;
        // A pause of more than 98 ms becomes a candidate for the length cut above.
        if (s - temp_end > 1568) prev_end = temp_end;
        // Too little silence so far to end the segment. With windows of 512, a drop at 5120 and
        // 1600 samples required, 6656 is too early (1536); at 7168 (2048) the segment closes,
        // ending at 5120.
        if (s - temp_end < min_silence) continue;
        if (temp_end - start > min_speech) segs.push_back({start, temp_end});
        reset();
      }
    }
    // Speech still running after the last probability ends with the last window.
    if (open && total - start > min_speech) segs.push_back({start, total});
    if (segs.size() >= 2) {
      std::vector<Seg> merged;
      const size_t before = segs.size();
      for (const Seg& sg : segs) {
        // Joins segments less than 200 ms apart: 0-8192 and 10240-20480 have a gap of 2048 and
        // become 0-20480.
        if (!merged.empty() && sg.start - merged.back().end < 3200) {
          merged.back().end = std::max(merged.back().end, sg.end);
        } else {
          merged.push_back(sg);
        }
      }
      segs = merged;
      log(whisper_detail::kInfo, "%s: Merged %d adjacent segments, now have %d segments\n", tag,
          static_cast<int>(before - segs.size()), static_cast<int>(segs.size()));
    }
    for (size_t i = 0; i < segs.size();) {
      // The length cut above stores its pieces without a length test, so they are tested here,
      // after merging has had a chance to lengthen them.
      if (segs[i].end - segs[i].start < min_speech) {
        log(whisper_detail::kInfo, "%s: Removing segment %d (too short: %d samples)\n", tag, static_cast<int>(i),
            static_cast<int>(segs[i].end - segs[i].start));
        // The next segment moves into slot i, so the index stays.
        segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    log(whisper_detail::kInfo, "%s: Final speech segments after filtering: %d\n", tag, static_cast<int>(segs.size()));
    if (!segs.empty()) {
      segs[0].start = std::max<int64_t>(segs[0].start - pad, 0);
      for (size_t i = 0; i + 1 < segs.size(); ++i) {
        // Measured before either side is moved. If the gap cannot hold both paddings, each side
        // takes half and the segments do not overlap: with padding 2400 and a gap of 3300, both
        // move by 1650.
        const int64_t gap = segs[i + 1].start - segs[i].end;
        if (gap < 2 * pad) {
          segs[i].end += gap / 2;
          segs[i + 1].start = std::max<int64_t>(segs[i + 1].start - gap / 2, 0);
        } else {
          segs[i].end = std::min(segs[i].end + pad, total);
          segs[i + 1].start = std::max<int64_t>(segs[i + 1].start - pad, 0);
        }
      }
      // The loop pads the ends between neighbours; the outermost start and end are handled around
      // it, which also covers a single segment.
      segs.back().end = std::min(segs.back().end + pad, total);
    }
    auto* out = new whisper_vad_segments;
    for (size_t i = 0; i < segs.size(); ++i) {
      // Rounds to the nearest hundredth: 7168 samples are 44.8 and become 45. Converted back that
      // is sample 7200, so positions can shift by up to 80 samples.
      const auto cs = [](int64_t x) { return static_cast<int64_t>(std::trunc(x / 16000.0 * 100.0 + 0.5)); };
      out->data.push_back({cs(segs[i].start), cs(segs[i].end)});
      log(whisper_detail::kInfo, "%s: VAD segment %d: start = %.2f, end = %.2f (duration: %.2f)\n", tag,
          static_cast<int>(i), segs[i].start / 16000.0, segs[i].end / 16000.0, (segs[i].end - segs[i].start) / 16000.0);
    }
    return out;
  } catch (const std::exception& e) {
    log(whisper_detail::kError, "%s: failed to allocate memory for final segments\n", tag);
    return nullptr;
  }
}

int whisper_vad_segments_n_segments(const whisper_vad_segments* s) {
  return s != nullptr ? static_cast<int>(s->data.size()) : 0;
}

// The pointer belongs to s and is valid until s is freed; an index out of range gives null.
const whisper_vad_segment* whisper_vad_segments_at(const whisper_vad_segments* s, int i) {
  if (s == nullptr || i < 0 || static_cast<size_t>(i) >= s->data.size()) return nullptr;
  return &s->data[static_cast<size_t>(i)];
}

void whisper_vad_free_segments(whisper_vad_segments* s) { delete s; }

// Copies the speech parts of samples into one new buffer and records in the state how its times
// map to the original. If no speech is found it returns true with has_vad_time_map false and
// leaves *filtered and *n_filtered untouched, so callers must check before using them. Otherwise
// *filtered comes from malloc and passes to the caller.
bool whisper_vad(whisper_context* ctx, whisper_state* state, const char* vad_model_path, whisper_vad_params params,
                 const float* samples, int n_samples, float** filtered, int* n_filtered) {
  const char* tag = "whisper_vad";
  if (ctx == nullptr || state == nullptr || filtered == nullptr || n_filtered == nullptr) return false;
  try {
    log(whisper_detail::kInfo, "%s: VAD is enabled, processing speech segments only\n", tag);
    // Cleared first, so that neither an early failure nor a recording without speech leaves the
    // previous map in place.
    state->vad_time_map.clear();
    state->has_vad_time_map = false;
    // The detector is loaded on first use and kept in the state; vad_model_path is read only while
    // there is none.
    if (state->vad_context == nullptr) {
      state->vad_context = whisper_vad_init_from_file_with_params(vad_model_path, whisper_vad_default_context_params());
      if (state->vad_context == nullptr) {
        log(whisper_detail::kError, "%s: failed to initialize VAD context\n", tag);
        return false;
      }
    }
    log(whisper_detail::kInfo, "%s: detecting speech timestamps in %d samples\n", "whisper_vad_segments_from_samples",
        n_samples);
    if (!whisper_vad_detect_speech(state->vad_context, samples, n_samples)) {
      log(whisper_detail::kError, "%s: failed to detect speech\n", "whisper_vad_segments_from_samples");
      return false;
    }
    std::unique_ptr<whisper_vad_segments, decltype(&whisper_vad_free_segments)> segs(
        whisper_vad_segments_from_probs(state->vad_context, params), whisper_vad_free_segments);
    if (segs == nullptr) return false;
    const int n = whisper_vad_segments_n_segments(segs.get());
    if (n == 0) return true;
    state->has_vad_time_map = true;
    log(whisper_detail::kInfo, "%s: detected %d speech segments\n", tag, n);
    double total_s = 0.0;
    for (int i = 0; i < n; ++i) {
      const auto& s = segs->data[static_cast<size_t>(i)];
      // Segments followed by another are extended by the overlap; the last one is not.
      const double extra = i + 1 < n ? params.overlap_s : 0.0;
      const double dur = (s.end - s.start) / 100.0 + extra;
      log(whisper_detail::kInfo, "%s: Including segment %d: %.2f - %.2f (duration: %.2f)\n", tag, i, s.start / 100.0,
          s.end / 100.0 + extra, dur);
      total_s += dur;
    }
    log(whisper_detail::kInfo, "%s: total duration of speech segments: %.2f seconds\n", tag, total_s);
    const int64_t overlap = static_cast<int64_t>(std::trunc(params.overlap_s * 16000.0f));
    const int64_t last = static_cast<int64_t>(n_samples) - 1;
    // 160 samples per hundredth of a second. The limit matters because a segment may end in the
    // zero tail of the last window, past the samples the caller passed.
    const auto to_samples = [last](int64_t cs) { return std::min<int64_t>(cs * 160, last); };
    const auto cs_of = [](int64_t x) { return static_cast<int64_t>(std::trunc(x / 16000.0 * 100.0 + 0.5)); };
    std::vector<float> out;
    std::vector<std::pair<int64_t, int64_t>> map;
    // Length of the output so far, and thus the position where the next piece starts.
    int64_t o = 0;
    for (int i = 0; i < n; ++i) {
      const auto& s = segs->data[static_cast<size_t>(i)];
      const int64_t a = to_samples(s.start), e = to_samples(s.end);
      const int64_t len = i + 1 < n ? std::min(e + overlap, last) - a : e - a;
      // Clipping can leave nothing of a segment at the very end; it then adds neither audio nor
      // map points.
      if (len <= 0) continue;
      // Pairs are (time in the output, time in the original). Segments 100-200 and 300-400 with an
      // overlap of 0.1 s give (0,100), (100,200), then (110,200) after the overlap and (120,300)
      // after the inserted silence, and finally (220,400).
      map.emplace_back(cs_of(o), s.start);
      map.emplace_back(cs_of(o + e - a), s.end);
      log(whisper_detail::kInfo,
          "%s: vad_segment_info: orig_start: %.2f, orig_end: %.2f, vad_start: %.2f, vad_end: %.2f\n", tag,
          s.start / 100.0, s.end / 100.0, cs_of(o) / 100.0, cs_of(o + e - a) / 100.0);
      out.insert(out.end(), samples + a, samples + a + len);
      o += len;
      if (i + 1 < n) {
        // The overlap audio begins and ends at s.end in original time, and the silence that
        // follows bridges to the start of the next segment.
        map.emplace_back(cs_of(o), s.end);
        map.emplace_back(cs_of(o + 1600), segs->data[static_cast<size_t>(i + 1)].start);
        // 0.1 s of silence keeps neighbouring pieces apart in the output.
        out.insert(out.end(), 1600, 0.0f);
        o += 1600;
      }
    }
    // Stable, so that points with equal output time keep their insertion order and the loop below
    // keeps the earliest. In the example the second segment adds (120,300) again, and that copy is
    // dropped. The output times in the final map are strictly increasing.
    std::stable_sort(map.begin(), map.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (size_t i = 0; i < map.size(); ++i) {
      if (i > 0 && map[i].first == map[i - 1].first) continue;
      state->vad_time_map.push_back(map[i].first);
      state->vad_time_map.push_back(map[i].second);
    }
    log(whisper_detail::kInfo, "%s: Created time mapping table with %d points\n", tag,
        static_cast<int>(state->vad_time_map.size() / 2));
    log(whisper_detail::kInfo, "%s: Reduced audio from %d to %d samples (%.1f%% reduction)\n", tag, n_samples,
        static_cast<int>(o), n_samples > 0 ? (1.0 - static_cast<double>(o) / n_samples) * 100.0 : 0.0);
    // At least one element is requested, because malloc may return null for size 0 and that would
    // look like a failure.
    auto* buf = static_cast<float*>(std::malloc(std::max<size_t>(out.size(), 1) * sizeof(float)));
    if (buf == nullptr) {
      log(whisper_detail::kError, "%s: failed to allocate memory for filtered samples\n", tag);
      return false;
    }
    std::copy(out.begin(), out.end(), buf);
    *filtered = buf;
    *n_filtered = static_cast<int>(out.size());
    return true;
  } catch (const std::exception& e) {
    log(whisper_detail::kError, "%s: %s\n", tag, e.what());
    return false;
  }
}

// Returns the number of pairs, not of values, and sets *pairs to a flat array of output time,
// original time, and so on. The array belongs to the state and is valid until the next whisper_vad
// call on it.
int whisper_state_vad_time_map(whisper_state* state, const int64_t** pairs) {
  if (state == nullptr) return 0;
  if (pairs != nullptr) *pairs = state->vad_time_map.data();
  return static_cast<int>(state->vad_time_map.size() / 2);
}

}  // extern "C"

}  // namespace orvikasr
