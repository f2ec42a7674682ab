// The one operation every link source hands its text to: the link grabber's intake, passed to
// the sources as a function so that they stay apart from the grabber itself (and tests hand in
// a fake). The application binds it to the grabber's add operation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "store/package_words.hpp"

namespace ovik {

struct IntakeRequest {
  std::string text;                         // the grabber extracts the links itself
  std::optional<std::string> package_name;  // none: packager rules or base names decide
  LinkSource source = LinkSource::Paste;
  std::optional<std::string> page;  // the page every new link records
};

struct IntakeOutcome {
  uint64_t added = 0;                            // links stored; 0 when all were waiting already
  std::vector<std::string> created_package_ids;  // the packages this call created, in order
};

// Blocking; may be called from any thread. Fails with the grabber's sentence ("No links found...").
using GrabberIntake = std::function<Result<IntakeOutcome>(const IntakeRequest&)>;

}  // namespace ovik
