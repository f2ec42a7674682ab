// Confirmation: grabbed links become paused downloads, by the person (grabber_confirm), by the
// phone, or by automatic confirmation a few seconds after every link of a package was checked.
// confirm_to_downloads picks the links, chooses each download's category, folder and a free
// file name, hands everything to the store's one-transaction move and starts the downloads when
// asked. schedule_auto_confirm starts one waiting task per ready package; the task announces
// its countdown ("grabber:auto"), waits and confirms the package if it still waits and the
// setting is still on. There is no cancelling a countdown: it simply ends in nothing, as it does
// when the engine cannot take the task (its thread didn't start, or shutdown began).
//
// Threads: confirm_to_downloads runs on its caller's thread and holds no lock of its own; the
// waiting tasks are the Engine's tasks (Engine::spawn; its shutdown stops and joins them) and sleep
// on the engine's clock with nothing held. The set of packages with a waiting task is kept with
// the engine (grabber/engine_state.hpp), behind its own lock, taken only for one insertion,
// removal or look-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/engine.hpp"

namespace ovik {

// Kept links become downloads; answers their ids in link order. A link named by id is always
// taken; a link taken only with its whole package is left out when it is offline, duplicates a
// download, is hidden by a filter or already exists on disk. Fails, changing nothing, with a
// store failure before the move or with "Nothing to add: the selected links are offline,
// already in your list, or already on disk." (code "other"). After the move, a failure to
// rename "Various files" packages or to start a download is answered (the move stays; the
// downloads started before stay started) and no "grabber:changed" is sent; otherwise it is.
Result<std::vector<std::string>> confirm_to_downloads(Engine& engine,
                                                      const std::vector<std::string>& package_ids,
                                                      const std::vector<std::string>& link_ids,
                                                      bool start);

// The wait of automatic confirmation: grabber_auto_confirm_delay_s held to 0..300 s.
int64_t auto_confirm_delay_s(Db& db);

// When grabber_auto_confirm is on, starts an auto_confirm_task for each grabber package whose
// links are all checked and that has no task waiting yet. Reports nothing.
void schedule_auto_confirm(Engine& engine);

// Emits "grabber:auto" {packageId, seconds}, waits `seconds` on the engine's clock (ended early
// only by `stop`, then nothing is confirmed), then confirms the package when it is still in the
// grabber and grabber_auto_confirm is still on, starting it per grabber_auto_start. Every
// failure is dropped.
void auto_confirm_task(Engine& engine, const std::string& package_id, int64_t seconds,
                       std::stop_token stop = {});

// Whether a task for the package is waiting (for tests and the window's state).
bool auto_confirm_pending(Engine& engine, const std::string& package_id);

}  // namespace ovik
