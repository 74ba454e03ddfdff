/*
 * Builds speech models with made-up weights as GGUF files, so that tests and benchmarks can open
 * engine contexts without trained ones, and holds the small file, noise and comparison helpers
 * around them. Each builder turns an options struct into metadata and then into tensors whose
 * shapes follow from the same options, so the two must change together. When the options hold a
 * chain of tokens, a successor plan supplies the token embedding and the output head, and the
 * weights that could disturb it are zeroed or made tiny. The caller writes the model to disk and
 * opens it from there.
 */
#include "models.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "engine/kit/successor_chain.hpp"
#include "families/xasr/xasr.h"

namespace streaming_test {

using orvikasr_testkit::GgufModel;

// The seed fixes the samples, so two calls with the same arguments agree. The amplitude is the
// standard deviation and not a peak: single samples go beyond it.
std::vector<float> noise(size_t n, uint32_t seed, float amp) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, amp);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Asks the same interpreter that run_reference starts, so a yes here holds for the reference
// script too. The output is discarded and only the exit status counts.
bool has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Opening at the end makes tellg the file's size. A file that does not open gives an empty vector,
// as an empty file does, and bytes short of a whole float are dropped: 10 bytes give 2 floats.
std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const auto n = static_cast<size_t>(f.tellg()) / sizeof(float);
  std::vector<float> v(n);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
  return v;
}

