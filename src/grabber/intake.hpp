// The one record of an intent to add links to the link grabber, and the one operation every
// link source hands it to: a paste or a typed text (the command), the clipboard and folder
// watchers, a page scan and the phone all fill a GrabberAddInput. The operation is passed to the
// watchers as a function so that they stay apart from the grabber itself (and tests hand in a
// fake); the application binds it to add_to_grabber (grabber.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/package_words.hpp"

namespace ovik {

struct GrabberAddInput {
  std::string text;                         // anything holding links; the grabber finds them
  std::optional<std::string> package_name;  // one package for all (a blank one counts as none
                                            // for the name, but still turns packager rules off)
  std::optional<std::string> folder;        // one folder for all, when not blank (used trimmed)
  std::optional<LinkSource> source;         // stored with every package; none: a paste
  std::optional<std::string> page_url;      // the page the links were found on
};

struct GrabberAddResult {
  uint64_t added = 0;               // links stored, those marked as downloaded included
  uint64_t packages = 0;            // packages created
  uint64_t already_waiting = 0;     // links left out: the same URL key already waits
  uint64_t already_downloaded = 0;  // stored links marked with an existing download's id
  // The packages this call created, in creation (sort) order. Callers that act on "the new
  // packages" use these: a before/after look at the package list would also catch packages
  // another source created at the same moment.
  std::vector<std::string> package_ids;
};

// {"added", "packages", "alreadyWaiting", "alreadyDownloaded"} in this order: the reply of
// grabber_add_text. The ids stay on the C++ side.
void to_json(nlohmann::ordered_json& j, const GrabberAddResult& r);

// Blocking; may be called from any thread. Fails with the grabber's sentence ("No links found...").
using GrabberIntake = std::function<Result<GrabberAddResult>(const GrabberAddInput&)>;

}  // namespace ovik
