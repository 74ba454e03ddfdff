// The bodies of the application commands, registered by the command modules
// under the names of the command table (bindings/command_table.hpp).
//
// A body is an ordinary function or lambda. Its parameters, in order:
//   - optionally first, `const CommandContext&`: the command's name, the app
//     context (events, data folder, config) and the managed state;
//   - `State<T>` for the managed state the table gives the command (fetched
//     by type from the shell's ManagedState);
//   - one parameter per front-end argument, in the table's order, whose type
//     is the argument's (the descriptions and the front end's types take it
//     from here): std::string, std::optional<std::string>,
//     int32_t, std::optional<int32_t>, uint32_t, double, bool, std::optional<bool>,
//     std::vector<std::string>, std::vector<int32_t>, json::Value, or a named
//     type T, std::vector<T>, std::optional<T> (T declared with
//     BRELVO_NAMED_TYPE and a JSON mapping).
// Its return value is the outcome:
//   - Result<T> / Status: ok value, or an error text (sent as a JSON string);
//   - Outcome<T, E>: ok value, or an error record E (`return bindings::fail(e);`);
//   - any other T: a value that is always ok (the command cannot fail).
// Ok values and error records are written with the JSON layer; Status and
// Outcome<void, E> answer null on success.
//
//   void register_env_commands(bindings::Registry& r) {
//     r.add("get_public_env_value",
//           [](std::string key) { return app_env::get_public_env_value(key); },
//           "Returns a single frontend-readable environment value.");
//   }
//
// `add` checks the body against the table (arity, each parameter of a type an
// argument may take, the managed state); a body that does not match, a name outside
// the table or a second body for a name is not installed and is recorded in
// `faults()`. The same registration also yields the command's description
// (argument names are the snake_case forms of the table's keys; the
// documentation text is given as plain lines separated by "\n").
//
// Where bodies run: synchronous commands inside the dispatcher call on the
// calling (main) thread; the others on a worker thread of brelvo::runtime().
// A body blocks its worker while it runs; blocking work that may take long
// belongs on the blocking pool, and a body never waits on a future of the
// worker pool.
//
// Registration happens at start-up on one thread; afterwards the registry is
// only read, from any thread.
//
// This header is what a file that registers bodies includes. Its parts stand
// alone for lighter users: bindings/body.hpp (the context, State and Outcome
// types a body's declaration names) and bindings/registry_lookup.hpp (the
// Registry as the shell and the dispatcher read it).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/body.hpp"
#include "bindings/command_table.hpp"
#include "bindings/extract.hpp"
#include "bindings/invocation.hpp"
#include "bindings/registry_lookup.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "types/command_registry.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {

namespace detail {

// What a body parameter is, as the registry checks it against the table.
struct ParamShape {
  bool context = false;
  bool state = false;
  bool supported = true;  // a type an argument may take
};

template <class T>
struct StateParam : std::false_type {};
template <class T>
struct StateParam<State<T>> : std::true_type {
  using type = T;
};

template <class T>
struct VectorOf : std::false_type {};
template <class T>
struct VectorOf<std::vector<T>> : std::true_type {
  using type = T;
};
template <class T>
struct OptionalOf : std::false_type {};
template <class T>
struct OptionalOf<std::optional<T>> : std::true_type {
  using type = T;
};

// The argument types (see above).
template <class T>
constexpr bool kArgumentType =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, std::optional<int32_t>> || std::is_same_v<T, uint32_t> || std::is_same_v<T, double> ||
    std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>> || std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<int32_t>> ||
    std::is_same_v<T, json::Value> || types::NamedType<T>;

template <class T>
ParamShape param_shape() {
  ParamShape s;
  if constexpr (std::is_same_v<T, CommandContext>) {
    s.context = true;
  } else if constexpr (StateParam<T>::value) {
    s.state = true;
  } else if constexpr (VectorOf<T>::value) {
    s.supported = kArgumentType<T> || types::NamedType<typename VectorOf<T>::type>;
  } else if constexpr (OptionalOf<T>::value) {
    s.supported = kArgumentType<T> || types::NamedType<typename OptionalOf<T>::type>;
  } else {
    s.supported = kArgumentType<T>;
  }
  return s;
}

// The return value of a body.
template <class R>
struct OutcomeTraits {
  using Ok = R;
  using Err = void;
  static constexpr bool kFallible = false;
};
template <class T>
struct OutcomeTraits<Result<T>> {
  using Ok = T;
  using Err = std::string;
  static constexpr bool kFallible = true;
};
template <class T, class E>
struct OutcomeTraits<Outcome<T, E>> {
  using Ok = T;
  using Err = E;
  static constexpr bool kFallible = true;
};

// The signature of a function, function pointer or lambda.
template <class F>
struct Callable : Callable<decltype(&F::operator())> {};
template <class R, class... A>
struct Callable<R (*)(A...)> {
  using Ret = R;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct Callable<R (*)(A...) noexcept> : Callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...) const> : Callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...)> : Callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...) const noexcept> : Callable<R (*)(A...)> {};

