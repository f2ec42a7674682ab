#include "app/commands/progress_window.hpp"

#include <fmt/format.h>

#include "store/downloads.hpp"

namespace ovik::app {

namespace {
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

std::string progress_window_label(std::string_view download_id) {
  std::string out = "progress-";
  for (char c : download_id) {
    if (ascii_alnum(c) || c == '-') out.push_back(c);
  }
  return out;
}

std::string progress_window_page(std::string_view download_id) {
  std::string out = "index.html?window=progress&id=";
  for (char c : download_id) {
    if (ascii_alnum(c))
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

Status open_progress_window(AppHandle& app, Engine& engine, const std::string& download_id) {
  auto download = get_download(*engine.db(), download_id);
  if (!download) return fail(download.error());
  std::string label = progress_window_label(download_id);
  if (app.has_window(label)) {
    app.raise_window(label);
    return {};
  }
  // Titled with the download's name at once: the page names the window only once it has
  // loaded the download.
  WindowRequest request{
      label, progress_window_page(download_id), 460, 440, 380, 320, download->file_name};
  if (auto opened = app.open_window(request); !opened)
    return fail(AppError::other(fmt::format("Couldn't open the window: {}", opened.error())));
  // Deleted while the window was being made: nothing closes it later.
  if (auto d = get_download(*engine.db(), download_id); !d) {
    if (d.error().kind() == AppError::Kind::NotFound) app.close_window(label);
    return fail(d.error());
  }
  return {};
}

void close_progress_windows_of_deleted(AppHandle& app, Engine& engine,
                                       const std::vector<std::string>& ids) {
  // Only a download with a pop-out open costs a read of the store: a delete can hold thousands.
  for (const auto& id : ids) {
    const std::string label = progress_window_label(id);
    if (!app.has_window(label)) continue;
    auto d = get_download(*engine.db(), id);
    if (!d && d.error().kind() == AppError::Kind::NotFound) app.close_window(label);
  }
}

void register_progress_window_commands(CommandTable& table) {
  table.add("progress_window_open", Runs::Task, {"id"},
            [](std::string id, App app, Managed<Engine> engine) -> Status {
              if (!app.handle) return fail(AppError::other("Couldn't open the window: no app"));
              return open_progress_window(*app.handle, *engine, id);
            });
}

}  // namespace ovik::app
