// The index pipeline's file-level video understanding on the
// vision-language model: each call loads its own session, describes up to
// ten frames in one model call and releases the session before returning.
#pragma once

#include <memory>

namespace brelvo {
struct AppContext;
}

namespace brelvo::indexing::analysis {
class VideoUnderstander;
}

namespace brelvo::shot_comprehend {

// `app` (may be null) gives the model search its folders; it must outlive
// the understander.
std::shared_ptr<indexing::analysis::VideoUnderstander> make_video_understander(const AppContext* app);

}  // namespace brelvo::shot_comprehend
