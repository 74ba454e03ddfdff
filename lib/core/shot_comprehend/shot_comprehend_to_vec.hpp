// Shot understanding for a whole video: the worker that loads one session
// and describes each shot's key frames in order, handing every result over a
// channel of capacity 1 (so it is at most one shot ahead of the store), and
// the shot row update made from a result.
//
// A reply that the strict reading refuses stores nothing for that shot: the
// worker logs the reason and goes on with the next shot. Every other failure
// ends the worker with its text; the abort flag gives the queue's sentinel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/shot_comprehend/shot_comprehend.hpp"
#include "models/shots/video_shots.hpp"

namespace brelvo::shot_comprehend_to_vec {

using models::video_shots::ShotVisualUpdate;

struct ShotFrames {
  std::int64_t shot_id = 0;
  std::int64_t shot_index = 0;
  std::vector<std::filesystem::path> frames;
};

struct ShotMessage {
  std::size_t position = 0;  // among the shots with frames, from 0
  std::int64_t shot_id = 0;
  std::int64_t shot_index = 0;
  std::vector<std::filesystem::path> frames;
  shot_comprehend::ShotComprehendResult result;  // normalized_json is the stored document
};

// A bounded channel of capacity 1 between the worker and the task. Either
// side may leave: `send` then answers false at once (or when the receiver
// leaves while it waits), `receive` answers none once the sender has closed
// and the slot is empty.
class ResultChannel {
 public:
  bool send(ShotMessage message);
  std::optional<ShotMessage> receive();
  void close_sender();
  void close_receiver();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<ShotMessage> slot_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

struct WorkerProgress {
  std::string message;
  std::int64_t shot_id = 0;
  std::int64_t shot_index = 0;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::uint32_t shot_percent = 0;
  std::uint32_t overall_percent = 0;
};
using WorkerProgressSink = std::function<void(const WorkerProgress&)>;

// Closes the channel's sending side when it returns, in every case.
Status run_deep_understanding_worker(const std::vector<ShotFrames>& shots,
                                     const shot_comprehend::ShotComprehendOptions& options,
                                     const std::atomic<bool>& abort, const WorkerProgressSink& progress,
                                     ResultChannel& channel, const AppContext* app = nullptr,
                                     const shot_comprehend::DescriberLoader& loader = {});

ShotVisualUpdate visual_update_from_result(std::int64_t shot_id, const shot_comprehend::ShotComprehendResult& result);

}  // namespace brelvo::shot_comprehend_to_vec
