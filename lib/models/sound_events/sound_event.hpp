// One sound event recognised in a media file's audio, as the analysis program
// reports it: a time span, the class the recogniser named (its identifier,
// name and model output index) and a confidence. The record layer stores
// events in this form after checking them against the label catalogue.
#pragma once

#include <cstdint>
#include <string>

namespace brelvo::soundevents_to_vec {

struct SoundEvent {
  std::string event_id;          // class identifier reported by the recogniser
  std::string label;             // class name reported by the recogniser
  double start_time = 0.0;       // seconds from the start of the media file
  double end_time = 0.0;         // seconds
  std::int64_t event_index = 0;  // model output index, 0 to 526
  double confidence = 0.0;       // 0 to 1
};

}  // namespace brelvo::soundevents_to_vec
