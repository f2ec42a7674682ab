// The command dispatcher: the front end's calls by name, their arguments decoded by key in the
// command's parameter order, a body run at once on the calling (main) thread or as a task, and
// exactly one answer of three shapes:
//   ok      the body's result as JSON, records with their fields in declared order (null for none)
//   error   the body's AppError as {code, message}
//   refused a bare text when the machinery fails: unknown name, missing state, bad argument.
// The table is closed: a name that is not in it is not handled, and the shell answers it.
// The dispatcher keeps no state between calls and takes no lock; bodies take their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/args.hpp"
#include "core/error.hpp"

namespace ovik::app {

// One answer, written out as the page will read it when it is made: on the thread that ran the
// body, once. What waits to be handed to the page is that text, never a tree of values.
class Answer {
 public:
  enum class Kind { Ok, Error, Refused };
  Kind kind = Kind::Ok;

  static Answer ok(const nlohmann::ordered_json& v) { return ok_text(dump_json(v)); }
  // A result already written as JSON text.
  static Answer ok_text(std::string_view json_text) { return {Kind::Ok, json_text}; }
  static Answer error(const AppError& e) {
    return {Kind::Error, dump_json(serialize_app_error(e))};
  }
  static Answer refused(std::string text) {
    return {Kind::Refused, dump_json(nlohmann::ordered_json(std::move(text)))};
  }

  // What the page receives: {"ok": value} resolves its call, {"err": value} rejects it.
  const std::string& envelope() const { return envelope_; }

  // JSON text as every answer writes it: compact, invalid UTF-8 replaced, never thrown.
  static std::string dump_json(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }

 private:
  Answer(Kind k, std::string_view value) : kind(k) {
    const std::string_view key = k == Kind::Ok ? R"({"ok":)" : R"({"err":)";
    envelope_.reserve(key.size() + value.size() + 1);
    envelope_.append(key).append(value).push_back('}');
  }
  std::string envelope_;
};

// Called exactly once per call, on the main thread for synchronous commands and on a worker
// thread for tasks; the shell moves it to its own thread when it needs to.
using Reply = std::function<void(Answer)>;

struct Call {
  std::string name;
  std::string args;  // the arguments object as JSON text; empty for none
  std::shared_ptr<AppHandle> app;
  Reply reply;
};

// Main: at once on the calling thread. Task: on the runtime's pool. Network: a task that may
// wait on a server for as long as its time limits allow, so it never takes one of the pool's
// few threads: slow servers would otherwise hold up every other command.
enum class Runs { Main, Task, Network };

// Runs a task on the asynchronous runtime; the task's handle is not kept.
using Spawn = std::function<void(std::function<void()>)>;

// A parameter taken from the managed-state registry (the Engine), passed as a shared reference.
template <typename T>
struct Managed {
  using type = T;
  std::shared_ptr<T> ptr;
  T& operator*() const { return *ptr; }
  T* operator->() const { return ptr.get(); }
};

// The application-handle parameter; it comes from the call and cannot fail.
struct App {
  std::shared_ptr<AppHandle> handle;
};

std::string unknown_command_text(std::string_view name);
std::string missing_state_text(std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);

namespace detail {

template <typename T>
struct IsManaged : std::false_type {};
template <typename T>
struct IsManaged<Managed<T>> : std::true_type {};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
template <typename T>
struct IsResult<std::expected<T, AppError>> : std::true_type {};

template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <typename P>
constexpr bool is_named = !IsManaged<P>::value && !std::is_same_v<P, App>;

template <typename R>
Answer to_answer(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!r) return Answer::error(r.error());
    if constexpr (std::is_void_v<typename T::value_type>)
      return Answer::ok(nullptr);
    else
      return Answer::ok_text(json_text(*r));
  } else {
    return Answer::ok_text(json_text(r));
  }
}

