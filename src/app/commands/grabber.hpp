// The grabber and package commands: adding text to the link grabber, listing it, confirming,
// removing and clearing, bringing hidden links back, and listing and editing the packages of
// the download list. Each runs on the main thread except grabber_list and grabber_list_by_ids,
// which read and write out thousands of grabbed links and so run as tasks; they keep no state and
// end every change with "grabber:changed" (null); the grabber's own work is in src/grabber.
#pragma once

#include <optional>
#include <string>

#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "grabber/grabber.hpp"
#include "grabber/grabber_state.hpp"
#include "store/packages.hpp"

namespace ovik::app {

// The argument of grabber_add_text is the grabber's own record: the page sends its text, the
// package name, the folder (as "saveDir") and the source word; the page address is never the
// page's to give.
template <>
struct Record<GrabberAddInput> {
  static constexpr std::string_view name = "GrabberAddInput";
  static constexpr auto fields = std::make_tuple(
      field("text", &GrabberAddInput::text), field("packageName", &GrabberAddInput::package_name),
      field("saveDir", &GrabberAddInput::folder), field("source", &GrabberAddInput::source));
};

// A source word from the page, which only ever names the source of a paste: "clipboard",
// "folder" and "remote" name themselves, any other text ("crawl" and "manual" too) is a paste.
// A value that is not text is refused.
template <>
struct Decoder<LinkSource> {
  static Decoded<LinkSource> decode(const nlohmann::json& v);
};

struct PackagePatch {
  std::optional<std::string> password;
  std::optional<std::string> name;
  std::optional<std::string> save_dir;
  std::optional<std::string> comment;
  std::optional<int64_t> priority;
};

template <>
struct Record<PackagePatch> {
  static constexpr std::string_view name = "PackagePatch";
  static constexpr auto fields = std::make_tuple(
      field("password", &PackagePatch::password), field("name", &PackagePatch::name),
      field("saveDir", &PackagePatch::save_dir), field("comment", &PackagePatch::comment),
      field("priority", &PackagePatch::priority));
};

// grabber_list's answer, written link by link.
template <>
struct JsonWriter<GrabberState> {
  static void append(std::string& out, const GrabberState& s) {
    out += R"({"packages":)";
    append_json(out, s.packages);
    out += R"(,"links":)";
    append_json(out, s.links);
    out += R"(,"views":)";
    append_json(out, s.views);
    out += R"(,"hidden":)";
    append_json(out, s.hidden);
    out += '}';
  }
};

// grabber_list_by_ids' answer: rows of grabber_list for a window to patch in.
struct GrabberRows {
  std::vector<Package> packages;   // those of the ids asked for still in the grabber, in order
  std::vector<GrabbedLink> links;  // theirs and those of the link ids, viewIds filled
};

template <>
struct JsonWriter<GrabberRows> {
  static void append(std::string& out, const GrabberRows& s) {
    out += R"({"packages":)";
    append_json(out, s.packages);
    out += R"(,"links":)";
    append_json(out, s.links);
    out += '}';
  }
};

// The grabber packages of `package_ids` with every link of theirs, and the links of `link_ids`
// (each link once), as grabber_list writes them: what "grabber:changed" after an intake names.
Result<GrabberRows> grabber_rows(Engine& engine, const std::vector<std::string>& package_ids,
                                 const std::vector<std::string>& link_ids);

Result<GrabberAddResult> grabber_add_text(Engine& engine, const GrabberAddInput& input);
Status grabber_remove(Engine& engine, const std::vector<std::string>& link_ids,
                      const std::vector<std::string>& package_ids);
Status grabber_clear(Engine& engine);
Result<uint64_t> grabber_restore_hidden(Engine& engine, const std::vector<std::string>& link_ids);
Result<Package> package_update(Engine& engine, const std::string& id, const PackagePatch& patch);

void register_grabber_commands(CommandTable& table);

}  // namespace ovik::app
