// The PCS restorer: punctuation after and before words, sentence
// boundaries and per-character capitalisation for recognised text, from a
// multilingual RoBERTa-style token classifier with four heads.
//
// Model file ("general.architecture" = "pcs"): the post-norm encoder
// tensors of core_text_encoder.h; heads "post.0", "post.1", "pre.0",
// "pre.1", "sbd.0", "sbd.1", "cap.0", "cap.1" (".weight" [in, out], ".bias"
// optional) and the optional "punct_embd.weight" [E, n_post]; keys
// "pcs.hidden_size", ".n_heads", ".n_layers", ".max_seq_len" (above 2),
// ".n_post", ".n_pre" (2 or more), ".pad_id", ".bos_id", ".eos_id",
// ".unk_id", ".max_piece_bytes", ".post_labels", ".pre_labels", and the
// unigram vocabulary "tokenizer.ggml.tokens" / "tokenizer.ggml.scores".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct pcs_context;

// Null after a message on standard error.
struct pcs_context* pcs_init_from_file(const char* path, int n_threads);
// The restored text (malloc'd; the caller frees it), or null for a null argument.
char* pcs_process(struct pcs_context* ctx, const char* text);
void pcs_free(struct pcs_context* ctx);

#ifdef __cplusplus
}
#endif
