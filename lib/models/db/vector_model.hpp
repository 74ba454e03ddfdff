// Which model made a stored vector: its name and the number of values it
// gave. Every stored vector (subtitle, face, key frame) records one, and
// every comparison of vectors keeps to those of one model: two models'
// vectors lie in spaces of their own, so a distance between them ranks
// nothing. A vector stored before vectors named their model records none
// (a blank name, NULL in the columns): it is another model's to every
// query, until its file is indexed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brelvo::vec_db {

struct VectorModel {
  std::string name;
  std::size_t dimension = 0;
  // A name that is not blank and a width above zero.
  bool known() const;
  bool operator==(const VectorModel&) const = default;
};

// Vectors of `stored` answer a query of `query`: both known and equal.
bool same_model(const VectorModel& stored, const VectorModel& query);

// The columns that record a model (`embedding_model`, `embedding_dimension`
// and the like): NULL for an unknown one.
std::optional<std::string> stored_name(const VectorModel& m);
std::optional<std::int64_t> stored_dimension(const VectorModel& m);
// Back from those columns; NULL or a width out of range reads as unknown.
VectorModel model_from_columns(const std::optional<std::string>& name, const std::optional<std::int64_t>& dimension);

// How many of the vectors a search looked at were the query model's and
// how many another's.
struct ModelCounts {
  std::int64_t own = 0;
  std::int64_t others = 0;
  // The search has vectors to look at and none is the query model's: it
  // says so rather than answering nothing.
  bool only_other_models() const { return others > 0 && own == 0; }
};

}  // namespace brelvo::vec_db
