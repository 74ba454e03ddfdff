// Ark ASR: loading, the rotary encoder and adapter, the prompt, greedy
// decoding on the shared decoder step with the suppression rules, and the
// 30 s windows.
#include "families/ark_asr/ark_asr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/mel.h"
#include "core/blocks/audio_llm.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/blocks/llm_decoder.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

// The context's members and the family's helpers and C entry points live
// in a namespace of their own, so that the file compiles in a unity batch
// with its neighbours.
namespace orvikasr::ark_asr_detail {

// Turns mono PCM into text with an audio encoder whose output is placed inside the prompt of a
// language model. Loading fills one context in order: keys and vocabulary, backends, weights, then
// tensor binding and checks. A transcription then computes mel features, encodes them into
// embeddings, puts those at the placeholder ids of a prompt, decodes greedily and cleans the text.
// Long input is cut into windows, and the tail of each window's text is carried into the next
// prompt. Encoder and decoder share the context's scheduler, scratch memory and cache, so calls on
// one context must not overlap.
constexpr const char* kTag = "ark_asr";
// Sizes both the encoder graph in ark_asr_encode and the scheduler made in init. The two have to
// agree, because the scheduler must have room for the graph it runs.
constexpr size_t kNodes = 16384;

}  // namespace orvikasr::ark_asr_detail

// Holds everything one opened model needs: the settings read from the file, the tensors bound from
// it, the special ids and the caller's instruction. It is built only through init, which hands it
// out after all checks have passed.
struct ark_asr_context {
  ark_asr_context_params params{};
  int32_t n_threads = 4;
  uint32_t hidden = 2048, n_layers = 36, n_heads = 16, n_kv_heads = 2, head_dim = 128, inter = 11008,
           vocab_size = 151936, max_pos = 32768;
  float rope_theta = 1000000.0f, rms_eps = 1e-6f;
  uint32_t e_d = 1280, e_layers = 32, e_heads = 20, e_head_dim = 64, e_ffn = 5120, n_mels = 128, e_max_src = 1500,
           rot_dim = 32;
  float e_rope_theta = 10000.0f, ln_eps = 1e-5f;
  // The member merge divides the frame count in ark_asr_encode, and sample_rate sets the window
  // step, so neither may be zero; key_table gives both a lower bound above it.
  uint32_t merge = 4, audio_id = 151663, eos_id = 151645, n_fft = 400, hop = 160, sample_rate = 16000;

  // This and the other tensor pointers are plain references set by bind_tensors to weights that
  // core loaded. The context does not free them itself.
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  std::vector<orvikasr::core_audio_encoder::Layer> enc;
  ggml_tensor *ad_ln_w = nullptr, *ad_ln_b = nullptr, *ad_fc1_w = nullptr, *ad_fc1_b = nullptr, *ad_fc2_w = nullptr,
              *ad_fc2_b = nullptr;
  ggml_tensor *mel_filters = nullptr, *mel_window = nullptr;

  // The backends, weights, scheduler, cache, vocabulary and the decoder,
  // whose output head is tied to the embedding.
  orvikasr::core_audio_llm::Core core;
  // Values used when the vocabulary lacks the marker; load_tokenizer replaces each one whose text
  // it finds.
  int32_t user_id = 151665, boa_id = 151666, eoa_id = 151667, assistant_id = 151668;
  // Ids masked at each decoding step, collected by load_tokenizer. The end id is left out, or an
  // answer could stop only by using up its budget.
  std::vector<int32_t> suppress;
  // Set by ark_asr_set_ask. When empty, transcribe_window falls back to its built-in sentence.
  std::string instruction;
};

