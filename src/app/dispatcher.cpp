#include "app/dispatcher.hpp"

namespace ovik::app {

std::string Answer::envelope() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[kind == Kind::Ok ? "ok" : "err"] = value;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string missing_state_text(std::string_view command) {
  return fmt::format("state not registered for parameter `engine` of command `{}`", command);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

const CommandTable::Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

namespace {
Answer run_guarded(const CommandTable::Command& cmd, const Call& call) {
  // Bodies report failures as values; this only keeps the one-answer promise if one throws.
  try {
    return cmd.run(call);
  } catch (const std::exception& e) {
    return Answer::error(AppError::other(e.what()));
  }
}
}  // namespace

bool Dispatcher::invoke_handler(Call& call) const {
  const CommandTable::Command* cmd = table_->find(call.name);
  if (!cmd) return false;
  if (cmd->runs == Runs::Main) {
    Answer a = run_guarded(*cmd, call);
    call.reply(std::move(a));
    return true;
  }
  // The table outlives every task: the shell keeps it for the life of the process.
  spawn_([cmd, table = table_, call = std::move(call)]() {
    Answer a = run_guarded(*cmd, call);
    call.reply(std::move(a));
  });
  return true;
}

void Dispatcher::dispatch(Call call) const {
  if (invoke_handler(call)) return;
  call.reply(Answer::refused(unknown_command_text(call.name)));
}

}  // namespace ovik::app
