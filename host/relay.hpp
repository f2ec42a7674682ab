// The browser host's relay: reads native-messaging frames (4-byte little-endian length, then
// that many bytes of JSON) from the browser, passes each as one compact JSON line to the
// application's pipe, and writes the application's one-line answer back as a frame. Starts the
// application when its pipe is not there. One thread, blocking reads and writes; never looks
// into the messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "pipe/pipe_path.hpp"

namespace ovik::host {

inline constexpr size_t kMaxFrame = 1024 * 1024;

// Reads up to `n` bytes into `buf`: the count read, 0 at the end of input, -1 with errno set.
using ReadFn = std::function<long(char* buf, size_t n)>;

// One frame from the browser.
struct FrameEnd {};       // input ended before or inside the length: the normal end
struct FrameTooLarge {};  // length above kMaxFrame; the body was not read
struct FrameError {
  std::string text;  // a read error, an input ending inside the body, or JSON that is not JSON
};
using Frame = std::variant<FrameEnd, FrameTooLarge, FrameError, nlohmann::json>;

// Reads and decodes one frame. Holds at most kMaxFrame bytes.
Frame read_frame(const ReadFn& read);

// The host's own error object: {"error": text, "ok": false}.
nlohmann::json error_object(std::string_view text);

// The frame for a reply: length and compact sorted JSON; the "reply too large" object in place
// of a text longer than kMaxFrame.
std::string encode_frame(const nlohmann::json& value);

struct RelayOptions {
  pipe::Env env = pipe::process_env;
  std::chrono::milliseconds start_limit = std::chrono::seconds(15);
  std::chrono::milliseconds poll = std::chrono::milliseconds(150);
  // The clock of the wait for the pipe after a start; tests pass one they move themselves.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // The application to start when its pipe is missing; empty: launch_app's own choice.
  std::function<std::optional<std::string>()> launch = {};  // returns an error text on failure
};

// The main loop: frames from `in_fd` until the end of input or an error reply, replies to
// `out_fd`. Returns when the loop stops.
void relay_messages(int in_fd, int out_fd, const RelayOptions& options);

// Starts the application (DOWNLOADER_APP, else "ovik" beside this program) in a session of its
// own with /dev/null on its standard streams, without waiting for it and leaving no zombie.
// The error text on failure.
std::optional<std::string> launch_app(const pipe::Env& env);

}  // namespace ovik::host