namespace orvikasr::ark_asr_detail {

namespace {

using Ctx = ark_asr_context;

// The hyper-parameters, with the ranges the graphs and arrays they size
// support.
const std::vector<core_keys::Key<Ctx>>& key_table() {
  using core_keys::floats;
  using core_keys::ints;
  // One table serves both reading (init) and range checking (check_ranges), so a new setting needs
  // one row here. The lower bounds matter later: a merge factor of at least 1 is a divisor in
  // ark_asr_encode, and a sample rate of at least 1000 keeps the window loop moving forward.
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"arkasr.llm.hidden_size", &Ctx::hidden},
      {"arkasr.llm.num_layers", &Ctx::n_layers, ints<Ctx>(1, 1024)},
      {"arkasr.llm.num_heads", &Ctx::n_heads},
      {"arkasr.llm.num_kv_heads", &Ctx::n_kv_heads},
      {"arkasr.llm.head_dim", &Ctx::head_dim},
      {"arkasr.llm.intermediate_size", &Ctx::inter},
      {"arkasr.llm.vocab_size", &Ctx::vocab_size},
      {"arkasr.llm.max_position_embeddings", &Ctx::max_pos},
      {"arkasr.llm.rope_theta", &Ctx::rope_theta, floats<Ctx>(0.0f, false, 1e12f)},
      {"arkasr.llm.rms_norm_eps", &Ctx::rms_eps, floats<Ctx>(0.0f, true, 1.0f)},
      {"arkasr.whisper.d_model", &Ctx::e_d},
      {"arkasr.whisper.num_layers", &Ctx::e_layers, ints<Ctx>(1, 1024)},
      {"arkasr.whisper.num_heads", &Ctx::e_heads, ints<Ctx>(1, 1024)},
      {"arkasr.whisper.head_dim", &Ctx::e_head_dim, ints<Ctx>(2, 1024)},
      {"arkasr.whisper.ffn_dim", &Ctx::e_ffn},
      {"arkasr.whisper.num_mel_bins", &Ctx::n_mels, ints<Ctx>(1, 1024)},
      {"arkasr.whisper.max_source_positions", &Ctx::e_max_src},
      {"arkasr.whisper.rot_dim", &Ctx::rot_dim, core_keys::up_to<Ctx>(0, &Ctx::e_head_dim)},
      {"arkasr.whisper.rope_theta", &Ctx::e_rope_theta, floats<Ctx>(0.0f, false, 1e12f)},
      {"arkasr.whisper.ln_eps", &Ctx::ln_eps, floats<Ctx>(0.0f, true, 1.0f)},
      {"arkasr.adapter.merge_factor", &Ctx::merge, ints<Ctx>(1, 64)},
      {"arkasr.audio_token_id", &Ctx::audio_id},
      {"arkasr.eos_token_id", &Ctx::eos_id},
      {"arkasr.n_fft", &Ctx::n_fft, ints<Ctx>(2, 1u << 16)},
      {"arkasr.hop_length", &Ctx::hop, ints<Ctx>(1, 1u << 16)},
      {"arkasr.sample_rate", &Ctx::sample_rate, ints<Ctx>(1000, 192000)},
  };
  return keys;
}

// Goes through the table and both parity tests before answering, so a bad file gets all its
// messages at once. A rot_dim of 0 passes as even and means an encoder without rotary positions.
bool check_ranges(const ark_asr_context& c) {
  bool ok = core_keys::check(key_table(), c, kTag);
  if (c.rot_dim % 2 != 0) {
    std::fprintf(stderr, "ark_asr: arkasr.whisper.rot_dim = %u is odd; rotary positions pair its values\n", c.rot_dim);
    ok = false;
  }
  if (c.head_dim % 2 != 0) {
    std::fprintf(stderr, "ark_asr: arkasr.llm.head_dim = %u is odd; rotary positions pair its values\n", c.head_dim);
    ok = false;
  }
  return ok;
}

// Needs eos_id from the file's keys beforehand, since the loop below leaves that id out of the
// suppressed ones.
void load_tokenizer(ark_asr_context& c, const gguf_context* g) {
  core_audio_llm::Core& k = c.core;
  core_audio_llm::read_bpe(g, k.vocab, k.map, k.merges, true);
  auto find = [&](const char* text, int32_t& id) {
    auto it = k.map.find(text);
    if (it != k.map.end()) id = it->second;
  };
  // A marker missing from the vocabulary is no error here; the default id stays and check_tensors
  // tests it later.
  find("<|user|>", c.user_id);
  find("<|begin_of_audio|>", c.boa_id);
  find("<|end_of_audio|>", c.eoa_id);
  find("<|assistant|>", c.assistant_id);
  if (orvikasr_env::value("ORVIKASR_ARKASR_NO_SPECIAL_SUPPRESS") == nullptr) {
    for (size_t i = 0; i < k.vocab.size(); ++i) {
      const std::string& t = k.vocab[i];
      // The length test keeps the opening and closing marks from overlapping: "<|>" has three
      // characters and would match both ends, while "<||>" with four is the shortest text
      // accepted.
      if (t.size() > 3 && t.compare(0, 2, "<|") == 0 && t.compare(t.size() - 2, 2, "|>") == 0 && i != c.eos_id) {
        c.suppress.push_back(static_cast<int32_t>(i));
      }
    }
  }
}

// The layers' tensor names, in the slot order of the shared encoder and
// decoder layers: the encoder's key projection has no bias, its
// feed-forward biases may be absent; the decoder's projection biases may be
// too.
const char* const kEncSuffixes[core_audio_encoder::kLayerSlots] = {
    "attn_ln.weight", "attn_ln.bias", "attn.q.weight", "attn.q.bias", "attn.k.weight", nullptr,
    "attn.v.weight",  "attn.v.bias",  "attn.o.weight", "attn.o.bias", "ffn_ln.weight", "ffn_ln.bias",
    "fc1.weight",     "fc1.bias",     "fc2.weight",    "fc2.bias"};
