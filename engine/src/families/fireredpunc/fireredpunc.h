// The FireRed punctuation restorer: a BERT-style token classifier that puts
// punctuation marks after the words of recognised text (Chinese, English or
// mixed) and then fixes sentence-start case and the pronoun "I".
//
// Model file ("general.architecture" = "fireredpunc"): the post-norm
// encoder tensors of core_text_encoder.h, "cls.weight" [H, classes] and
// "cls.bias" [classes]; keys "fireredpunc.hidden_size", ".n_heads",
// ".n_layers", ".max_seq_len" (above 2), ".n_classes", ".cls_id",
// ".pad_id", ".unk_id", ".use_sentencepiece", ".max_piece_bytes",
// ".labels" (the mark of each class, class 0 none), and the vocabulary
// "tokenizer.ggml.tokens" with "tokenizer.ggml.scores" (unigram models).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct fireredpunc_context;

// Null after a message on standard error.
struct fireredpunc_context* fireredpunc_init_from_file(const char* path, int n_threads);
// The punctuated text (malloc'd; the caller frees it), or null for a null argument.
char* fireredpunc_process(struct fireredpunc_context* ctx, const char* text);
void fireredpunc_free(struct fireredpunc_context* ctx);

#ifdef __cplusplus
}
#endif
