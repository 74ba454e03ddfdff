// Shared pieces of the media record tests: a workspace's vector and content
// databases in a checked temporary folder, and builders of shots, key frames
// and faces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "models/db/db_fixture.hpp"
#include "models/db/pool.hpp"
#include "models/faces/face_occurrences.hpp"
#include "models/shots/video_shots.hpp"

namespace brelvo::models::test {

// 2048 floats: `head` first, zeros after.
std::vector<float> frame_vector(std::initializer_list<float> head);
std::vector<float> face_vector(std::size_t dims, std::initializer_list<float> head);

// The model the key frames of `keyframe` record, and the searches query with.
video_shots::VectorModel frame_model();

video_shots::VideoShotInput shot(std::int64_t index);
video_shots::KeyframeInput keyframe(std::int64_t shot_index, std::string position, std::int64_t timestamp_ms,
                                    std::vector<float> embedding = frame_vector({1.0f}));
face_embeddings::VideoFaceOccurrenceInput face(std::int64_t shot_index, std::optional<std::int64_t> cluster,
                                               std::vector<float> embedding = face_vector(512, {1.0f}));

class VectorDbTest : public db::test::DbTest {
 protected:
  void SetUp() override;

  std::filesystem::path path() const { return dir.path() / "ws" / ".brelvo" / "vec.sqlite"; }
  const db::Pool& pool() const { return *pool_; }
  db::Connection conn() const { return db::test::open_existing(path()); }
  std::string scalar(const std::string& sql) const;

  // Stores shots 0..count-1 of the video with one "middle" key frame each.
  void store_shots(std::int64_t video_id, int count);

 private:
  std::optional<db::Pool> pool_;
};

class ContentDbTest : public db::test::DbTest {
 protected:
  void SetUp() override;

  std::filesystem::path path() const { return dir.path() / "ws" / ".brelvo" / "db.sqlite"; }
  const db::Pool& pool() const { return *pool_; }
  db::Connection conn() const { return db::test::open_existing(path()); }
  std::string scalar(const std::string& sql) const;
  void exec(const std::string& sql) const;

  // A media file of workspace `workspace_id` (created when missing).
  std::int64_t add_media_file(const std::string& name, std::int64_t workspace_id = 1);

 private:
  std::optional<db::Pool> pool_;
};

}  // namespace brelvo::models::test