// Runs parallel to kEncSuffixes by index: entries 13 and 15 are fc1.bias and fc2.bias, the two
// that may be absent. Moving a name in one table means moving its flag in the other.
constexpr bool kEncOptional[core_audio_encoder::kLayerSlots] = {false, false, false, false, false, false, false, false,
                                                                false, false, false, false, false, true,  false, true};
const char* const kDecoderSuffixes[11] = {"attn_norm.weight", "attn.q.weight", "attn.k.weight",  "attn.v.weight",
                                          "attn.o.weight",    nullptr,         nullptr,          "ffn_norm.weight",
                                          "ffn.gate.weight",  "ffn.up.weight", "ffn.down.weight"};
const char* const kDecoderBiases[3] = {"attn.q.bias", "attn.k.bias", "attn.v.bias"};

// Looks up all names before it reports, and leaves the verdict to b.missing. init stops on false,
// so check_tensors, which reads through these pointers, runs only with the required ones present.
bool bind_tensors(ark_asr_context& c) {
  core_frame::Binder b = c.core.binder();
  c.conv1_w = b.req("enc.conv1.weight");
  c.conv1_b = b.req("enc.conv1.bias");
  c.conv2_w = b.req("enc.conv2.weight");
  c.conv2_b = b.req("enc.conv2.bias");
  c.mel_filters = b.req("enc.mel_filters");
  c.mel_window = b.req("enc.mel_window");
  c.ad_ln_w = b.req("adapter.ln.weight");
  c.ad_ln_b = b.req("adapter.ln.bias");
  c.ad_fc1_w = b.req("adapter.fc1.weight");
  c.ad_fc1_b = b.req("adapter.fc1.bias");
  c.ad_fc2_w = b.req("adapter.fc2.weight");
  c.ad_fc2_b = b.req("adapter.fc2.bias");
  c.core.embd = b.req("dec.embed.weight");
  c.core.final_norm = b.req("dec.norm.weight");
  // The output head is the embedding matrix itself, so the row count of dec.embed.weight also
  // limits how many logits there are; check_tensors holds vocab_size to that.
  c.core.output = c.core.embd;
  core_audio_llm::bind_encoder(b, c.enc, c.e_layers, "enc.blk.", kEncSuffixes, kEncOptional);
  core_audio_llm::bind_decoder(b, c.core.layers, c.n_layers, "dec.blk.", kDecoderSuffixes);
  // Takes no layer count, so it works on the layers as bind_decoder has left them and must come
  // after it.
  core_audio_llm::bind_decoder_biases(b, c.core.layers, "dec.blk.", kDecoderBiases);
  if (b.missing) std::fprintf(stderr, "ark_asr: missing required tensors\n");
  return !b.missing;
}

bool check_tensors(const ark_asr_context& c) {
  using core_gguf::TensorUse;
  // Signed 64-bit copies, so that products such as merge * D below are not computed in 32 bits.
  const int64_t D = c.e_d, M = c.n_mels;
  if (!core_audio_llm::heads_make_width(kTag, "encoder num_heads", c.e_heads, c.e_head_dim, c.e_d)) return false;
  core_audio_llm::Checker ck{kTag};
  ck.conv1d_stem(c.conv1_w, c.conv1_b, c.conv2_w, c.conv2_b, M, D);
  for (const ggml_tensor* b : {c.ad_ln_w, c.ad_ln_b}) ck.vec(b, D);
  // The adapter's input is one stacked column: with the defaults 4 * 1280 = 5120 values in, and
  // 2048, the decoder's width, out. The embeddings could not take the place of token embeddings at
  // another width.
  ck.mlp(c.ad_fc1_w, c.ad_fc1_b, c.ad_fc2_w, c.ad_fc2_b, c.merge * D, c.hidden);
  // The bank is read with the bins of each frequency side by side: [n_mels, n_freq].
  ck.shape(c.mel_filters, {M, static_cast<int64_t>(c.n_fft / 2 + 1)});
  // The mel code reads both as plain floats, so type and exact size count. With n_fft 400 and 128
  // bins the bank has 201 * 128 = 25728 values and the window 400.
  if (c.mel_filters->type != GGML_TYPE_F32 || ggml_nelements(c.mel_filters) != (c.n_fft / 2 + 1) * M ||
      c.mel_window->type != GGML_TYPE_F32 || ggml_nelements(c.mel_window) != c.n_fft) {
    std::fprintf(stderr, "ark_asr: enc.mel_filters / enc.mel_window do not match n_fft %u and %u mel bins\n", c.n_fft,
                 c.n_mels);
    ck.ok = false;
  }
  ck.type(c.core.final_norm, TensorUse::kElementwise);
  ck.type(c.core.embd, TensorUse::kMatrix);
  ck.encoder(c.enc, D);
  // Mismatches noted by the checker gather up to here, so several can be reported in one run; the
  // model checks below start only from tensors that passed.
  if (!ck.ok) return false;
  const core_llm::Model m = c.core.model();
  if (!core_llm::check_model(m, kTag)) return false;
  // The vocabulary may be smaller than the embedding's rows but not larger: suppress writes to
  // logits up to vocab_size, and a row has only as many logits as the tied embedding has rows.
  if (c.vocab_size < 1 || c.vocab_size > c.core.embd->ne[1]) {
    std::fprintf(stderr, "ark_asr: arkasr.llm.vocab_size = %u but dec.embed.weight holds %lld rows\n", c.vocab_size,
                 static_cast<long long>(c.core.embd->ne[1]));
    return false;
  }
  // transcribe_window writes these ids straight into the prompt or uses one as the end mark,
  // without looking at them again, so they have to be valid before the context is handed out.
  return core_audio_llm::check_ids(m, kTag,
                                   {{"arkasr.audio_token_id", c.audio_id},
                                    {"arkasr.eos_token_id", c.eos_id},
                                    {"<|user|>", c.user_id},
                                    {"<|begin_of_audio|>", c.boa_id},
                                    {"<|end_of_audio|>", c.eoa_id},
                                    {"<|assistant|>", c.assistant_id}});
}

