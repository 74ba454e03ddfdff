// Face vector checks, the dimension configuration and person centroids.
#include "models/faces/face_vectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "media_fixture.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::models::face_embeddings {
namespace {

using test::face;
using test::face_vector;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Used for bad arguments, such as a dimension out of range. A refused rebuild is reported without
// this prefix.
const std::string kVectorsWrap = "Face vector database operation failed: ";

class FaceVectorsTest : public test::VectorDbTest {
 protected:
  // Reads the CREATE statement that SQLite keeps for the table, where the vector size appears as
  // float[N].
  std::string table_sql(const std::string& table) {
    return scalar("SELECT sql FROM sqlite_master WHERE name = '" + table + "'");
  }
};

TEST(FaceVectorRules, ChecksLengthThenFinitenessThenZero) {
  struct Case {
    std::vector<float> v;
    std::string message;
  };
  // 600 values pass the length check, so the infinity is what gets reported. The cases below
  // follow the order of the checks.
  std::vector<float> inf_long(600, 1.0f);
  inf_long[3] = std::numeric_limits<float>::infinity();
  // The last case holds a value that is not exactly zero: 1e-4 alone is still refused as a zero
  // vector, so the check works with a margin.
  for (const Case& c : std::vector<Case>{
           {{}, "invalid face embedding dimension: 0"},
           {std::vector<float>(65537, 1.0f), "invalid face embedding dimension: 65537"},
           {inf_long, "face embedding contains non-finite values"},
           {std::vector<float>(512, 0.0f), "face embedding cannot be a zero vector"},
           {{1e-4f}, "face embedding cannot be a zero vector"},
       }) {
    Status s = validate_vector(c.v);
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_EQ(s.error(), c.message);
  }
  // 65536 is the largest size accepted; 65537 above is the first one refused.
  EXPECT_TRUE(validate_vector(std::vector<float>(65536, 1.0f)).ok());
  EXPECT_TRUE(validate_dimension(65536).ok());
  // Numbers are written in short form: 0.55f gives 0.55 and not its longer exact value, and 1e-7
  // keeps its exponent.
  EXPECT_EQ(*vector_json(std::vector<float>{0.55f, -1.0f, 1e-7f}), "[0.55,-1,1e-07]");
}

TEST(FaceVectorRules, NormalizeRefusesAnEmptyCentroid) {
  std::vector<float> v{3.0f, 4.0f};
  // The length of (3, 4) is 5, so the vector becomes (0.6, 0.8). It is changed in place.
  ASSERT_TRUE(normalize(v).ok());
  EXPECT_THAT(v, ElementsAre(0.6f, 0.8f));
  // The loop variable is a copy because normalize needs a vector it can modify, and the elements
  // of an initializer list are const.
  for (std::vector<float> bad : {std::vector<float>{}, std::vector<float>{0.0f, 0.0f}}) {
    EXPECT_EQ(normalize(bad).error(), "cannot normalize an empty face centroid");
  }
}

TEST_F(FaceVectorsTest, AskingForTheStoredDimensionChangesNothing) {
  // The table definition and the timestamp are taken together, so a changed definition or a
  // touched configuration row would both show up.
  const std::string before = table_sql("face_embeddings") + scalar("SELECT updated_at FROM face_embedding_config");
  ASSERT_TRUE(ensure_face_embedding_dimension(pool(), 512).ok());
  EXPECT_EQ(table_sql("face_embeddings") + scalar("SELECT updated_at FROM face_embedding_config"), before);
}

TEST_F(FaceVectorsTest, AnEmptyDatabaseIsRebuiltForAnotherDimension) {
  // A fresh database is set to 512 but holds no vectors, so nothing is lost by rebuilding both the
  // face and the person table.
  ASSERT_TRUE(ensure_face_embedding_dimension(pool(), 256).ok());
  EXPECT_THAT(table_sql("face_embeddings"), HasSubstr("float[256]"));
  EXPECT_THAT(table_sql("person_embeddings"), HasSubstr("float[256]"));
  EXPECT_EQ(scalar("SELECT model_name || ',' || dimension FROM face_embedding_config WHERE id = 1"),
            "auraface-v1-f16,256");
  // Storing a vector of 256 values shows that the rebuilt table takes the new size.
  ASSERT_TRUE(upsert_person_embedding(pool(), 3, face_vector(256, {1.0f})).ok());
}

TEST_F(FaceVectorsTest, ARebuildIsRefusedOnceFacesExist) {
  store_shots(1, 1);
  // One stored face is enough to block the rebuild. The table must still be declared with 512
  // afterwards.
  ASSERT_TRUE(replace_video_face_occurrences(pool(), 1, std::vector{face(0, 0)}).ok());
  Status s = ensure_face_embedding_dimension(pool(), 256);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "Stored face vectors use 512 dimensions but the current AuraFace model outputs 256; rebuild the face "
            "index before changing dimensions");
  EXPECT_THAT(table_sql("face_embeddings"), HasSubstr("float[512]"));
}

