// The settings commands: every preference as one record (gathered from the settings table,
// the catch rules and the server limits, with a default for each key that is missing) and a
// patch that changes any subset of them. A patch is checked whole before anything is written;
// the writes are separate statements, so a failing write keeps what came before it. Nothing is
// cached: every call reads the store. Also the normalisers of file types and host patterns that
// the category commands share. Main thread; no lock of our own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "store/server_limits.hpp"

namespace ovik::app {

struct SettingsRecord {
  int64_t connections_per_download = 8;
  bool show_progress_dialog = true;
  bool show_complete_dialog = true;
  std::string theme = "system";
  std::string user_agent;
  bool clipboard_watch = false;
  bool auto_extract = true;
  bool grabber_auto_confirm = false;
  bool grabber_auto_start = true;
  bool notify_on_finish = true;
  bool delete_archive_after_extract = false;
  bool extract_into_subfolder = true;
  bool close_to_tray = true;
  bool auto_update_check = true;
  std::vector<std::string> file_types;
  std::vector<std::string> site_exceptions;
  std::vector<ServerLimit> server_limits;
};

// Every field optional: missing or null leaves the setting alone.
struct SettingsPatch {
  std::optional<int64_t> connections_per_download;
  std::optional<bool> show_progress_dialog;
  std::optional<bool> show_complete_dialog;
  std::optional<std::string> theme;
  std::optional<std::string> user_agent;
  std::optional<bool> clipboard_watch;
  std::optional<bool> auto_extract;
  std::optional<bool> grabber_auto_confirm;
  std::optional<bool> grabber_auto_start;
  std::optional<bool> notify_on_finish;
  std::optional<bool> delete_archive_after_extract;
  std::optional<bool> extract_into_subfolder;
  std::optional<bool> close_to_tray;
  std::optional<bool> auto_update_check;
  std::optional<std::vector<std::string>> file_types;
  std::optional<std::vector<std::string>> site_exceptions;
  std::optional<std::vector<ServerLimit>> server_limits;
};

// What a save does beyond the store; empty in tests that do not care.
struct SettingsHooks {
  // Called when a patch sets grabberAutoConfirm to true, after the writes.
  std::function<void()> auto_confirm_armed;
};

Result<SettingsRecord> settings_get(Db& db);
Result<SettingsRecord> settings_save(Db& db, const SettingsPatch& patch,
                                     const SettingsHooks& hooks = {});
// The setting notify_on_finish (default true); never fails.
bool notify_settings(Db& db);

// 1 to 10 ASCII letters or digits in lower case, leading dots removed; none when not a file type.
std::optional<std::string> normalise_file_type(std::string_view text);
// Lower case, without scheme or path, a dotted name or "localhost", optionally after "*.".
std::optional<std::string> normalise_host_pattern(std::string_view text);
// Blank entries skipped, the rest normalised, repeats dropped, first-seen order kept. Fails on
// the first refused entry with `"<trimmed entry>" isn't a valid <kind>.`
Result<std::vector<std::string>> normalise_pattern_list(
    const std::vector<std::string>& entries,
    const std::function<std::optional<std::string>(std::string_view)>& normaliser,
    std::string_view kind);

void register_settings_commands(CommandTable& table);

template <>
struct Record<ServerLimit> {
  static constexpr std::string_view name = "ServerLimit";
  static constexpr auto fields = std::make_tuple(
      field("host", &ServerLimit::host), field("maxConnections", &ServerLimit::max_connections));
};

#define OVIK_SETTINGS_FIELDS(T)                                                                 \
  field("connectionsPerDownload", &T::connections_per_download),                                \
      field("showProgressDialog", &T::show_progress_dialog),                                    \
      field("showCompleteDialog", &T::show_complete_dialog), field("theme", &T::theme),         \
      field("userAgent", &T::user_agent), field("clipboardWatch", &T::clipboard_watch),         \
      field("autoExtract", &T::auto_extract),                                                   \
      field("grabberAutoConfirm", &T::grabber_auto_confirm),                                    \
      field("grabberAutoStart", &T::grabber_auto_start),                                        \
      field("notifyOnFinish", &T::notify_on_finish),                                            \
      field("deleteArchiveAfterExtract", &T::delete_archive_after_extract),                     \
      field("extractIntoSubfolder", &T::extract_into_subfolder),                                \
      field("closeToTray", &T::close_to_tray), field("autoUpdateCheck", &T::auto_update_check), \
      field("fileTypes", &T::file_types), field("siteExceptions", &T::site_exceptions),         \
      field("serverLimits", &T::server_limits)

template <>
struct Record<SettingsRecord> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::make_tuple(OVIK_SETTINGS_FIELDS(SettingsRecord));
};

template <>
struct Record<SettingsPatch> {
  static constexpr std::string_view name = "SettingsPatch";
  static constexpr auto fields = std::make_tuple(OVIK_SETTINGS_FIELDS(SettingsPatch));
};

#undef OVIK_SETTINGS_FIELDS

}  // namespace ovik::app
