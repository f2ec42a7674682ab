// The link grabber's event payloads, each built by its one writer (keys sorted, as every event's
// payload is). The front end's record test holds the keys of each writer against the page's
// types. Nothing here touches the store or the network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/grabber.hpp"

namespace ovik {

// "grabber:changed" after links came in: the packages made and the links whose filter mark
// changed; both empty at the end of a pass of online checks (their rows came with
// "grabber:checked").
struct GrabberChanged {
  std::vector<std::string> package_ids;
  std::vector<std::string> link_ids;
};

// "grabber:checked": the rows an online check stored, as the window lists them.
struct GrabberChecked {
  std::vector<GrabbedLink> links;
};

// "grabber:auto": a package is confirmed by itself after `seconds`.
struct AutoConfirmEvent {
  std::string package_id;
  uint64_t seconds = 0;
};

// "clipboard:found": the links a copied text brought, and the packages made for them.
struct ClipboardFound {
  uint64_t added = 0;
  std::vector<std::string> package_ids;
};

// "folder:found": the links the files of a watched folder brought.
struct FolderFound {
  uint64_t added = 0;
  std::string folder;
};

void to_json(nlohmann::json& j, const GrabberChanged& e);
void to_json(nlohmann::json& j, const GrabberChecked& e);
void to_json(nlohmann::json& j, const AutoConfirmEvent& e);
void to_json(nlohmann::json& j, const ClipboardFound& e);
void to_json(nlohmann::json& j, const FolderFound& e);

}  // namespace ovik
