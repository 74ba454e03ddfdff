/*
 * Builds four tiny GGUF models in memory, each with an architecture name, a few hyper-parameters
 * and a handful of tensors only a few elements wide. Every function returns a fresh model by
 * value, so a caller can add, retype or overwrite entries and write the result without affecting
 * other tests. The keys and the tensor shapes depend on each other: a changed width or layer count
 * has to be followed through the shapes and block indices below it.
 */
#include "engine/tts_kv_loaders/kv_models.hpp"

#include <string>

namespace tts_kv_models {

using orvikasr_testkit::GgufModel;

// Width 16 over 2 heads gives a head width of 8, which no key states. The key norm {8} follows
// from it, as does the 16 x 16 query matrix (2 heads x 8).
GgufModel mio_model() {
  GgufModel m("miotts");
  m.set_u32("miotts.block_count", 2).set_u32("miotts.attention.head_count", 2);
  m.set_u32("miotts.attention.head_count_kv", 1).set_u32("miotts.embedding_length", 16);
  m.set_u32("miotts.feed_forward_length", 32).set_u32("miotts.vocab_size", 8);
  m.set_u32("miotts.codec.wave_prenet_layers", 1).set_u32("miotts.codec.wave_decoder_layers", 1);
  m.set_u32("miotts.codec.global_dim", 4);
  m.add_tensor("token_embd.weight", {16, 8}, GGML_TYPE_F16).add_tensor("output_norm.weight", {16});
  for (int l = 0; l < 2; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    m.add_tensor(b + "attn_norm.weight", {16}).add_tensor(b + "attn_q.weight", {16, 16}, GGML_TYPE_F16);
    // No attn_k is stored in either layer; the loading test relies on finding that pointer null.
    m.add_tensor(b + "attn_k_norm.weight", {8});
  }
  m.add_tensor("codec.local_quantizer.proj_out.weight", {16, 8}).add_tensor("codec.local_quantizer.proj_out.bias", {8});
  m.add_tensor("codec.wave_prenet.layers.0.attention.wq.weight", {16, 16});
  m.add_tensor("codec.wave_decoder.layers.0.ffn_norm.condition_proj.1.bias", {16});
  m.add_tensor("codec.wave_prior_net.blocks.1.conv2.weight", {3, 16, 16}, GGML_TYPE_F16);
  m.add_tensor("codec.istft_head.out.weight", {16, 8});
  return m;
}

// Block, embedding and head indices stay below their counts: encoder layer 1 of 2, decoder layer 0
// of 2, embedding 1 and head 0 of 2.
GgufModel dia_model() {
  GgufModel m("dia");
  m.set_u32("dia.encoder.layers", 2).set_u32("dia.decoder.layers", 2).set_u32("dia.decoder.output_heads", 2);
  m.set_u32("dia.attn_head_size", 4).set_u32("dia.decoder.attn_heads", 2);
  m.set_u32("dia.decoder.max_generation_size", 8).set_u32("dia.encoder.max_context_length", 4);
  m.add_tensor("dia.encoder.embedding", {16, 8}).add_tensor("dia.encoder.norm", {16});
  m.add_tensor("dia.encoder.layers.1.post_sa_norm", {16}).add_tensor("dia.decoder.layers.0.cross_k_proj", {16, 16});
  m.add_tensor("dia.decoder.embeddings.1", {16, 8}).add_tensor("dia.decoder.heads.0", {16, 8});
  m.add_tensor("dia.decoder.norm", {16});
  return m;
}

GgufModel csm_model() {
  GgufModel m("csm");
  m.set_u32("csm.backbone.n_layers", 2).set_u32("csm.backbone.head_dim", 32).set_u32("csm.backbone.n_kv_heads", 1);
  m.set_u32("csm.depth.n_layers", 1).set_u32("csm.depth.head_dim", 8).set_u32("csm.depth.n_kv_heads", 1);
  m.set_u32("csm.audio_num_codebooks", 3).set_u32("csm.mimi.n_layers", 1).set_u32("csm.mimi.n_quantizers", 3);
  m.set_u32("csm.backbone.max_pos", 64);
  // The prefixes match the layer counts set above, two for the backbone and one for the depth
  // decoder.
  for (const char* p : {"backbone.blk.0.", "backbone.blk.1.", "depth.blk.0."}) {
    m.add_tensor(std::string(p) + "attn_norm.weight", {16}).add_tensor(std::string(p) + "attn_q.weight", {16, 16});
  }
  m.add_tensor("backbone.text_embd.weight", {16, 8});
  m.add_tensor("mimi.decoder.model.5.conv2.weight", {4, 2, 3}).add_tensor("mimi.upsample.conv3.bias", {2});
  m.add_tensor("mimi.quantizer.rvq_rest.vq.layers.1._codebook.embedding", {8, 4});
  return m;
}

// Only the two flow-matching matrices take `fm_type`; the norm between them and the talker keep
// their own types. Their rows are 32 long, a whole block for ggml's 32-element quantised types
// such as Q8_0, so those can be passed as well.
GgufModel tada_model(ggml_type fm_type) {
  GgufModel m("tada");
  m.set_u32("tada.talker.n_layers", 1).set_u32("tada.talker.d_model", 32).set_u32("tada.talker.n_heads", 1);
  m.set_u32("tada.talker.n_kv_heads", 1).set_u32("tada.talker.head_dim", 32).set_u32("tada.head_layers", 1);
  m.add_tensor("talker.token_embd.weight", {32, 8}, GGML_TYPE_F16).add_tensor("talker.output_norm.weight", {32});
  m.add_tensor("talker.blk.0.attn_q.weight", {32, 32});
  m.add_tensor("tada.fm_head.noisy_proj.weight", {32, 4}, fm_type);
  m.add_tensor("tada.fm_head.blk.0.ffn_up.weight", {32, 8}, fm_type);
  m.add_tensor("tada.fm_head.blk.0.norm.weight", {32});
  return m;
}

}  // namespace tts_kv_models
