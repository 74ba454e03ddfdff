/*
 * Decides when a vector's model counts as known and carries it to and from two nullable columns,
 * writing NULL to both for an unknown one.
 */
#include "models/db/vector_model.hpp"

#include "common/text.hpp"

namespace brelvo::vec_db {

bool VectorModel::known() const { return dimension > 0 && !text::trim(name).empty(); }

bool same_model(const VectorModel& stored, const VectorModel& query) {
  // Two unknown models can be equal as values, so without the known() tests vectors with no
  // recorded model would match each other.
  return stored.known() && query.known() && stored == query;
}

std::optional<std::string> stored_name(const VectorModel& m) {
  return m.known() ? std::optional<std::string>(m.name) : std::nullopt;
}

std::optional<std::int64_t> stored_dimension(const VectorModel& m) {
  return m.known() ? std::optional<std::int64_t>(static_cast<std::int64_t>(m.dimension)) : std::nullopt;
}

VectorModel model_from_columns(const std::optional<std::string>& name, const std::optional<std::int64_t>& dimension) {
  if (!name || !dimension || *dimension < 1) return {};
  return {*name, static_cast<std::size_t>(*dimension)};
}

}  // namespace brelvo::vec_db