// Each early return destroys the half-built context through owner; only the last line gives it to
// the caller.
ark_asr_context* init(const char* path, const ark_asr_context_params& params) {
  auto owner = std::make_unique<ark_asr_context>();
  ark_asr_context& c = *owner;
  c.params = params;
  c.n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  c.core.audit = "ark-asr";
  // The file's keys and vocabulary come before the backends.
  core_audio_llm::Core::FileSteps steps;
  steps.read = [&](const gguf_context* g) { core_keys::read(g, key_table(), c); };
  steps.check = [&] { return check_ranges(c); };
  steps.tokens = [&](const gguf_context* g) { load_tokenizer(c, g); };
  steps.unreadable = [path] { std::fprintf(stderr, "ark_asr: failed to read GGUF '%s'\n", path); };
  if (!c.core.read_file(path, steps)) return nullptr;
  // Has to follow read_file, which fills the values used here, and come before check_tensors,
  // which asks core for its model.
  c.core.shape =
      core_llm::shape_of(c.hidden, c.n_heads, c.n_kv_heads, c.head_dim, c.max_pos, c.rope_theta, c.rms_eps);
  // The variable can only turn the GPU off; it does not turn it on against params.use_gpu.
  const bool use_gpu = orvikasr_env::value("ORVIKASR_ARKASR_CPU") == nullptr && params.use_gpu;
  if (!c.core.open(kTag, c.n_threads, use_gpu, nullptr)) return nullptr;
  if (!ggml_backend_is_cpu(c.core.main.get()) && params.verbosity >= 1) {
    std::fprintf(stderr, "ark_asr: GPU backend active (Metal-validated; ORVIKASR_ARKASR_CPU=1 to force CPU)\n");
  }
  if (!c.core.load_file_weights(path, steps)) return nullptr;
  if (!bind_tensors(c) || !check_tensors(c)) return nullptr;
  if (!c.core.make_sched_imatrix(kNodes)) return nullptr;
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "ark_asr: loaded %zu tensors  dec=%uL/%u  enc=%uL/%u  vocab=%zu merges=%zu\n",
                 c.core.wl.tensors.size(), c.n_layers, c.hidden, c.e_layers, c.e_d, c.core.vocab.size(),
                 c.core.merges.size());
  }
  return owner.release();
}

using core_graph_ops::copy_text;
using core_graph_ops::layer_norm;
using core_graph_ops::linear;
using core_graph_ops::meta_ctx;

using Floats = std::unique_ptr<float, decltype(&std::free)>;

// One id per 1280 samples, held between 192 and 4032, plus 64, so the result lies between 256 and
// 4096. At 16 kHz, 30 s is 480000 samples: 480000 / 1280 = 375, plus 64 gives 439. For 10 s the
// quotient 125 is raised to 192, giving 256. The clamp also makes the narrowing to int32_t exact.
int32_t budget(int64_t n_samples) {
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(n_samples / 1280, 192), 4032) + 64);
}

// Expects at least vocab_size logits and overwrites them in place with minus infinity, which
// greedy choice cannot pick while a finite score remains.
void suppress(const ark_asr_context& c, float* logits) {
  const int64_t nv = c.vocab_size;
  for (int32_t id : c.suppress) {
    if (id >= 0 && id < nv) logits[id] = -INFINITY;
  }
  // Read once per process, so later changes to the variable have no effect. With the default and a
  // vocabulary of 151936, ids 151670 to 151935 are masked. A negative value or one past the
  // vocabulary turns the block off; a start at or below eos_id would mask the end id as well.
  static const int64_t block = [] {
    const char* v = orvikasr_env::value("ORVIKASR_ARKASR_BLOCK_FROM_ID");
    return v != nullptr ? orvikasr_env::leading_int(v) : int64_t{151670};
  }();
  if (block >= 0 && block < nv) std::fill(logits + block, logits + nv, -INFINITY);
}

