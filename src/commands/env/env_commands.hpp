// The environment commands: the application version and the values of the
// built-in environment profile that the front end may read (PUBLIC_ keys).
// Bodies are in env/app_env; this module gives them to the dispatcher and
// describes `AppEnvSnapshot`, the record `get_public_env` answers.
#pragma once

#include "common/json.hpp"
#include "env/app_env.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::app_env {

BRELVO_JSON_RECORD(AppEnvSnapshot, json::field<&Self::profile>("profile"), json::field<&Self::values>("values"));

BRELVO_NAMED_TYPE(AppEnvSnapshot, types::describe_record<AppEnvSnapshot>);

}  // namespace brelvo::app_env

namespace brelvo::commands::env {

// get_app_version, get_public_env, get_public_env_value.
void register_env_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::env
