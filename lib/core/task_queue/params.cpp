/*
 * Builds the failure texts for the parsing templates: two are looked up in the message catalogue
 * at each call, the plain one is formatted from fixed English.
 */
#include "core/task_queue/params.hpp"

#include <fmt/core.h>

#include "locales/locales.hpp"

namespace brelvo::task_queue {

std::string parameters_missing_message() { return locales::message("task.error.parameters_missing"); }

std::string parameters_invalid_message(const std::string& error) {
  return locales::message_with_args("task.error.parameters_invalid", {{"error", error}});
}

std::string plain_parameters_invalid_message(const std::string& error) {
  return fmt::format("Failed to parse task parameters: {}", error);
}

}  // namespace brelvo::task_queue