// Bare floats in the host's byte order with no header, the layout read_floats takes. The stream is
// a temporary, so the file is closed by the end of the statement.
void write_floats(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

float max_abs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Vectors of different lengths give infinity, so that no tolerance accepts them; two empty ones
// give 0. For {1, 2} against {1, 2.5} the result is 0.5.
float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = a.size() == b.size() ? 0.0f : INFINITY;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// The script's path is quoted but the arguments go to the shell as they are, so a caller must
// quote paths with spaces itself.
bool run_reference(const std::string& args) {
  const std::string cmd = "/usr/bin/python3 '" STREAMING_TEST_DIR "/reference_streaming.py' " + args;
  return std::system(cmd.c_str()) == 0;
}

// The number of stacks is the length of `dims`, and the other per-stack lists are read at the same
// indices, so they must be at least as long. The metadata stores one ffn width per stack, though
// the options hold a single one for them all.
GgufModel xasr_model(const XasrOptions& o) {
  GgufModel m("xasr", o.seed);
  m.set_i32_array("xasr.n_layers", o.n_layers)
      .set_i32_array("xasr.downsample", o.downsample)
      .set_i32_array("xasr.ffn_dim", std::vector<int32_t>(o.dims.size(), o.ffn))
      .set_i32_array("xasr.n_heads", o.n_heads)
      .set_i32_array("xasr.dims", o.dims)
      .set_i32_array("xasr.query_head_dim", o.qd)
      .set_i32_array("xasr.value_head_dim", o.vd)
      .set_i32_array("xasr.pos_head_dim", o.pd)
      .set_i32_array("xasr.conv_kernel", o.kernel)
      .set_i32_array("xasr.chunk_ms", o.chunk_ms)
      .set_i32_array("xasr.left_context_frames", o.left)
      .set_u32("xasr.pos_dim", static_cast<uint32_t>(o.pos_dim))
      .set_u32("xasr.decoder_dim", static_cast<uint32_t>(o.decoder))
      .set_u32("xasr.joiner_dim", static_cast<uint32_t>(o.joiner))
      .set_u32("xasr.context_size", static_cast<uint32_t>(o.context))
      .set_u32("xasr.blank_id", 0)
      .set_u32("xasr.feature_dim", static_cast<uint32_t>(o.feature_dim))
      .set_i32("xasr.unk_id", o.unk_id);
  std::vector<std::string> vocab = o.vocab;
  // The blank token must stay first, since the metadata names id 0 as the blank. The two pieces
  // that begin with kMark have ids 5 and 9.
  if (vocab.empty()) {
    vocab = {"<blk>", "<unk>", "a", "b", "c", kMark + "hello", "d", ",", "e", kMark + "world", "f", "g"};
  }
  const int64_t V = static_cast<int64_t>(vocab.size());
  m.set_u32("xasr.vocab_size", static_cast<uint32_t>(V)).set_str_array("tokenizer.ggml.tokens", vocab);
  const float s = 0.3f;
  // Front end: 16 bins -> 16 -> 7 -> 3; channels 2, 2, 4.
  const int64_t chans[4] = {1, 2, 2, 4};
  for (int i = 0; i < 3; ++i) {
    m.add_tensor("emb.conv" + std::to_string(i) + ".weight", {3, 3, chans[i], chans[i + 1]}, GGML_TYPE_F32, s);
    m.add_tensor("emb.conv" + std::to_string(i) + ".bias", {chans[i + 1]}, GGML_TYPE_F32, 0.1f);
  }
  // 3-tap convolutions: the padded first keeps the bins, the strided two halve them.
  int64_t f = o.feature_dim;
  // Each strided convolution takes f to (f - 3) / 2 + 1 without padding. With the 80 bins of the
  // benchmark that is 80 -> 39 -> 19, so the projection to the first stack reads 19 * 4 = 76
  // values per frame.
  f = (f - 3) / 2 + 1;
  f = (f - 3) / 2 + 1;
  const int64_t cf = 4, d0 = o.dims[0];
  m.add_tensor("emb.cnx.dw.weight", {7, 7, 1, cf}, GGML_TYPE_F32, s);
  m.add_tensor("emb.cnx.dw.bias", {cf}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("emb.cnx.pw1.weight", {cf, 8}, GGML_TYPE_F32, s).add_tensor("emb.cnx.pw1.bias", {8}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("emb.cnx.pw2.weight", {8, cf}, GGML_TYPE_F32, s).add_tensor("emb.cnx.pw2.bias", {cf}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("emb.out.weight", {f * cf, d0}, GGML_TYPE_F32, s).add_tensor("emb.out.bias", {d0}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("emb.norm.bias", {d0}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("emb.norm.log_scale", {1}, GGML_TYPE_F32, std::vector<float>{0.2f});
  int64_t dmax = 0;
  for (size_t S = 0; S < o.dims.size(); ++S) {
    const int64_t D = o.dims[S], H = o.n_heads[S], qd = o.qd[S], vd = o.vd[S], pd = o.pd[S], K = o.kernel[S];
    // The inner width of the `na` block: its input projection makes three parts of it and its
    // output projection reads one. A width of 256 gives 192, so 576 values come out of `na.in`.
    // Widths divisible by 4 keep the ratio exact.
    const int64_t Dn = 3 * D / 4;
    // The widest stack sets the input width of the joiner's encoder projection below.
    dmax = std::max(dmax, D);
    const std::string zs = "z." + std::to_string(S) + ".";
    // A stack at the full rate gets neither tensor, as it has nothing to downsample or to combine.
    if (o.downsample[S] > 1) {
      m.add_tensor(zs + "ds_bias", {o.downsample[S]}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(zs + "combiner", {D}, GGML_TYPE_F32, 1.0f);
    }
    for (int32_t l = 0; l < o.n_layers[S]; ++l) {
      const std::string p = zs + std::to_string(l) + ".";
      // Shapes are given in ggml's order, the row length (the input width) first. A Q8_0 row is
      // made of blocks of 32 values, so with that type each input width passed here must be a
      // multiple of 32: the benchmark's 4 heads of 16 values give 64. Biases stay F32 whatever the
      // matrix type.
      auto lin = [&](const std::string& n, int64_t in, int64_t out) {
        m.add_tensor(p + n + ".weight", {in, out}, o.matrix_type, s);
        m.add_tensor(p + n + ".bias", {out}, GGML_TYPE_F32, 0.1f);
      };
      // Per head the projection yields two parts of qd values and one of pd values. With 4 heads,
      // qd 32 and pd 4 that is 256 + 16 = 272. The position projection on the next line matches
      // the pd part.
      lin("aw.in", D, 2 * H * qd + H * pd);
      m.add_tensor(p + "aw.pos.weight", {o.pos_dim, H * pd}, GGML_TYPE_F32, s);
      for (const char* sa : {"sa1", "sa2"}) {
        lin(std::string(sa) + ".in", D, H * vd);
        lin(std::string(sa) + ".out", H * vd, D);
      }
      for (const char* ff : {"ff1", "ff2", "ff3"}) {
        lin(std::string(ff) + ".in", D, o.ffn);
        lin(std::string(ff) + ".out", o.ffn, D);
      }
      lin("na.in", D, 3 * Dn);
      lin("na.out", Dn, D);
      for (const char* cv : {"cv1", "cv2"}) {
        const std::string c = p + cv + ".";
        m.add_tensor(c + "in.weight", {D, 2 * D}, GGML_TYPE_F32, s).add_tensor(c + "in.bias", {2 * D}, GGML_TYPE_F32, 0.1f);
        // The causal kernel covers the current frame and the K / 2 before it, so it is K / 2 + 1
        // long: 16 for a K of 31. The chunk kernel below has the full K.
        m.add_tensor(c + "causal.weight", {K / 2 + 1, D}, GGML_TYPE_F32, s);
        m.add_tensor(c + "causal.bias", {D}, GGML_TYPE_F32, 0.1f);
        m.add_tensor(c + "chunk.weight", {K, D}, GGML_TYPE_F32, s).add_tensor(c + "chunk.bias", {D}, GGML_TYPE_F32, 0.1f);
        m.add_tensor(c + "chunk_scale", {K, D, 2}, GGML_TYPE_F32, s);
        m.add_tensor(c + "out.weight", {D, D}, GGML_TYPE_F32, s).add_tensor(c + "out.bias", {D}, GGML_TYPE_F32, 0.1f);
      }
      m.add_tensor(p + "norm.bias", {D}, GGML_TYPE_F32, 0.1f);
      // Given as an exact value, unlike the float arguments around it, so the norm's scale does
      // not depend on the seed.
      m.add_tensor(p + "norm.log_scale", {1}, GGML_TYPE_F32, std::vector<float>{-0.1f});
      m.add_tensor(p + "bypass", {D}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(p + "bypass_mid", {D}, GGML_TYPE_F32, 1.0f);
    }
  }
  m.add_tensor("z.out_ds_bias", {o.out_ds}, GGML_TYPE_F32, 1.0f);
  const int64_t J = o.joiner, Dd = o.decoder;
  const bool chain = !o.chain.empty();
  if (chain) {
    // With a zero matrix and a zero bias the encoder's projection is zero for any audio, so only
    // the decoder's side can steer which token wins.
    m.add_tensor("join.encoder_proj.weight", {dmax, J}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(dmax * J), 0.0f));
    m.add_tensor("join.encoder_proj.bias", {J}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(J), 0.0f));
    // The blank both opens and closes the sequence: a chain of {5, 9} becomes {0, 5, 9, 0}. So the
    // first token follows the blank context, and the last one leads back to blank.
    std::vector<int32_t> seq{0};
    seq.insert(seq.end(), o.chain.begin(), o.chain.end());
    seq.push_back(0);
    const auto plan = orvikasr_testkit::SuccessorChain::plan(static_cast<int32_t>(V), seq, 0);
    m.add_tensor("dec.emb.weight", {Dd, V}, GGML_TYPE_F32, plan.embedding(static_cast<int32_t>(Dd)));
    // Each output channel reads its own channel of the last context row.
    std::vector<float> conv(static_cast<size_t>(Dd * o.context), 0.0f);
    // The kernel is stored channel by channel with `context` taps each, so the last tap of channel
    // c is at c * context + context - 1: for a context of 2 and channel 3, index 7. Older tokens
    // get a weight of zero, and the successor depends on the last token alone.
    for (int64_t c = 0; c < Dd; ++c) conv[static_cast<size_t>(c * o.context + o.context - 1)] = 1.0f;
    m.add_tensor("dec.conv.weight", {o.context, 1, Dd}, GGML_TYPE_F32, conv);
    std::vector<float> eye(static_cast<size_t>(J * Dd), 0.0f);
    // Rows are Dd long, so the diagonal is at i * Dd + i. The smaller of the two widths bounds it:
    // the embedding's leading channels reach the joiner unchanged, and joiner channels beyond Dd
    // stay zero.
    for (int64_t i = 0; i < std::min(J, Dd); ++i) eye[static_cast<size_t>(i * Dd + i)] = 1.0f;
    m.add_tensor("join.decoder_proj.weight", {Dd, J}, GGML_TYPE_F32, eye);
    m.add_tensor("join.decoder_proj.bias", {J}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(J), 0.0f));
    m.add_tensor("join.output_linear.weight", {J, V}, GGML_TYPE_F32, plan.head(static_cast<int32_t>(J)));
    m.add_tensor("join.output_linear.bias", {V}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(V), 0.0f));
  } else {
    m.add_tensor("join.encoder_proj.weight", {dmax, J}, GGML_TYPE_F32, s);
    m.add_tensor("join.encoder_proj.bias", {J}, GGML_TYPE_F32, 0.1f);
    m.add_tensor("dec.emb.weight", {Dd, V}, GGML_TYPE_F32, s);
    // Two input channels per group here, against one in the chain case, so the two kinds of model
    // cover different groupings. The decoder's width has to be even for it.
    m.add_tensor("dec.conv.weight", {o.context, 2, Dd}, GGML_TYPE_F32, s);
    m.add_tensor("join.decoder_proj.weight", {Dd, J}, GGML_TYPE_F32, s);
    m.add_tensor("join.decoder_proj.bias", {J}, GGML_TYPE_F32, 0.1f);
    m.add_tensor("join.output_linear.weight", {J, V}, GGML_TYPE_F32, s);
    m.add_tensor("join.output_linear.bias", {V}, GGML_TYPE_F32, 0.1f);
  }
  return m;
}

// Returns null when the file cannot be written or the engine does not open it. The context belongs
// to the caller, who ends it with xasr_free. The run stays on the CPU with 2 threads, whatever the
// defaults are.
xasr_context* open_xasr(const GgufModel& m, const std::filesystem::path& path, int32_t chunk_ms, int32_t tail_ms) {
  if (!m.write(path)) return nullptr;
  xasr_context_params p = xasr_context_default_params();
  p.n_threads = 2;
  p.verbosity = 0;
  p.use_gpu = false;
  p.chunk_ms = chunk_ms;
  p.tail_pad_ms = tail_ms;
  return xasr_init_from_file(path.c_str(), &p);
}

// Writes the pieces in id order, each after its length. A length below 128 takes one byte; a
// longer one takes two, the low seven bits first with the top bit set as the mark. A piece of 300
// bytes is preceded by 128 + 44 = 172 and then 2. An empty piece is a single zero byte.
std::string token_file_bytes(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) {
    if (p.size() < 128) {
      out += static_cast<char>(p.size());
    } else {
      out += static_cast<char>(128 + p.size() % 128);
      out += static_cast<char>(p.size() / 128);
    }
    out += p;
  }
  return out;
}

bool write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// A vocabulary in the options wins. The default has 20 entries: three special tokens and then
// pieces numbered by their own id, so that id 7 reads as w7 and a test can tell ids from the text.
std::vector<std::string> moonshine_vocab(const MoonshineOptions& o) {
  if (!o.vocab.empty()) return o.vocab;
  std::vector<std::string> v = {"<unk>", "<s>", "</s>"};
  for (int i = 3; i < 20; ++i) v.push_back(kMark + "w" + std::to_string(i));
  return v;
}

GgufModel moonshine_model(const MoonshineOptions& o) {
  GgufModel m("moonshine", o.seed);
  const std::vector<std::string> vocab = moonshine_vocab(o);
  // Key and value projections are narrower than the query's when kv_heads is below heads: a width
  // of 288 with 8 heads has 36 values per head, so 8 kv heads give 288 and 2 would give 72. The
  // width must divide evenly by the heads.
  const int64_t V = static_cast<int64_t>(vocab.size()), d = o.d, hd = o.d / o.heads, kvd = o.kv_heads * hd;
  m.set_u32("moonshine.encoder.embedding_length", o.d)
      .set_u32("moonshine.encoder.block_count", o.enc_layers)
      .set_u32("moonshine.encoder.attention.head_count", o.heads)
      .set_u32("moonshine.encoder.attention.head_count_kv", o.kv_heads)
      .set_u32("moonshine.encoder.feed_forward_length", o.enc_ff)
      .set_u32("moonshine.decoder.block_count", o.dec_layers)
      .set_u32("moonshine.decoder.feed_forward_length", o.dec_ff)
      .set_u32("moonshine.vocab_size", static_cast<uint32_t>(V))
      .set_u32("moonshine.bos_token_id", o.bos)
      .set_u32("moonshine.eos_token_id", o.eos)
      .set_f32("moonshine.attention.layer_norm_epsilon", 1e-5f)
      .set_f32("moonshine.rope.freq_base", 10000.0f)
      .set_f32("moonshine.encoder.partial_rotary_factor", o.rotary)
      .set_u32("moonshine.encoder.conv1.kernel_size", o.k1)
      .set_u32("moonshine.encoder.conv1.stride", o.s1)
      .set_u32("moonshine.encoder.conv2.kernel_size", o.k2)
      .set_u32("moonshine.encoder.conv2.stride", o.s2)
      .set_u32("moonshine.encoder.conv3.kernel_size", 3)
      .set_u32("moonshine.encoder.conv3.stride", 2);
  const float s = 0.3f;
  const int64_t c2 = o.c2;
  m.add_tensor("encoder.conv1.weight", {o.k1, 1, d}, GGML_TYPE_F32, s);
  m.add_tensor("encoder.groupnorm.weight", {d}, GGML_TYPE_F32, 1.0f).add_tensor("encoder.groupnorm.bias", {d}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("encoder.conv2.weight", {o.k2, d, c2}, GGML_TYPE_F32, s).add_tensor("encoder.conv2.bias", {c2}, GGML_TYPE_F32, 0.1f);
  // The kernel width of 3 repeats the conv3 value in the metadata above; the options do not carry
  // it, so both places change together.
  m.add_tensor("encoder.conv3.weight", {3, c2, d}, GGML_TYPE_F32, s).add_tensor("encoder.conv3.bias", {d}, GGML_TYPE_F32, 0.1f);
  for (uint32_t i = 0; i < o.enc_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    m.add_tensor(p + "attn_norm.weight", {d}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "attn.q.weight", {d, d}, o.matrix_type, s).add_tensor(p + "attn.k.weight", {d, kvd}, o.matrix_type, s);
    m.add_tensor(p + "attn.v.weight", {d, kvd}, o.matrix_type, s).add_tensor(p + "attn.o.weight", {d, d}, o.matrix_type, s);
    m.add_tensor(p + "ffn_norm.weight", {d}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "ffn.fc1.weight", {d, o.enc_ff}, o.matrix_type, s).add_tensor(p + "ffn.fc1.bias", {o.enc_ff}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "ffn.fc2.weight", {o.enc_ff, d}, o.matrix_type, s).add_tensor(p + "ffn.fc2.bias", {d}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("encoder.output_norm.weight", {d}, GGML_TYPE_F32, 1.0f);
  const bool chain = !o.chain.empty();
  // In a chain model the output projections of the decoder's attention and feed-forward blocks are
  // nearly zero, so each block adds almost nothing to the token's embedding and the planned head
  // still finds the successor. Audio and earlier tokens then barely matter.
  const float small = chain ? 1e-4f : s;
  if (chain) {
    // The sequence starts at the begin token, and the end token is passed on its own and not
    // appended. A bos of 1 and a chain of {5, 6} give {1, 5, 6}.
    std::vector<int32_t> seq{static_cast<int32_t>(o.bos)};
    seq.insert(seq.end(), o.chain.begin(), o.chain.end());
    const auto plan = orvikasr_testkit::SuccessorChain::plan(static_cast<int32_t>(V), seq, static_cast<int32_t>(o.eos));
    m.add_tensor("decoder.embed_tokens.weight", {d, V}, GGML_TYPE_F32, plan.embedding(static_cast<int32_t>(d)));
    m.add_tensor("decoder.output.weight", {d, V}, GGML_TYPE_F32, plan.head(static_cast<int32_t>(d)));
  } else {
    m.add_tensor("decoder.embed_tokens.weight", {d, V}, o.matrix_type, 1.0f);
    // A tied model leaves the head out of the file. The chain case writes a head even then, since
    // the plan has separate matrices for embedding and head.
    if (!o.tied) m.add_tensor("decoder.output.weight", {d, V}, o.matrix_type, s);
  }
  // Exact ones, so that the norm weighs every channel alike and does not tilt the planned scores.
  m.add_tensor("decoder.output_norm.weight", {d}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(d), 1.0f));
  for (uint32_t i = 0; i < o.dec_layers; ++i) {
    const std::string p = "decoder.layers." + std::to_string(i) + ".";
    m.add_tensor(p + "attn_norm.weight", {d}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "attn.q.weight", {d, d}, o.matrix_type, s).add_tensor(p + "attn.k.weight", {d, kvd}, o.matrix_type, s);
    m.add_tensor(p + "attn.v.weight", {d, kvd}, o.matrix_type, s).add_tensor(p + "attn.o.weight", {d, d}, GGML_TYPE_F32, small);
    m.add_tensor(p + "cross_attn_norm.weight", {d}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "cross_attn.q.weight", {d, d}, o.matrix_type, s);
    m.add_tensor(p + "cross_attn.k.weight", {d, kvd}, o.matrix_type, s);
    m.add_tensor(p + "cross_attn.v.weight", {d, kvd}, o.matrix_type, s);
    m.add_tensor(p + "cross_attn.o.weight", {d, d}, GGML_TYPE_F32, small);
    m.add_tensor(p + "ffn_norm.weight", {d}, GGML_TYPE_F32, 1.0f);
    // Twice dec_ff comes out of fc1 while fc2 reads dec_ff, as the decoder's feed-forward is
    // gated: one half scales the other. The encoder's above has no such doubling.
    m.add_tensor(p + "ffn.fc1.weight", {d, 2 * o.dec_ff}, o.matrix_type, s);
    m.add_tensor(p + "ffn.fc1.bias", {2 * o.dec_ff}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "ffn.fc2.weight", {o.dec_ff, d}, GGML_TYPE_F32, small);
    m.add_tensor(p + "ffn.fc2.bias", {d}, GGML_TYPE_F32, small);
  }
  return m;
}

// Here encoder and decoder have widths of their own, so the tensors between them depend on which
// side they belong to. The options also switch optional tensors on and off, which lets one builder
// make the variants a loader has to tell apart.
GgufModel streaming_model(const StreamingOptions& o) {
  GgufModel m("moonshine_streaming", o.seed);
  const std::string p = "moonshine_streaming.";
  const std::vector<std::string> vocab = moonshine_vocab(MoonshineOptions{});
  const int64_t V = static_cast<int64_t>(vocab.size()), de = o.d_enc, dd = o.d_dec;
  const int64_t dhd = dd / o.dec_heads;
  m.set_u32(p + "encoder.embedding_length", o.d_enc)
      .set_u32(p + "decoder.embedding_length", o.d_dec)
      .set_u32(p + "encoder.block_count", o.enc_layers)
      .set_u32(p + "decoder.block_count", o.dec_layers)
      .set_u32(p + "encoder.attention.head_count", o.enc_heads)
      .set_u32(p + "decoder.attention.head_count", o.dec_heads)
      .set_u32(p + "decoder.attention.head_count_kv", o.dec_kv)
      .set_u32(p + "encoder.feed_forward_length", 16)
      .set_u32(p + "decoder.feed_forward_length", o.dec_ff)
      .set_u32(p + "vocab_size", static_cast<uint32_t>(V))
      .set_f32(p + "decoder.partial_rotary_factor", o.rotary);
  // Only layer 1 gets a window of its own, 2 to the left and 1 to the right, and the keys of the
  // other layers stay absent. It takes at least two encoder layers for this to reach a layer.
  if (o.windows) m.set_u32(p + "encoder.layers.1.window_left", 2).set_u32(p + "encoder.layers.1.window_right", 1);
  const float s = 0.3f;
  m.add_tensor("encoder.embedder.log_k", {1}, GGML_TYPE_F32, std::vector<float>{0.5f});
  m.add_tensor("encoder.embedder.linear.weight", {80, de}, GGML_TYPE_F32, 0.2f);
  m.add_tensor("encoder.embedder.conv1.weight", {5, de, 2 * de}, GGML_TYPE_F32, s);
  m.add_tensor("encoder.embedder.conv1.bias", {2 * de}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("encoder.embedder.conv2.weight", {5, 2 * de, de}, GGML_TYPE_F32, s);
  m.add_tensor("encoder.embedder.conv2.bias", {de}, GGML_TYPE_F32, 0.1f);
  for (uint32_t i = 0; i < o.enc_layers; ++i) {
    const std::string l = "encoder.layers." + std::to_string(i) + ".";
    m.add_tensor(l + "attn_norm.weight", {de}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(l + "attn.q.weight", {de, de}, GGML_TYPE_F32, s).add_tensor(l + "attn.k.weight", {de, de}, GGML_TYPE_F32, s);
    m.add_tensor(l + "attn.v.weight", {de, de}, GGML_TYPE_F32, s).add_tensor(l + "attn.o.weight", {de, de}, GGML_TYPE_F32, s);
    m.add_tensor(l + "ffn_norm.weight", {de}, GGML_TYPE_F32, 1.0f);
    // The 16 repeats the encoder's feed_forward_length in the metadata; fc1, its bias and fc2 have
    // to follow it.
    m.add_tensor(l + "ffn.fc1.weight", {de, 16}, GGML_TYPE_F32, s).add_tensor(l + "ffn.fc1.bias", {16}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(l + "ffn.fc2.weight", {16, de}, GGML_TYPE_F32, s);
  }
  m.add_tensor("encoder.output_norm.weight", {de}, GGML_TYPE_F32, 1.0f);
  const bool chain = !o.chain.empty();
  const float small = chain ? 1e-4f : s;
  if (chain) {
    // Ids 1 and 2 are <s> and </s> in the default vocabulary of moonshine_vocab, and they open and
    // end the chain.
    std::vector<int32_t> seq{1};
    seq.insert(seq.end(), o.chain.begin(), o.chain.end());
    const auto plan = orvikasr_testkit::SuccessorChain::plan(static_cast<int32_t>(V), seq, 2);
    m.add_tensor("decoder.embed_tokens.weight", {dd, V}, GGML_TYPE_F32, plan.embedding(static_cast<int32_t>(dd)));
    m.add_tensor("decoder.output.weight", {dd, V}, GGML_TYPE_F32, plan.head(static_cast<int32_t>(dd)));
  } else {
    m.add_tensor("decoder.embed_tokens.weight", {dd, V}, GGML_TYPE_F32, 1.0f);
    m.add_tensor("decoder.output.weight", {dd, V}, GGML_TYPE_F32, s);
  }
  // Its rows have the encoder's width and not the decoder's, so they fit the encoder's output
  // before any projection.
  if (o.pos_emb) m.add_tensor("decoder.pos_emb.weight", {de, o.pos_rows}, GGML_TYPE_F32, 0.2f);
  // The width of the frames that cross-attention reads: the decoder's when a projection brings
  // them there, otherwise the encoder's own. With widths of 16 and 24, the k and v rows below are
  // 24 long with the projection and 16 without it.
  const int64_t cw = o.enc_proj ? dd : de;
  if (o.enc_proj) m.add_tensor("decoder.enc_proj.weight", {de, dd}, GGML_TYPE_F32, s);
  m.add_tensor("decoder.output_norm.weight", {dd}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(dd), 1.0f));
  const int64_t kvd = o.dec_kv * dhd;
  for (uint32_t i = 0; i < o.dec_layers; ++i) {
    const std::string l = "decoder.layers." + std::to_string(i) + ".";
    m.add_tensor(l + "attn_norm.weight", {dd}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(l + "attn.q.weight", {dd, dd}, GGML_TYPE_F32, s).add_tensor(l + "attn.k.weight", {dd, kvd}, GGML_TYPE_F32, s);
    m.add_tensor(l + "attn.v.weight", {dd, kvd}, GGML_TYPE_F32, s).add_tensor(l + "attn.o.weight", {dd, dd}, GGML_TYPE_F32, small);
    m.add_tensor(l + "cross_attn_norm.weight", {dd}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(l + "cross_attn.q.weight", {dd, dd}, GGML_TYPE_F32, s);
    m.add_tensor(l + "cross_attn.k.weight", {cw, kvd}, GGML_TYPE_F32, s);
    m.add_tensor(l + "cross_attn.v.weight", {cw, kvd}, GGML_TYPE_F32, s);
    m.add_tensor(l + "cross_attn.o.weight", {dd, dd}, GGML_TYPE_F32, small);
    m.add_tensor(l + "ffn_norm.weight", {dd}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(l + "ffn.fc1.weight", {dd, 2 * o.dec_ff}, GGML_TYPE_F32, s);
    // Only the first layer has feed-forward biases, so one model holds layers with and without
    // these tensors.
    if (i == 0) m.add_tensor(l + "ffn.fc1.bias", {2 * o.dec_ff}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(l + "ffn.fc2.weight", {o.dec_ff, dd}, GGML_TYPE_F32, small);
    if (i == 0) m.add_tensor(l + "ffn.fc2.bias", {dd}, GGML_TYPE_F32, small);
  }
  return m;
}

}  // namespace streaming_test