// Read once per process; the returned reference stays valid because the text is static. The flag
// tells a variable that is present but empty, which means no instruction at all, from an absent
// one.
const std::string& instruction_override(bool& present) {
  static const char* v = orvikasr_env::value("ORVIKASR_ARKASR_INSTRUCTION");
  static const std::string text = v != nullptr ? v : "";
  present = v != nullptr;
  return text;
}

// With ORVIKASR_ARKASR_TIMING present, each pass of the language model
// tells its preparation and computation times on standard error.
struct StepTiming {
  core_llm::StepTimes times;
  bool on = orvikasr_env::value("ORVIKASR_ARKASR_TIMING") != nullptr;

  // Gives the runner a pointer to this object's times, so the object must outlive the runner;
  // transcribe_window declares it first for that reason.
  void attach(core_llm::Runner& r) {
    if (on) r.times = &times;
  }
  void tell(int32_t n, int32_t n_past) const {
    if (!on) return;
    const double total = times.prep_ms + times.compute_ms;
    std::fprintf(stderr, "[ark-timing] T=%d n_past=%d build+alloc=%.2fms compute=%.2fms (%.1f%% build)\n", n, n_past,
                 times.prep_ms, times.compute_ms, total > 0.0 ? 100.0 * times.prep_ms / total : 0.0);
  }
};

bool debug_gen() { return orvikasr_env::value("ORVIKASR_ARKASR_DEBUG_GEN") != nullptr; }

// One pass: its text, or nullopt when a stage failed.
std::optional<std::string> transcribe_window(ark_asr_context& c, const float* pcm, int32_t n, int32_t max_new,
                                             const std::vector<int32_t>& context) {
  int32_t n_mels = 0, n_frames = 0;
  Floats mel(ark_asr_compute_mel(&c, pcm, n, &n_mels, &n_frames), &std::free);
  if (mel == nullptr) return std::nullopt;
  int32_t dim = 0, n_audio = 0;
  Floats audio(ark_asr_encode(&c, mel.get(), n_frames, &dim, &n_audio), &std::free);
  if (audio == nullptr) return std::nullopt;
  // Audio too short for one embedding is an empty answer, not a failure, so the caller keeps going
  // with the other windows.
  if (n_audio < 1) return std::string();
  bool overridden = false;
  const std::string& fixed = instruction_override(overridden);
  const std::string instr =
      overridden ? fixed : (c.instruction.empty() ? std::string("Please transcribe this audio.") : c.instruction);
  // The order is user, begin of audio, n_audio placeholders, end of audio, instruction, assistant,
  // then the earlier text. The placeholders therefore begin at index 2; with 375 embeddings they
  // fill 2 to 376.
  std::vector<int32_t> ids = {c.user_id, c.boa_id};
  const size_t audio_at = ids.size();
  ids.insert(ids.end(), static_cast<size_t>(n_audio), static_cast<int32_t>(c.audio_id));
  ids.push_back(c.eoa_id);
  if (!instr.empty()) {
    const std::vector<int32_t> t = core_bpe::encode_words(c.core.map, c.core.merges, instr);
    if (debug_gen()) {
      std::fprintf(stderr, "[ark-instr] \"%s\" -> %zu tokens:", instr.c_str(), t.size());
      for (int32_t id : t) {
        const bool known = id >= 0 && static_cast<size_t>(id) < c.core.vocab.size();
        std::fprintf(stderr, " %d(%s)", id, known ? c.core.vocab[static_cast<size_t>(id)].c_str() : "?");
      }
      std::fputc('\n', stderr);
    }
    ids.insert(ids.end(), t.begin(), t.end());
  }
  ids.push_back(c.assistant_id);
  // Placed after the assistant marker, the earlier window's ids read as the beginning of the
  // answer, so decoding continues from them. They are not part of the returned ids' text for this
  // window.
  ids.insert(ids.end(), context.begin(), context.end());
  std::vector<size_t> slots(static_cast<size_t>(n_audio));
  for (size_t i = 0; i < slots.size(); ++i) slots[i] = audio_at + i;
  // Pairs each slot with one embedding by position. The pointer is borrowed, so audio must stay
  // alive until answer returns.
  core_audio_llm::Prompted p{ids, slots, audio.get()};
  // Grows the cache to the length asked for plus 16 spare positions; a false result stops the
  // pass.
  p.reserve = [&c](int32_t n) {
    return core_llm::grow(c.core.kv, c.core.model(), kTag, c.core.main.get(), c.core.cpu_or_main(), n + 16);
  };
  StepTiming timing;
  core_llm::Runner r = c.core.runner();
  timing.attach(r);
  // The end is ruled out of the first id; suppressed ids score minus
  // infinity, and a row with no best id (a NaN, a plus infinity, or every
  // id suppressed) ends the answer with what it has, saying why. A pass
  // that fails fails the window.
  const bool first_eos = orvikasr_env::value("ORVIKASR_ARKASR_NO_EOS_SUPPRESS") != nullptr;
  core_audio_llm::Greedy g;
  g.budget = max_new;
  g.eos = static_cast<int32_t>(c.eos_id);
  g.tag = kTag;
  g.strict_finite = true;
  g.keep_width = true;
  // Runs on each row of logits before an id is chosen. The end id is masked at step 0 only, so
  // that a window cannot answer with nothing at once; suppress then applies at all steps.
  g.adjust = [&c, first_eos](float* logits, int32_t, int32_t step, const std::vector<int32_t>&) {
    if (step == 0 && !first_eos && c.eos_id < c.vocab_size) logits[c.eos_id] = -INFINITY;
    suppress(c, logits);
  };
  g.stepped = [&timing](int32_t n_rows, int32_t n_past) { timing.tell(n_rows, n_past); };
  bool broke = false;
  g.broke = &broke;
  core_audio_llm::AnswerStep failed = core_audio_llm::AnswerStep::kNone;
  std::vector<int32_t> out = core_audio_llm::answer(c.core, c.core.model(), r, p, g,
                                                    static_cast<int32_t>(c.vocab_size), failed);
  // Either flag discards what was decoded. The window becomes nullopt and the whole transcription
  // returns null, so a caller does not get part of a text as if it were complete.
  if (failed != core_audio_llm::AnswerStep::kNone || broke) return std::nullopt;
  const size_t generated = out.size();
  const int32_t first = out.empty() ? -1 : out.front();
  // Ids above 151642 are dropped before they become text; 151642 itself stays. The count and first
  // id for the debug line are taken earlier, so they describe the raw output.
  out.erase(std::remove_if(out.begin(), out.end(), [](int32_t id) { return id > 151642; }), out.end());
  std::string text = core_bpe::detokenize(c.core.vocab, out.data(), out.size());
  if (debug_gen()) {
    std::fprintf(stderr, "[ark-gen] window %.1fs: %zu tokens, first_tok=%d (im_end=%d) raw='%.90s'\n",
                 static_cast<double>(n) / c.sample_rate, generated, first, static_cast<int32_t>(c.eos_id),
                 text.c_str());
  }
  const char* ws = " \t\n";
  // For blank text find_first_not_of gives npos; min turns that into the full length and the text
  // becomes empty.
  text.erase(0, std::min(text.size(), text.find_first_not_of(ws)));
  // Drops a leading full stop that stands alone, as in ". Hello", which becomes "Hello". A stop
  // joined to other characters, as in ".5", is kept.
  if (!text.empty() && text[0] == '.' && (text.size() == 1 || std::strchr(ws, text[1]) != nullptr)) {
    text.erase(0, 1);
    text.erase(0, std::min(text.size(), text.find_first_not_of(ws)));
  }
  std::unique_ptr<char, decltype(&std::free)> collapsed(ark_asr_collapse_repeats(text.c_str()), &std::free);
  if (collapsed == nullptr) return std::nullopt;
  return std::string(collapsed.get());
}

