#include "app/dispatcher.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/lock_rank.hpp"

namespace ovik::app {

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

// One thread per running Network command. Finished threads are joined when the next one starts;
// the rest when the dispatcher goes.
struct Dispatcher::OwnThreads {
  LeafMutex mu;
  std::list<std::thread> running;
  std::vector<std::thread::id> finished;

  // False, with `task` left as it was, when no thread can be started.
  bool start(std::function<void()>& task) {
    std::lock_guard lock(mu);
    for (auto it = running.begin(); it != running.end();) {
      if (std::find(finished.begin(), finished.end(), it->get_id()) != finished.end()) {
        it->join();  // it has only its return left to do
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    finished.clear();
    auto job = std::make_shared<std::function<void()>>(std::move(task));
    try {
      running.emplace_back([this, job] {
        (*job)();
        std::lock_guard done(mu);
        finished.push_back(std::this_thread::get_id());
      });
    } catch (const std::system_error&) {
      task = std::move(*job);
      return false;
    }
    return true;
  }
  ~OwnThreads() {
    std::list<std::thread> left;
    {
      std::lock_guard lock(mu);
      left.swap(running);
    }
    for (auto& t : left) t.join();
  }
};

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, Spawn spawn, Spawn network)
    : table_(std::move(table)), spawn_(std::move(spawn)), network_(std::move(network)) {
  if (!network_) {
    own_threads_ = std::make_shared<OwnThreads>();
    // Without a thread to spare the pool takes it, as any task.
    network_ = [threads = own_threads_.get(), pool = spawn_](std::function<void()> task) {
      if (!threads->start(task)) pool(std::move(task));
    };
  }
}

bool Dispatcher::invoke_handler(Call& call) const {
  const CommandTable::Command* cmd = table_->find(call.name);
  if (!cmd) return false;
  if (cmd->runs == Runs::Main) {
    Answer a = run_guarded(*cmd, call);
    call.reply(std::move(a));
    return true;
  }
  // The table outlives every task: the shell keeps it for the life of the process.
  auto task = [cmd, table = table_, call = std::move(call)]() {
    Answer a = run_guarded(*cmd, call);
    call.reply(std::move(a));
  };
  (cmd->runs == Runs::Network ? network_ : spawn_)(std::move(task));
  return true;
}

void Dispatcher::dispatch(Call call) const {
  if (invoke_handler(call)) return;
  call.reply(Answer::refused(unknown_command_text(call.name)));
}

}  // namespace ovik::app
