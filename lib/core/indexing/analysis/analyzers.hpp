// The optional analysis parts an index run may call, gathered in one place.
// A null member is a part that is not available in this build or process:
// a run that needs it fails with that step's message, a run whose settings
// switch it off never looks at it. The objects are borrowed.
//
// A part that is lent but whose model file the user has not installed says
// so through its `missing_model`: the run then marks that step as skipped
// with the model it needs instead of running it.
#pragma once

#include <string>

namespace brelvo::indexing::analysis {

class VoiceActivityDetector;
class SceneVectorizer;
class FaceModels;
class SoundEventAnalyzer;
class EmotionAnalyzer;
class VideoUnderstander;

// A model file a part needs and the model search does not find.
struct MissingModel {
  std::string model_file;
  std::string reason;  // the search's own text
};

struct Analyzers {
  VoiceActivityDetector* voice_activity = nullptr;
  SceneVectorizer* scene_vectors = nullptr;
  FaceModels* faces = nullptr;
  SoundEventAnalyzer* sound_events = nullptr;
  EmotionAnalyzer* emotions = nullptr;
  VideoUnderstander* understanding = nullptr;
};

}  // namespace brelvo::indexing::analysis