// Cuts at fixed steps without overlap. At 16 kHz, 70 s gives windows of 480000, 480000 and 160000
// samples with budgets of 439, 439 and 256. One failed window fails the whole call.
std::optional<std::string> transcribe_windows(ark_asr_context& c, const float* pcm, int32_t n) {
  const int64_t window = 30 * static_cast<int64_t>(c.sample_rate);
  const bool carry = orvikasr_env::value("ORVIKASR_ARKASR_NO_CHUNK_CONTEXT") == nullptr;
  std::string joined;
  std::vector<int32_t> context;
  // The position is 64-bit because the last step may go past n, which can be close to the int32_t
  // limit.
  for (int64_t start = 0; start < n; start += window) {
    const auto len = static_cast<int32_t>(std::min<int64_t>(window, n - start));
    // A tail too short for one frame of features holds no speech.
    const int64_t centred = len + 2 * static_cast<int64_t>(c.n_fft / 2);
    // With n_fft 400 and hop 160 this drops a tail of fewer than 160 samples. The first window is
    // exempt, so very short input still reaches transcribe_window.
    if (start > 0 && centred - static_cast<int64_t>(c.n_fft) < static_cast<int64_t>(c.hop)) break;
    std::optional<std::string> t = transcribe_window(c, pcm + start, len, budget(len), context);
    if (!t) return std::nullopt;
    // A silent window leaves the context alone, so the next one still continues from the last text
    // found.
    if (t->empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += *t;
    if (carry) {
      std::vector<int32_t> ids = core_bpe::encode_words(c.core.map, c.core.merges, *t);
      // Keeps the last 32 ids, the ones next to the coming audio, which also bounds how much the
      // prompt grows per window.
      if (ids.size() > 32) ids.erase(ids.begin(), ids.end() - 32);
      context = std::move(ids);
    }
  }
  // Each window was already collapsed by itself; this second run catches repeats that cross a
  // window border.
  std::unique_ptr<char, decltype(&std::free)> collapsed(ark_asr_collapse_repeats(joined.c_str()), &std::free);
  if (collapsed == nullptr) return std::nullopt;
  return std::string(collapsed.get());
}

}  // namespace