TEST_F(FaceVectorsTest, AMissingConfigurationWithAPersonVectorReadsUnknown) {
  // There are no faces here: a person vector by itself must also count as stored data.
  ASSERT_TRUE(upsert_person_embedding(pool(), 2, face_vector(512, {1.0f})).ok());
  {
    // Without its configuration row the stored size cannot be named, so the message says "unknown"
    // and the rebuild is still refused. The block closes this connection before the next call.
    db::Connection c = conn();
    ASSERT_TRUE(c.execute("DELETE FROM face_embedding_config").ok());
  }
  EXPECT_THAT(ensure_face_embedding_dimension(pool(), 256).error(),
              HasSubstr("Stored face vectors use unknown dimensions but the current AuraFace model outputs 256"));
}

TEST_F(FaceVectorsTest, DimensionsOutOfRangeAreWrapped) {
  // These are the nearest values outside the accepted range of 1 to 65536.
  EXPECT_EQ(ensure_face_embedding_dimension(pool(), 0).error(), kVectorsWrap + "invalid face embedding dimension: 0");
  EXPECT_EQ(ensure_face_embedding_dimension(pool(), 65537).error(),
            kVectorsWrap + "invalid face embedding dimension: 65537");
}

TEST_F(FaceVectorsTest, UpsertingTwiceReplacesThePersonVector) {
  ASSERT_TRUE(upsert_person_embedding(pool(), 5, face_vector(512, {1.0f})).ok());
  // The value 2 comes back as 2.000000: this call stores the vector as given, while
  // refresh_person_embedding stores one scaled to length one.
  Status again = upsert_person_embedding(pool(), 5, face_vector(512, {0.0f, 2.0f}));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM person_embeddings"), "1");
  EXPECT_EQ(scalar("SELECT vec_to_json(embedding) FROM person_embeddings").substr(0, 19), "[0.000000,2.000000,");
  EXPECT_EQ(upsert_person_embedding(pool(), 0, face_vector(512, {1.0f})).error(),
            kVectorsWrap + "person_id must be greater than zero");
  EXPECT_EQ(upsert_person_embedding(pool(), 5, std::vector<float>(512, 0.0f)).error(),
            kVectorsWrap + "face embedding cannot be a zero vector");
}

TEST_F(FaceVectorsTest, ThePersonCentroidIsTheNormalisedSumOfItsFaces) {
  // Two dimensions let the whole vector be compared. This has to happen before faces are stored,
  // since a change of size is refused after that.
  ASSERT_TRUE(ensure_face_embedding_dimension(pool(), 2).ok());
  store_shots(1, 2);
  std::vector faces{face(0, 0, {1.0f, 0.0f}), face(1, 0, {0.0f, 1.0f})};
  ASSERT_TRUE(replace_video_face_occurrences(pool(), 1, faces).ok());
  {
    // Sets the person by SQL, which computes no vector, so the one checked below comes from
    // refresh_person_embedding.
    db::Connection c = conn();
    ASSERT_TRUE(c.execute("UPDATE face_occurrences SET person_id = 4").ok());
  }
  auto centroid = refresh_person_embedding(pool(), 4);
  ASSERT_TRUE(centroid.ok()) << centroid.error();
  // The outer result tells whether the call worked, the inner optional whether the person has a
  // centroid; hence the double dereference below.
  ASSERT_TRUE(centroid->has_value());
  // The sum is (1, 1) with length 1.41421, so both values become 0.70710677.
  EXPECT_THAT(**centroid, ElementsAre(0.70710677f, 0.70710677f));
  EXPECT_EQ(scalar("SELECT vec_to_json(embedding) FROM person_embeddings WHERE person_id = 4"), "[0.707107,0.707107]");

  // Refreshing again replaces the row rather than colliding with it.
  ASSERT_TRUE(refresh_person_embedding(pool(), 4).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM person_embeddings"), "1");
}

TEST_F(FaceVectorsTest, APersonWithoutFacesLosesItsVector) {
  ASSERT_TRUE(upsert_person_embedding(pool(), 9, face_vector(512, {1.0f})).ok());
  // Having no faces is not an error: the call succeeds, returns an empty optional and deletes the
  // old row.
  auto gone = refresh_person_embedding(pool(), 9);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM person_embeddings"), "0");
  EXPECT_EQ(refresh_person_embedding(pool(), 0).error(), kVectorsWrap + "person_id must be greater than zero");
}

}  // namespace
}  // namespace brelvo::models::face_embeddings
