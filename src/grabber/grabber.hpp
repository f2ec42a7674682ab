// The grabber's intake: the one way links enter the link grabber. Every link source (a paste,
// the clipboard and folder watchers, a page scan, the browser's page links, the phone) hands
// its text to add_to_grabber, which finds the links, drops those already waiting, marks those
// downloaded before, cuts the rest into packages (packager rules, a given name, or shared base
// names), chooses each package's category and folder and stores each package together with its
// links. It never touches the network: the online checks (online_check.hpp) take the links over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "engine/engine.hpp"
#include "grabber/intake.hpp"
#include "store/package_words.hpp"

namespace ovik {

// Links accepted in one call; more are refused whole.
inline constexpr size_t kMaxGrabberLinks = 5000;

// Stores the links of `in.text` in the grabber and answers the counts and the new package ids.
//
// Thread-safety: callable from any thread at the same time as any other grabber call; it keeps
// no lock of its own and blocks its caller only for store work. Two calls at the same moment
// may both store one link (the test for waiting links and the inserts are not one transaction).
//
// What it does on success, once links were stored: re-applies the filter rules to the whole
// grabber, emits "grabber:changed" through the engine's event sink with {"packageIds": the
// packages it created, "linkIds": the links, new or waiting before, whose filter mark the pass
// changed} and wakes the online checks (grabber_wake). When every link already waits it stores
// nothing, sends nothing and wakes nothing.
//
// How it fails (code "other" unless the store's "db"):
//   "No links found. Links start with http://, https:// or ftp://"  nothing read or stored;
//   "That's {n} links. Add up to 5000 at a time."                   nothing read or stored;
//   "No categories set up." or a store failure before storing       nothing stored;
//   a store failure while storing packages                          nothing stored (every
//     package of the call goes in with its links in one transaction), no filter pass, no
//     event, no wake-up;
//   a failure giving a packager rule's priority or extract choice   the packages stay stored,
//     no filter pass, no event, no wake-up;
//   a failure of the filter pass                                    everything stays stored,
//     no event, no wake-up.
Result<GrabberAddResult> add_to_grabber(Engine& engine, const GrabberAddInput& in);

}  // namespace ovik