extern "C" {

ark_asr_context_params ark_asr_context_default_params(void) {
  auto p = core_audio_llm::default_params<ark_asr_context_params>();
  p.use_gpu = true;
  p.beam_size = 1;
  return p;
}

ark_asr_context* ark_asr_init_from_file(const char* path, const ark_asr_context_params* params) {
  if (path == nullptr) return nullptr;
  const ark_asr_context_params p = params != nullptr ? *params : ark_asr_context_default_params();
  return core_audio_llm::open_or_null(path, kTag, [&] { return init(path, p); });
}

// For contexts from ark_asr_init_from_file; null is allowed, as delete ignores it.
void ark_asr_free(ark_asr_context* ctx) { delete ctx; }

// Keeps its own copy of the text. Null or empty brings back the built-in sentence, and an
// instruction from the environment takes precedence over this one.
void ark_asr_set_ask(ark_asr_context* ctx, const char* text) {
  if (ctx != nullptr) ctx->instruction = text != nullptr ? text : "";
}

// The buffer returned belongs to the caller, who releases it with free, as transcribe_window does.
float* ark_asr_compute_mel(ark_asr_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                                      int32_t* out_n_frames) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  ark_asr_context& c = *ctx;
  // Zero-padded at the ends.
  core_mel::Params p = core_mel::clamped_log10_params(static_cast<int32_t>(c.n_fft), static_cast<int32_t>(c.hop),
                                                      static_cast<int32_t>(c.n_mels));
  p.reflect_pad = false;
  return core_audio_llm::file_bank_mel(pcm, n_samples, c.mel_window, c.mel_filters, p, kTag, out_n_mels,
                                       out_n_frames);
}

// Gives n_audio columns of hidden floats in a buffer the caller frees. The count is zeroed first,
// so it reads 0 after a failure; out_dim is left untouched then.
float* ark_asr_encode(ark_asr_context* ctx, const float* mel, int32_t n_frames, int32_t* out_dim,
                                 int32_t* out_n_audio) {
  if (out_n_audio != nullptr) *out_n_audio = 0;
  if (ctx == nullptr || mel == nullptr || n_frames < 1) return nullptr;
  ark_asr_context& c = *ctx;
  const int64_t D = c.e_d, hd = c.e_head_dim, H = c.e_heads;
  // The stem halves the frames, rounding up, and the adapter then joins merge of them. 3000 frames
  // give T = 1500 and 375 embeddings. With merge 4, 7 frames are the fewest that give one (T = 4);
  // 6 give T = 3 and none. Frames left over after the division get no embedding.
  const int64_t T = (n_frames - 1) / 2 + 1;
  const int64_t n_audio = T / c.merge;
  if (n_audio < 1) {
    // A one-float buffer stands for "no embeddings", because null already means failure. Callers
    // must look at out_n_audio before reading it.
    auto* none = static_cast<float*>(std::malloc(sizeof(float)));
    if (out_dim != nullptr) *out_dim = static_cast<int32_t>(c.hidden);
    return none;
  }
  const ggml_context_ptr gctx(meta_ctx(c.core.meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, kNodes, false);
  ggml_tensor* in = core_audio_llm::mel_input(g, n_frames, c.n_mels);
  // Positions only when the encoder rotates: an input no node reads gets no memory.
  ggml_tensor* pos = c.rot_dim > 0 ? core_audio_llm::position_input(g, T) : nullptr;
  ggml_tensor* x = core_audio_encoder::conv1d_stem(g, in, c.conv1_w, c.conv1_b, c.conv2_w, c.conv2_b, D);
  core_audio_encoder::Options eo;
  eo.head_dim = hd;
  eo.n_heads = H;
  eo.eps = c.ln_eps;
  eo.attention = core_audio_encoder::Attention::kExplicit;
  eo.rot_dim = static_cast<int32_t>(c.rot_dim);
  eo.rope_theta = c.e_rope_theta;
  eo.positions = pos;
  x = core_audio_encoder::layers(g, x, c.enc.data(), c.enc.size(), eo);
  x = layer_norm(g, x, c.ad_ln_w, c.ad_ln_b, c.ln_eps);
  // Frame stacking: merge consecutive frames side by side in one column.
  x = core_audio_llm::stack_frames(g, x, c.merge, n_audio);
  // Each stacked column goes through two linear layers with a GELU between them, which brings it
  // to the decoder's width.
  ggml_tensor* y = linear(g, c.ad_fc2_w, c.ad_fc2_b, ggml_gelu_erf(g, linear(g, c.ad_fc1_w, c.ad_fc1_b, x)));
  ggml_set_name(y, "audio_embeds");
  auto* out = core_audio_llm::run_encoder(c.core.sched.get(), gf, in, mel, pos, y, kTag, c.core.n_threads);
  if (out == nullptr) return nullptr;
  // The sizes come from the graph's tensor, whose description lives in gctx, so they are read
  // before gctx goes out of scope.
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(y->ne[0]);
  if (out_n_audio != nullptr) *out_n_audio = static_cast<int32_t>(y->ne[1]);
  return out;
}

// Null means bad arguments or a failed stage; audio without speech gives an empty string. The text
// is the caller's to free.
char* ark_asr_transcribe(ark_asr_context* ctx, const float* pcm, int32_t n_samples) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  ark_asr_context& c = *ctx;
  const char* limit_text = orvikasr_env::value("ORVIKASR_ARKASR_MAX_SINGLE_PASS_S");
  const int64_t limit = limit_text != nullptr ? orvikasr_env::leading_int(limit_text) : 30;
  const int64_t sr = c.sample_rate;
  std::optional<std::string> text;
  // With the default limit of 30 and 16 kHz, 480000 samples still go through in one pass and
  // 480001 are windowed. A limit below 1 turns windowing off here.
  if (limit >= 1 && n_samples > limit * sr) {
    text = transcribe_windows(c, pcm, n_samples);
  } else {
    text = transcribe_window(c, pcm, n_samples, budget(n_samples), {});
    // Reached only when the limit was raised or turned off, since longer input is otherwise
    // windowed already. A failed pass has no value and is not tried again.
    if (text && text->empty() && n_samples > 30 * sr) {
      if (c.params.verbosity >= 1) {
        std::fprintf(stderr,
                     "ark_asr: single pass produced no text for %.1f s of audio; retrying with 30 s windows "
                     "(issue #253)\n",
                     static_cast<double>(n_samples) / static_cast<double>(sr));
      }
      text = transcribe_windows(c, pcm, n_samples);
    }
  }
  return text ? copy_text(*text) : nullptr;
}

