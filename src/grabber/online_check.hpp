// Online checks: every grabbed link starts "unknown"; one long-lived loop claims such links in
// batches of up to 64 and probes each with one GET of a single byte (with the site's login),
// at most 8 at once and at most 2 per host, each limited to 25 seconds. What a probe learns is
// stored on the link ("online" with name, size and resumability; "offline" or
// "temp_unavailable" with a reason), and a link found online is marked when its file already
// exists where it would be downloaded. Nothing here reports to the person: every failure
// becomes a stored state or is dropped.
//
// The window hears of stored outcomes through "grabber:checked" {links: [GrabbedLink...]}: the
// changed rows as grabber_list lists them (view ids filled), sent when outcomes were stored, at
// most once per kAnnounceEvery while a batch runs and once at its end (with the links whose
// filter mark changed), never when nothing was stored. The window patches those rows in place.
// A pass (the loop's batches, back to back until one is not full) that stored anything ends
// with one "grabber:changed" that names no package and no link ({"packageIds": [], "linkIds":
// []}): the window had its rows from "grabber:checked" and reads nothing more. A batch sends
// none of its own.
//
// Threads: online_check_loop runs on a thread its caller owns, until `stop`. A batch runs its
// checks on kChecksAtOnce worker threads of its own, joined before the next claim (batches never
// overlap), and one thread that cuts probes at the time limit; the batch's own thread stores the
// outcomes (one transaction per round) and announces them. Every wait reads the engine's clock.
// No lock is held across a probe, and no probe waits for the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "engine/engine.hpp"
#include "grabber/engine_state.hpp"

namespace ovik {

inline constexpr size_t kCheckBatch = 64;
inline constexpr int kChecksAtOnce = 8;
inline constexpr int kChecksPerHost = 2;
inline constexpr std::chrono::seconds kCheckLimit{25};
inline constexpr std::chrono::milliseconds kAnnounceEvery{300};

// Waits for `wake` or 3 s, then (unless grabber_check_online is stored as false) claims and
// checks batches until one is not full; forever, until `stop`. A check running at the stop is
// abandoned without storing anything (the store's recovery makes its link "unknown" again).
// Without `wake`, the engine's (grabber_wake).
void online_check_loop(Engine& engine, std::stop_token stop, WakeSignal& wake);
void online_check_loop(Engine& engine, std::stop_token stop);

// One batch: claims up to 64 "unknown" links, checks them (a free worker takes a link of the
// host with the most links still waiting, at most two per host), re-applies the filter rules,
// announces the changed rows ("grabber:checked") and schedules automatic confirmation. Sets
// `*stored_any` when it stored an outcome (the pass's "grabber:changed" is the loop's to send).
// Answers the number claimed (0: nothing was done).
size_t run_check_batch(Engine& engine, std::stop_token stop, bool* stored_any = nullptr);

// Sets or clears the link's on-disk mark: the file it would produce exists there as a regular
// file of the link's size (any size when unknown). Failures are dropped.
void apply_check_result(Engine& engine, const std::string& link_id);

// Sends the "offline" and "temp_unavailable" links of `host` and of its subdomains back to
// "unknown" (a login for the host was saved); when any changed, emits "grabber:changed" and
// wakes the checks. Failures are dropped.
void recheck_links_for_host(Engine& engine, const std::string& host, WakeSignal& wake);
void recheck_links_for_host(Engine& engine, const std::string& host);

}  // namespace ovik