template <typename P>
bool take_param(std::optional<P>& slot, const std::string& cmd,
                const std::vector<std::string>& keys, size_t& key_index, const Call& call,
                const ParsedArgs& args, std::optional<Answer>& failure) {
  if constexpr (IsManaged<P>::value) {
    auto ptr = call.app ? call.app->state().template get<typename P::type>() : nullptr;
    if (!ptr) {
      failure = Answer::refused(missing_state_text(cmd));
      return false;
    }
    slot = P{std::move(ptr)};
  } else if constexpr (std::is_same_v<P, App>) {
    slot = App{call.app};
  } else {
    const std::string& key = keys[key_index++];
    if (auto dup = args.duplicates.find(key); dup != args.duplicates.end()) {
      failure = Answer::refused(
          invalid_args_text(key, cmd, fmt::format("duplicate field `{}`", dup->second)));
      return false;
    }
    auto it = args.values.find(key);
    if (it == args.values.end()) {
      if constexpr (IsOptional<P>::value) {
        slot = P{};
        return true;
      } else {
        failure = Answer::refused(invalid_args_text(
            key, cmd, fmt::format("command {} missing required key {}", cmd, key)));
        return false;
      }
    }
    auto decoded = decode_value<P>(*it);
    if (!decoded) {
      failure = Answer::refused(invalid_args_text(key, cmd, decoded.error()));
      return false;
    }
    slot = std::move(*decoded);
  }
  return true;
}

template <typename F, typename... P>
Answer run_command(const std::string& cmd, const std::vector<std::string>& keys, const F& body,
                   const Call& call, std::tuple<P...>*) {
  ParsedArgs args = parse_args(call.args);
  std::tuple<std::optional<P>...> slots;
  std::optional<Answer> failure;
  size_t key_index = 0;
  // Parameters in order; the first that fails decides the answer and stops the rest.
  std::apply(
      [&](auto&... slot) { (take_param(slot, cmd, keys, key_index, call, args, failure) && ...); },
      slots);
  if (failure) return std::move(*failure);
  return std::apply(
      [&](auto&... slot) -> Answer {
        using Ret = std::invoke_result_t<const F&, P...>;
        if constexpr (std::is_void_v<Ret>) {
          body(std::move(*slot)...);
          return Answer::ok(nullptr);
        } else {
          return to_answer(body(std::move(*slot)...));
        }
      },
      slots);
}

template <typename... P>
constexpr size_t count_named(std::tuple<P...>*) {
  return (size_t{0} + ... + (is_named<P> ? 1 : 0));
}

}  // namespace detail

class CommandTable {
 public:
  struct Command {
    Runs runs;
    std::function<Answer(const Call&)> run;  // decodes, runs the body, builds the answer
  };

  // Adds a command. `keys` name the body's argument parameters in order (every parameter that is
  // neither Managed<T> nor App). A body returns a value, a Result<T>, a Status or nothing.
  template <typename F>
  void add(std::string name, Runs runs, std::vector<std::string> keys, F body) {
    using Args = typename detail::Signature<F>::Args;
    if (detail::count_named(static_cast<Args*>(nullptr)) != keys.size()) std::abort();
    std::string cmd = name;
    commands_[std::move(name)] = Command{
        runs,
        [cmd = std::move(cmd), keys = std::move(keys), body = std::move(body)](const Call& c) {
          return detail::run_command(cmd, keys, body, c, static_cast<Args*>(nullptr));
        }};
  }

  const Command* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Every command whose body exists, each area adding its own.
void register_commands(CommandTable& table);

class Dispatcher {
 public:
  // `network` runs the Network commands; by default each gets a thread of its own, joined when
  // the last copy of the dispatcher goes (tests that answer on the calling thread pass theirs).
  Dispatcher(std::shared_ptr<const CommandTable> table, Spawn spawn, Spawn network = {});

  // Handles a call whose name is in the table (the name matches exactly) and returns true: a
  // synchronous command has been answered, a task has been started. Returns false and leaves
  // the call untouched for any other name.
  bool invoke_handler(Call& call) const;

  // invoke_handler, and the refusal "Command {} not found" for a call it did not handle.
  void dispatch(Call call) const;

 private:
  struct OwnThreads;
  std::shared_ptr<const CommandTable> table_;
  Spawn spawn_;
  std::shared_ptr<OwnThreads> own_threads_;  // only when no `network` spawn was given
  Spawn network_;
};

}  // namespace ovik::app