// Replaces a run of repeated word groups by one copy: "so so so it is" becomes "so it is". A group
// of any length up to 40 words counts from three copies on, and one of four words or more from
// two, so "yes yes it is" stays. The result is a new string for the caller to free.
char* ark_asr_collapse_repeats(const char* text) {
  if (text == nullptr) return nullptr;
  const std::string s(text);
  std::vector<std::string> words;
  size_t i = 0;
  // Since s was made from a C string it holds no NUL, which strchr would otherwise find at the end
  // of its list and take for a blank.
  while (i < s.size()) {
    while (i < s.size() && std::strchr(" \t\n", s[i]) != nullptr) ++i;
    size_t j = i;
    while (j < s.size() && std::strchr(" \t\n", s[j]) == nullptr) ++j;
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  const size_t n = words.size();
  // Texts of up to three words come back unchanged, so "no no no" is kept as spoken.
  if (n <= 3) return copy_text(s);
  std::vector<std::string> kept;
  bool changed = false;
  size_t a = 0;
  while (a < n) {
    size_t best_j = 0, best_k = 0;
    // Tries each group length j that still fits twice from word a. The inner loop compares the
    // first group with the one k groups on, and its bound keeps the compared range inside words.
    for (size_t j = 1; j <= 40 && a + 2 * j <= n; ++j) {
      size_t k = 1;
      while (a + (k + 1) * j <= n && std::equal(words.begin() + static_cast<std::ptrdiff_t>(a),
                                                words.begin() + static_cast<std::ptrdiff_t>(a + j),
                                                words.begin() + static_cast<std::ptrdiff_t>(a + k * j))) {
        ++k;
      }
      const bool qualifies = k > 2 || (j > 3 && k == 2);
      // The choice covering the most words wins, and a tie keeps the shorter group because the
      // test is strict. Eight times "no" is 1 * 8 and also 4 * 2 words; the first stands, leaving
      // one "no" instead of four.
      if (qualifies && j * k > best_j * best_k) {
        best_j = j;
        best_k = k;
      }
    }
    if (best_j > 0) {
      kept.insert(kept.end(), words.begin() + static_cast<std::ptrdiff_t>(a),
                  words.begin() + static_cast<std::ptrdiff_t>(a + best_j));
      // Skips all copies at once, so the next search starts at the first word after the run.
      a += best_j * best_k;
      changed = true;
    } else {
      kept.push_back(words[a++]);
    }
  }
  // Without a repeat the text is returned with its own spacing; otherwise the words are joined
  // again by single spaces.
  if (!changed) return copy_text(s);
  std::string out;
  for (const std::string& w : kept) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return copy_text(out);
}

}  // extern "C"

}  // namespace orvikasr::ark_asr_detail
