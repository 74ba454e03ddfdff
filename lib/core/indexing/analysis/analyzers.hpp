// The optional analysis parts an index run may call, gathered in one place.
// A null member is a part that is not available in this build or process:
// a run that needs it fails with that step's message, a run whose settings
// switch it off never looks at it. The objects are borrowed.
#pragma once

namespace brelvo::indexing::analysis {

class VoiceActivityDetector;
class SceneVectorizer;
class FaceModels;
class SoundEventAnalyzer;
class EmotionAnalyzer;
class VideoUnderstander;

struct Analyzers {
  VoiceActivityDetector* voice_activity = nullptr;
  SceneVectorizer* scene_vectors = nullptr;
  FaceModels* faces = nullptr;
  SoundEventAnalyzer* sound_events = nullptr;
  EmotionAnalyzer* emotions = nullptr;
  VideoUnderstander* understanding = nullptr;
};

}  // namespace brelvo::indexing::analysis
