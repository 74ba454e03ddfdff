// TabCNN: the loader of the guitar-tablature transcriber (three convolution
// layers and a dense layer over constant-Q frames, and a head of one class
// per string). It parses the tuning, checks the head against the strings
// and classes, and builds the constant-Q kernel bank.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tabcnn_context;

// Null for a null path or a file it refuses; n_threads below 1 means 4.
struct tabcnn_context* tabcnn_init(const char* path, int32_t n_threads);
void tabcnn_free(struct tabcnn_context* ctx);

#ifdef __cplusplus
}
#endif