template <class Tuple>
struct ParamShapes;
template <class... Ps>
struct ParamShapes<std::tuple<Ps...>> {
  static std::vector<ParamShape> get() { return {param_shape<Ps>()...}; }
};

template <class T>
std::string write_json(const T& v) {
  return json::write_record(v);
}

template <class Ret, class Invoke>
Reply reply_of(Invoke&& invoke) {
  using Traits = OutcomeTraits<Ret>;
  using Ok = typename Traits::Ok;
  if constexpr (std::is_void_v<Ret>) {
    invoke();
    return Reply::success("null");
  } else {
    Ret outcome = invoke();
    if constexpr (Traits::kFallible) {
      if (!outcome.ok()) return Reply::failure(write_json(outcome.error()));
      if constexpr (std::is_void_v<Ok>) {
        return Reply::success("null");
      } else {
        return Reply::success(write_json(outcome.value()));
      }
    } else {
      return Reply::success(write_json(outcome));
    }
  }
}

std::string missing_state_text(std::string_view command);
Reply failed_body_reply(std::string_view command, const char* what);

// Position of each front-end argument among the body's parameters.
template <class... Ps>
constexpr std::array<std::size_t, sizeof...(Ps)> argument_indices() {
  constexpr std::array<bool, sizeof...(Ps)> shell{(std::is_same_v<Ps, CommandContext> || StateParam<Ps>::value)...};
  std::array<std::size_t, sizeof...(Ps)> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < sizeof...(Ps); ++i) {
    out[i] = n;
    if (!shell[i]) ++n;
  }
  return out;
}

template <class Ret, class F, class... Ps, std::size_t... I>
Reply run_body(F& body, const CommandSpec& spec, const CallData& call, std::tuple<Ps...>*, std::index_sequence<I...>) {
  CommandContext context(spec.name, call.app);
  std::tuple<std::optional<Ps>...> values;
  std::optional<Reply> failure;
  constexpr auto arg_index = argument_indices<Ps...>();

  [[maybe_unused]] auto take = [&]<std::size_t K>() -> bool {
    using P = std::tuple_element_t<K, std::tuple<Ps...>>;
    if constexpr (std::is_same_v<P, CommandContext>) {
      std::get<K>(values).emplace(context);
    } else if constexpr (StateParam<P>::value) {
      auto* state = context.template state<typename StateParam<P>::type>();
      if (state == nullptr) {
        failure = Reply::failure_text(missing_state_text(spec.name));
        return false;
      }
      std::get<K>(values).emplace(*state);
    } else {
      CommandArgumentItem item{spec.name, spec.args[arg_index[K]].key, &call.payload};
      Result<P> arg = extract_argument<P>(item);
      if (!arg) {
        failure = Reply::failure_text(arg.error());
        return false;
      }
      std::get<K>(values).emplace(std::move(arg).value());
    }
    return true;
  };
  // Arguments are read in parameter order and the first failure ends the
  // call before the body runs.
  if (!(true && ... && take.template operator()<I>())) return std::move(*failure);
  return reply_of<Ret>([&]() -> Ret { return body(std::move(*std::get<I>(values))...); });
}

