// Beat This: the loader of the beat and downbeat tracker (a log-mel front
// end, three blocks of partial attention along frequency and time, six
// transformer layers and a beat/downbeat head). It requires the mel
// filterbank stored in the file and every tensor of the network.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct beat_this_context;

// Null for a null path or a file it refuses; n_threads 0 or below means 4.
struct beat_this_context* beat_this_init(const char* path, int32_t n_threads);
void beat_this_free(struct beat_this_context* ctx);

#ifdef __cplusplus
}
#endif
