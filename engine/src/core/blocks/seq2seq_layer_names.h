// The per-layer tensor names of the speech encoder-decoder files laid out
// as "encoder.layers.N." and "decoder.layers.N." with "attn", "cross_attn"
// and "ffn.fc1" / "ffn.fc2" (both Moonshine recognisers read such files):
// the encoder layers' suffixes for core_audio_llm::bind_encoder and the
// decoder layers' roles for core_xdec::bind_layers. The feed-forward biases
// are the tensors a family may take as optional.
#pragma once

#include "core/blocks/audio_transformer_encoder.h"
#include "core/blocks/cross_decoder.h"

namespace orvikasr::core_seq2seq_names {

inline constexpr const char* kEncoderPrefix = "encoder.layers.";
inline constexpr const char* kDecoderPrefix = "decoder.layers.";

// One suffix per slot of core_audio_encoder::Layer (null: no such tensor).
inline constexpr const char* kEncoderSuffixes[core_audio_encoder::kLayerSlots] = {
    "attn_norm.weight", nullptr,        "attn.q.weight",  nullptr,       "attn.k.weight",   nullptr,
    "attn.v.weight",    nullptr,        "attn.o.weight",  nullptr,       "ffn_norm.weight", nullptr,
    "ffn.fc1.weight",   "ffn.fc1.bias", "ffn.fc2.weight", "ffn.fc2.bias"};
inline constexpr bool kEncoderBiases[core_audio_encoder::kLayerSlots] = {
    false, false, false, false, false, false, false, false, false, false, false, false, false, true, false, true};

inline const core_xdec::LayerRole kDecoderRoles[] = {
    {&core_xdec::Layer::norm_sa_w, "attn_norm.weight"},  {&core_xdec::Layer::sa_q_w, "attn.q.weight"},
    {&core_xdec::Layer::sa_k_w, "attn.k.weight"},        {&core_xdec::Layer::sa_v_w, "attn.v.weight"},
    {&core_xdec::Layer::sa_out_w, "attn.o.weight"},      {&core_xdec::Layer::norm_ca_w, "cross_attn_norm.weight"},
    {&core_xdec::Layer::ca_q_w, "cross_attn.q.weight"},  {&core_xdec::Layer::ca_k_w, "cross_attn.k.weight"},
    {&core_xdec::Layer::ca_v_w, "cross_attn.v.weight"},  {&core_xdec::Layer::ca_out_w, "cross_attn.o.weight"},
    {&core_xdec::Layer::norm_ff_w, "ffn_norm.weight"},   {&core_xdec::Layer::ff_in_w, "ffn.fc1.weight"},
    {&core_xdec::Layer::ff_in_b, "ffn.fc1.bias", true},  {&core_xdec::Layer::ff_out_w, "ffn.fc2.weight"},
    {&core_xdec::Layer::ff_out_b, "ffn.fc2.bias", true},
};

}  // namespace orvikasr::core_seq2seq_names
