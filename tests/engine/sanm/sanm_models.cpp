/*
 * Builds small GGUF models for three speech recognisers that share SANM encoder blocks, and sets
 * their deciding weights by hand so that the decoded text is known beforehand. Each builder writes
 * the metadata, the vocabulary and then the tensors, and takes the output width from the final
 * vocabulary size. Tensors given a full vector hold exact values, while those given one number
 * leave the contents to GgufModel. The encoders go through one block helper, so their tensor names
 * and shapes stay alike under different prefixes. A separate generator makes repeatable audio-like
 * samples.
 */
#include "sanm_models.hpp"

#include <cmath>
#include <random>

#include "core/text/bpe.h"
#include "engine/kit/successor_chain.hpp"

namespace sanm_test {

using orvikasr_testkit::GgufModel;

namespace {

std::vector<float> filled(size_t n, float v) { return std::vector<float>(n, v); }

// Weight 1 and bias 0 make the learned part of the norm an identity, so only the normalisation
// itself acts on the data.
void add_norm(GgufModel& m, const std::string& name, int64_t n) {
  // The language model's final norm follows another naming scheme and has a gain but no bias;
  // other names get the .w and .b pair.
  if (name == "output_norm") {
    m.add_tensor("output_norm.weight", {n}, GGML_TYPE_F32, filled(static_cast<size_t>(n), 1.0f));
    return;
  }
  m.add_tensor(name + ".w", {n}, GGML_TYPE_F32, filled(static_cast<size_t>(n), 1.0f));
  m.add_tensor(name + ".b", {n}, GGML_TYPE_F32, filled(static_cast<size_t>(n), 0.0f));
}

}  // namespace

// Shapes put the input width first, so {in_dim, 3 * d} maps in_dim values to query, key and value
// of width d in one matrix. With zero set, the matrices and any biases are 0 and the norms are
// identities, so the block's layers contribute nothing of their own. norm1 has width in_dim
// because it precedes the projection, norm2 has width d because it follows it.
void add_sanm_block(GgufModel& m, const std::string& prefix, int64_t in_dim, int64_t d, int64_t ffn, int64_t kernel,
                    bool zero, bool biases, ggml_type type) {
  auto mat = [&](const std::string& name, std::vector<int64_t> shape) {
    size_t n = 1;
    for (int64_t s : shape) n *= static_cast<size_t>(s);
    // Block types only where the rows are whole blocks.
    const bool matrix = shape.size() == 2 && name.find("fsmn") == std::string::npos &&
                        shape[0] % ggml_blck_size(type) == 0;
    // With a type of 32 values per block, a 64-wide row takes that type, but a 16-wide or 560-wide
    // row stays F32 because 560 % 32 is 16. Biases and the three-dimensional fsmn kernel stay F32
    // too.
    const ggml_type t = matrix ? type : GGML_TYPE_F32;
    if (zero) {
      m.add_tensor(prefix + name, shape, t, filled(n, 0.0f));
    } else {
      m.add_tensor(prefix + name, shape, t, 0.3f);
    }
  };
  if (zero) {
    add_norm(m, prefix + "norm1", in_dim);
    add_norm(m, prefix + "norm2", d);
  } else {
    m.add_tensor(prefix + "norm1.w", {in_dim}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(prefix + "norm1.b", {in_dim}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(prefix + "norm2.w", {d}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(prefix + "norm2.b", {d}, GGML_TYPE_F32, 0.1f);
  }
  mat("attn.qkv.w", {in_dim, 3 * d});
  mat("attn.out.w", {d, d});
  mat("attn.fsmn.w", {kernel, 1, d});
  mat("ffn.l1.w", {d, ffn});
  mat("ffn.l2.w", {ffn, d});
  if (biases) {
    mat("attn.qkv.b", {3 * d});
    mat("attn.out.b", {d});
    mat("ffn.l1.b", {ffn});
    mat("ffn.l2.b", {d});
  }
}

// A piece's position is its token id, and ParaformerOptions::piece indexes this list, so
// reordering changes what a test decodes. Id 3 is "ab@@", where the @@ suffix marks a piece that
// joins the next one.
std::vector<std::string> paraformer_vocab() { return {"<blank>", "<s>", "</s>", "ab@@", "ok", "c", "de", "7", "<unk>"}; }

GgufModel paraformer(const ParaformerOptions& o) {
  GgufModel m("paraformer", o.seed);
  // 560 is lfr_m 7 times 80 values per frame, so it has to change together with lfr_m.
  const int64_t d = 8, ffn = 16, d_lfr = 560;
  const std::vector<std::string> vocab = paraformer_vocab();
  const int64_t V = static_cast<int64_t>(vocab.size());
  m.set_u32("paraformer.d_model", 8).set_u32("paraformer.n_heads", 2).set_u32("paraformer.n_enc_blocks0", 1);
  m.set_u32("paraformer.n_enc_blocks", 1).set_u32("paraformer.sanm_kernel", 3).set_u32("paraformer.n_dec_blocks", 1);
  m.set_u32("paraformer.vocab_size", static_cast<uint32_t>(V)).set_u32("paraformer.lfr_m", 7);
  m.set_u32("paraformer.lfr_n", 6).set_str_array("tokenizer.tokens", vocab);
  // Without the option the two tensors are absent from the model, not present as an identity.
  if (o.cmvn) {
    m.add_tensor("paraformer.cmvn_shift", {d_lfr}, GGML_TYPE_F32, filled(d_lfr, -8.0f));
    m.add_tensor("paraformer.cmvn_scale", {d_lfr}, GGML_TYPE_F32, filled(d_lfr, 0.25f));
  }
  // The first block narrows 560 to 8; the second keeps 8, as later blocks take the encoder width
  // as input.
  add_sanm_block(m, "paraformer.enc0.blk.0.", d_lfr, d, ffn, 3, false);
  add_sanm_block(m, "paraformer.enc.blk.0.", d, d, ffn, 3, false);
  add_norm(m, "paraformer.enc.after_norm", d);
  // Convolution and output weights are zero, so the predictor's logit is o.cif_logit at every
  // frame whatever the encoder produces.
  m.add_tensor("paraformer.cif.conv.w", {3, d, d}, GGML_TYPE_F32, filled(3 * d * d, 0.0f));
  m.add_tensor("paraformer.cif.conv.b", {d}, GGML_TYPE_F32, filled(d, 0.0f));
  m.add_tensor("paraformer.cif.out.w", {d}, GGML_TYPE_F32, filled(d, 0.0f));
  m.add_tensor("paraformer.cif.out.b", {1}, GGML_TYPE_F32, std::vector<float>{o.cif_logit});
  const std::string p = "paraformer.dec.blk.0.";
  add_norm(m, p + "norm1", d);
  m.add_tensor(p + "ffn.l1.w", {d, ffn}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "ffn.l1.b", {ffn}, GGML_TYPE_F32, 0.1f);
  // This norm is as wide as the hidden layer, 16, because it sits between l1 and l2.
  add_norm(m, p + "ffn.norm", ffn);
  m.add_tensor(p + "ffn.l2.w", {ffn, d}, GGML_TYPE_F32, 0.3f);
  add_norm(m, p + "norm2", d);
  m.add_tensor(p + "fsmn.w", {3, 1, d}, GGML_TYPE_F32, 0.3f);
  add_norm(m, p + "norm3", d);
  m.add_tensor(p + "cross.q.w", {d, d}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "cross.q.b", {d}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(p + "cross.kv.w", {d, 2 * d}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "cross.kv.b", {2 * d}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(p + "cross.out.w", {d, d}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "cross.out.b", {d}, GGML_TYPE_F32, 0.1f);
  if (o.post) {
    add_norm(m, "paraformer.dec.post.norm1", d);
    m.add_tensor("paraformer.dec.post.ffn.l1.w", {d, ffn}, GGML_TYPE_F32, 0.3f);
    m.add_tensor("paraformer.dec.post.ffn.l1.b", {ffn}, GGML_TYPE_F32, 0.1f);
    add_norm(m, "paraformer.dec.post.ffn.norm", ffn);
    m.add_tensor("paraformer.dec.post.ffn.l2.w", {ffn, d}, GGML_TYPE_F32, 0.3f);
  }
  add_norm(m, "paraformer.dec.after_norm", d);
  // Zero weights leave the bias as the only source of the logits, so every decoder position
  // prefers o.piece, at 5 against 0. The piece indexes the bias vector directly and must lie in 0
  // to 8.
  m.add_tensor("paraformer.dec.output.w", {d, V}, GGML_TYPE_F32, filled(static_cast<size_t>(d * V), 0.0f));
  std::vector<float> bias(static_cast<size_t>(V), 0.0f);
  bias[static_cast<size_t>(o.piece)] = 5.0f;
  m.add_tensor("paraformer.dec.output.b", {V}, GGML_TYPE_F32, bias);
  return m;
}

// Names the token for one query row. Ids without a case still get a distinct name, for example 5
// gives "<|q5|>", so a wrong row shows up in the decoded text.
std::string sensevoice_tag(int32_t id) {
  switch (id) {
    case 0: return "<|auto|>";
    case 1: return "<|Speech|>";
    case 2: return "<|NEUTRAL|>";
    case 3: return "<|zh|>";
    case 4: return "<|en|>";
    case 7: return "<|yue|>";
    case 11: return "<|ja|>";
    case 12: return "<|ko|>";
    case 13: return "<|nospeech|>";
    case 14: return "<|withitn|>";
    case 15: return "<|woitn|>";
    default: return "<|q" + std::to_string(id) + "|>";
  }
}

GgufModel sensevoice_tags() {
  GgufModel m("sensevoice", 5);
  // The width is lfr_m 2 times 8 mels. It must also be at least the number of rows, since each
  // query row claims a dimension of its own.
  const int64_t d = 16, rows = 16;
  std::vector<std::string> vocab = {"<blank>",
                                    "\xE2\x96\x81"
                                    "hi"};
  // Two pieces come before the tags, so row r is token 2 + r: row 3, "<|zh|>", is token 5. The CTC
  // weights below rely on that offset.
  for (int32_t r = 0; r < rows; ++r) vocab.push_back(sensevoice_tag(r));
  const int64_t V = static_cast<int64_t>(vocab.size());
  m.set_u32("sensevoice.n_mels", 8).set_u32("sensevoice.lfr_m", 2).set_u32("sensevoice.lfr_n", 2);
  m.set_u32("sensevoice.d_model", 16).set_u32("sensevoice.n_heads", 2).set_u32("sensevoice.n_blocks_base", 1);
  m.set_u32("sensevoice.n_blocks_tp", 1).set_u32("sensevoice.sanm_kernel", 3);
  m.set_u32("sensevoice.vocab_size", static_cast<uint32_t>(V)).set_u32("sensevoice.blank_id", 0);
  m.set_str_array("tokenizer.ggml.tokens", vocab);
  add_sanm_block(m, "sensevoice.enc.blk.0.", d, d, 8, 3, true);
  add_sanm_block(m, "sensevoice.enc.blk.1.", d, d, 8, 3, true);
  add_norm(m, "sensevoice.enc.after_norm", d);
  add_norm(m, "sensevoice.enc.tp_norm", d);
  std::vector<float> q(static_cast<size_t>(d * rows), 0.0f);
  // Row r is one-hot at dimension r, which lets the CTC matrix recognise the row.
  for (int64_t r = 0; r < rows; ++r) q[static_cast<size_t>(r * d + r)] = 10.0f;
  m.add_tensor("sensevoice.query_embed.w", {d, rows}, GGML_TYPE_F32, q);
  std::vector<float> w(static_cast<size_t>(d * V), 0.0f);
  // A one-hot row of 16 normalised to unit variance peaks at about 3.87, so its tag scores 10 *
  // 3.87 - 25 = 13.7 and beats the 1.0 of token 1. Where no dimension stands out like that, token
  // 1 wins.
  std::vector<float> b(static_cast<size_t>(V), -25.0f);
  b[1] = 1.0f;  // the blank stays far below: a beam then reads one word, not a run of them
  for (int64_t r = 0; r < rows; ++r) w[static_cast<size_t>((2 + r) * d + r)] = 10.0f;
  m.add_tensor("sensevoice.ctc.w", {d, V}, GGML_TYPE_F32, w);
  m.add_tensor("sensevoice.ctc.b", {V}, GGML_TYPE_F32, b);
  m.add_tensor("sensevoice.cmvn_shift", {d}, GGML_TYPE_F32, filled(d, 0.0f));
  // Zero scale with zero shift wipes out the features, so the audio's content cannot alter the
  // result.
  m.add_tensor("sensevoice.cmvn_scale", {d}, GGML_TYPE_F32, filled(d, 0.0f));
  return m;
}

// Gives the printable character that byte-level BPE uses for a raw byte, as UTF-8. b indexes the
// table and must be 0 to 255.
std::string byte_piece(int b) {
  std::string s;
  orvikasr::core_bpe::append_utf8(s, static_cast<uint32_t>(orvikasr::core_bpe::byte_encoder()[static_cast<size_t>(b)]));
  return s;
}

GgufModel funasr(const FunasrOptions& o) {
  GgufModel m("funasr", o.seed);
  const int64_t d = o.llm_d, d_lfr = 16, A = o.llm_d, hd = o.head_dim, ff = o.ff, enc_d = 16;
  std::vector<std::string> vocab;
  // The bytes come first, so a byte's id is its value; "<|im_start|>" is then 256 and "hello" 259.
  // The kFunasr ids are constants and do not follow if a piece is inserted.
  for (int b = 0; b < 256; ++b) vocab.push_back(byte_piece(b));
  vocab.push_back("<|im_start|>");
  vocab.push_back("<|im_end|>");
  vocab.push_back("<|endoftext|>");
  vocab.push_back("hello");
  vocab.push_back(byte_piece(' ') + "world");
  vocab.push_back("<|other|>");
  while (static_cast<int64_t>(vocab.size()) < o.vocab) vocab.push_back("<|pad" + std::to_string(vocab.size()) + "|>");
  // Counted after padding, because o.vocab is only a minimum: 264 adds "<|pad262|>" and
  // "<|pad263|>", while 262 or less adds none.
  const int32_t V = static_cast<int32_t>(vocab.size());
  m.set_u32("funasr.n_mels", 8).set_u32("funasr.lfr_m", 2).set_u32("funasr.lfr_n", 2);
  m.set_u32("funasr.d_model", 16).set_u32("funasr.n_heads", 2).set_u32("funasr.n_blocks_base", 1);
  m.set_u32("funasr.n_blocks_tp", 1).set_u32("funasr.sanm_kernel", 3).set_u32("funasr.ada_d_out", static_cast<uint32_t>(A));
  m.set_u32("funasr.ada_n_layers", 1).set_u32("funasr.llm.n_layers", o.llm_layers);
  m.set_u32("funasr.llm.d_model", static_cast<uint32_t>(d)).set_u32("funasr.llm.n_heads", static_cast<uint32_t>(o.llm_heads));
  m.set_u32("funasr.llm.n_kv_heads", static_cast<uint32_t>(o.llm_kv_heads));
  m.set_u32("funasr.llm.head_dim", static_cast<uint32_t>(hd)).set_f32("funasr.llm.rope_theta", 10000.0f);
  m.set_f32("funasr.llm.rms_norm_eps", 1e-6f).set_u32("funasr.llm.vocab_size", static_cast<uint32_t>(V));
  m.set_u32("funasr.llm.max_pos", 4096).set_u32("funasr.eos_token_id", kFunasrEos);
  m.set_bool("funasr.use_low_frame_rate", true);
  // With no merges, no rule can join the bytes of ordinary text into "hello".
  m.set_str_array("tokenizer.ggml.tokens", vocab).set_str_array("tokenizer.ggml.merges", {});
  add_sanm_block(m, "funasr.enc.blk.0.", d_lfr, enc_d, 24, 3, false);
  add_sanm_block(m, "funasr.enc.blk.1.", enc_d, enc_d, 24, 3, false);
  add_norm(m, "funasr.enc.after_norm", enc_d);
  add_norm(m, "funasr.enc.tp_norm", enc_d);
  m.add_tensor("funasr.adaptor.linear1.w", {enc_d, 32}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("funasr.adaptor.linear1.b", {32}, GGML_TYPE_F32, 0.1f);
  // The adaptor must end at A, the language model's width, since its output stands beside token
  // embeddings.
  m.add_tensor("funasr.adaptor.linear2.w", {32, A}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("funasr.adaptor.linear2.b", {A}, GGML_TYPE_F32, 0.1f);
  const std::string a = "funasr.adaptor.blk.0.";
  add_norm(m, a + "norm1", A);
  add_norm(m, a + "norm2", A);
  for (const char* p : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
    m.add_tensor(a + p + ".w", {A, A}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(a + p + ".b", {A}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor(a + "ffn.l1.w", {A, 8}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(a + "ffn.l1.b", {8}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(a + "ffn.l2.w", {8, A}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(a + "ffn.l2.b", {A}, GGML_TYPE_F32, 0.1f);
  // The plan starts from the newline, so the first scripted token is the newline's successor. An
  // empty script with o.end set gives newline, hello, world, end.
  std::vector<int32_t> plan = {kFunasrNewline};
  const std::vector<int32_t> script = o.script.empty() ? std::vector<int32_t>{kFunasrHello, kFunasrWorld} : o.script;
  plan.insert(plan.end(), script.begin(), script.end());
  if (o.end) plan.push_back(kFunasrEos);
  const auto chain = orvikasr_testkit::SuccessorChain::plan(V, plan, kFunasrEos);
  // Embedding and head come from the same chain and the same d; they work only as a pair.
  m.add_tensor("token_embd.weight", {d, V}, GGML_TYPE_F32, chain.embedding(static_cast<int32_t>(d)));
  m.add_tensor("output.weight", {d, V}, GGML_TYPE_F32, chain.head(static_cast<int32_t>(d)));
  add_norm(m, "output_norm", d);
  for (uint32_t l = 0; l < o.llm_layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    m.add_tensor(p + "attn_norm.weight", {d}, GGML_TYPE_F32, filled(d, 1.0f));
    // Head width is set on its own, so qh need not equal d. Unlike the encoder helper, nothing
    // here falls back to F32: for a block type, d, qh and ff must be multiples of its block size.
    const int64_t qh = o.llm_heads * hd, kvh = o.llm_kv_heads * hd;
    m.add_tensor(p + "attn_q.weight", {d, qh}, o.type, 0.5f);
    m.add_tensor(p + "attn_k.weight", {d, kvh}, o.type, 0.5f);
    m.add_tensor(p + "attn_v.weight", {d, kvh}, o.type, 0.5f);
    // This matrix and ffn_down write back into the residual stream. Their tiny scale leaves the
    // token embedding nearly intact on its way to the head, so the chain decides the next token.
    m.add_tensor(p + "attn_output.weight", {qh, d}, o.type, 1e-4f);
    m.add_tensor(p + "attn_q_norm.weight", {hd}, GGML_TYPE_F32, filled(hd, 1.0f));
    m.add_tensor(p + "attn_k_norm.weight", {hd}, GGML_TYPE_F32, filled(hd, 1.0f));
    m.add_tensor(p + "ffn_norm.weight", {d}, GGML_TYPE_F32, filled(d, 1.0f));
    m.add_tensor(p + "ffn_gate.weight", {d, ff}, o.type, 0.5f);
    m.add_tensor(p + "ffn_up.weight", {d, ff}, o.type, 0.5f);
    m.add_tensor(p + "ffn_down.weight", {ff, d}, o.type, 1e-4f);
  }
  return m;
}

// Each sample keeps 0.6 of the previous one, which makes neighbours correlated as in real sound.
// The carried part stays within amp / (1 - 0.6) = 2.5 * amp and the sine adds 0.2 * amp, so amp
// 0.1 stays within 0.27. amp must not be negative; the same seed repeats the signal.
std::vector<float> noise(size_t n, uint32_t seed, float amp) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amp, amp);
  std::vector<float> out(n);
  float prev = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    prev = 0.6f * prev + u(rng);
    // The sine, about 126 samples long, goes only into the output; adding it to prev would feed it
    // back and break that bound.
    out[i] = prev + 0.2f * amp * std::sin(static_cast<float>(i) * 0.05f);
  }
  return out;
}

}  // namespace sanm_test
