/*
 * Turns the grabber's event structs into JSON objects for the event sink. Each writer starts from
 * an empty object, so nothing already in j survives, and nlohmann::json sorts the keys whatever
 * order they are assigned in.
 */
#include "grabber/events.hpp"

namespace ovik {

void to_json(nlohmann::json& j, const GrabberChanged& e) {
  j = nlohmann::json::object();
  j["packageIds"] = e.package_ids;
  j["linkIds"] = e.link_ids;
}

void to_json(nlohmann::json& j, const GrabberChecked& e) {
  j = nlohmann::json::object();
  j["links"] = e.links;
}

void to_json(nlohmann::json& j, const AutoConfirmEvent& e) {
  j = nlohmann::json::object();
  j["packageId"] = e.package_id;
  j["seconds"] = e.seconds;
}

void to_json(nlohmann::json& j, const ClipboardFound& e) {
  j = nlohmann::json::object();
  j["added"] = e.added;
  j["packageIds"] = e.package_ids;
}

void to_json(nlohmann::json& j, const FolderFound& e) {
  j = nlohmann::json::object();
  j["added"] = e.added;
  j["folder"] = e.folder;
}

}  // namespace ovik
