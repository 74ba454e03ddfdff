/* The face record as a C compiler lays it out: the interface is used from C
 * too, so its layout is checked here and reported to the test. */
#include <stddef.h>

#include "orvikembed.h"

_Static_assert(sizeof(orvikembed_face) == 80, "a face record is 80 bytes");
_Static_assert(offsetof(orvikembed_face, landmarks) == 20, "landmarks follow the box and score");
_Static_assert(offsetof(orvikembed_face, embedding) == 64, "the embedding pointer");
_Static_assert(offsetof(orvikembed_face, embedding_dim) == 72, "the embedding length");
_Static_assert(offsetof(orvikembed_face, reserved) == 76, "the reserved bytes");

void face_record_layout_from_c(size_t out[6]) {
  out[0] = sizeof(orvikembed_face);
  out[1] = offsetof(orvikembed_face, score);
  out[2] = offsetof(orvikembed_face, landmarks);
  out[3] = offsetof(orvikembed_face, embedding);
  out[4] = offsetof(orvikembed_face, embedding_dim);
  out[5] = offsetof(orvikembed_face, reserved);
}
