// The speech-span detector the application lends the index run: the speech
// engine's FireRed VAD, its model file found by the shared model search with
// the application's model folders. A missing model fails the step with the
// search's text, which names "firered-vad.gguf" and the folders searched.
#pragma once

#include <memory>

#include "common/app_context.hpp"
#include "core/indexing/analysis/voice_activity.hpp"

namespace brelvo::indexing::analysis {

// `app` is borrowed (the application's own context, which outlives the
// object); the search reads its model folders at each call.
std::unique_ptr<VoiceActivityDetector> make_firered_voice_activity_detector(const AppContext* app);

}  // namespace brelvo::indexing::analysis
