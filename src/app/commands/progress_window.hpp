// The progress pop-out: one small window per download showing the front end's progress view.
// The shell owns the windows; this only names them and asks the shell to raise, create or close
// one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "engine/engine.hpp"

namespace ovik::app {

// "progress-" and the id without anything but ASCII letters, digits and "-".
std::string progress_window_label(std::string_view download_id);
// "index.html?window=progress&id=" and the id with every byte but ASCII letters and digits
// percent-encoded (upper-case hex).
std::string progress_window_page(std::string_view download_id);

// Raises the download's pop-out, or opens it (460 x 440, at least 380 x 320). An unknown
// download opens nothing ("not_found"), also one deleted while its window was being opened.
Status open_progress_window(AppHandle& app, Engine& engine, const std::string& download_id);

// Closes the pop-out of every one of `ids` that the store no longer holds: a pop-out lives no
// longer than its download's row.
void close_progress_windows_of_deleted(AppHandle& app, Engine& engine,
                                       const std::vector<std::string>& ids);

void register_progress_window_commands(CommandTable& table);

}  // namespace ovik::app
