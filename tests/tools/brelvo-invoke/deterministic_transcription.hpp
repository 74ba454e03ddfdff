// Transcription parts with fixed answers, which brelvo-invoke lends the
// transcription commands when BRELVO_INVOKE_ANALYSIS=deterministic:
//   - speaker identification names every segment "speaker-1" and stores the
//     transcript again;
//   - the subtitle text encoder turns each text into a unit vector made
//     from its bytes (same text, same vector; "query: " and "passage: "
//     texts of the same words meet), model path "deterministic-e5".
#pragma once

#include <memory>

#include "core/transcription/services.hpp"

namespace brelvo::testkit {

std::shared_ptr<transcription::TranscriptionServices> make_deterministic_transcription_services();

}  // namespace brelvo::testkit