template <class F>
types::CommandDescription describe_body(bool asynchronous, std::string_view name, types::NamedTypeCollection& c,
                                        std::span<const std::string> param_names, std::string_view documentation,
                                        const types::Deprecation* deprecation, bool no_result) {
  using Sig = Callable<F>;
  using Traits = OutcomeTraits<typename Sig::Ret>;
  types::CommandDescription d;
  d.asynchronous = asynchronous;
  d.name = std::string(name);
  std::size_t at = 0;
  auto one = [&]<class P>(P*) {
    std::string_view param = at < param_names.size() ? std::string_view(param_names[at]) : std::string_view{};
    ++at;  // shell-supplied parameters consume their name too
    if constexpr (!std::is_same_v<P, CommandContext> && !StateParam<P>::value) {
      d.arguments.emplace_back(std::string(param), types::describe<P>(c));
    }
  };
  [&]<class... Ps>(std::tuple<Ps...>*) {
    (one(static_cast<Ps*>(nullptr)), ...);
  }(static_cast<typename Sig::Params*>(nullptr));
  if (!no_result) {
    types::ResultDescription r{types::describe<typename Traits::Ok>(c), std::nullopt};
    if constexpr (Traits::kFallible) r.error = types::describe<typename Traits::Err>(c);
    d.result = std::move(r);
  }
  d.documentation = std::string(documentation);
  if (deprecation != nullptr) d.deprecation = *deprecation;
  return d;
}

}  // namespace detail

// Describes one command from its body's declared parameters and return
// type. `param_names` holds one name per declared parameter, the
// shell-supplied ones (context, state) included; those yield no argument.
// `documentation` is taken as stored; `deprecation` null: not deprecated.
template <class F>
types::CommandDescription describe_command(bool asynchronous, std::string_view name, types::NamedTypeCollection& c,
                                           std::span<const std::string> param_names, std::string_view documentation,
                                           const types::Deprecation* deprecation, bool no_result) {
  return detail::describe_body<F>(asynchronous, name, c, param_names, documentation, deprecation, no_result);
}

// snake_case name of a camelCase key ("mediaFilePath" -> "media_file_path").
std::string snake_case_name(std::string_view key);

template <class F>
void Registry::add(std::string_view name, F body, std::string_view documentation) {
  using Sig = detail::Callable<F>;
  using Params = typename Sig::Params;
  using Ret = typename Sig::Ret;
  std::vector<detail::ParamShape> shapes = detail::ParamShapes<Params>::get();
  const CommandSpec* spec = check(name, shapes);
  if (spec == nullptr) return;

  std::vector<std::string> names;
  std::size_t arg = 0;
  for (const detail::ParamShape& s : shapes) {
    if (s.context)
      names.emplace_back("app");
    else if (s.state)
      names.emplace_back("state");
    else
      names.push_back(snake_case_name(spec->args[arg++].key));
  }

  auto shared = std::make_shared<F>(std::move(body));
  auto entry = std::make_shared<Entry>();
  entry->spec = spec;
  entry->run = [shared, spec](const detail::CallData& call) -> Reply {
    try {
      return detail::run_body<Ret>(*shared, *spec, call, static_cast<Params*>(nullptr),
                                   std::make_index_sequence<std::tuple_size_v<Params>>{});
    } catch (const std::exception& e) {
      return detail::failed_body_reply(spec->name, e.what());
    } catch (...) {
      return detail::failed_body_reply(spec->name, "unknown exception");
    }
  };
  entry->describe = [spec, names = std::move(names),
                     doc = types::documentation_text(documentation)](types::NamedTypeCollection& c) {
    return describe_command<F>(spec->mode == Mode::kAsync, spec->name, c, names, doc, nullptr, false);
  };
  install(std::move(entry));
}

}  // namespace brelvo::bindings
