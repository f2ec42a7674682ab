// What the person drives from the Remote tab: pairing offers with their link and QR code,
// removing a paired phone, and the status of remote control with the paired phones.
//
// Threads: called on the command thread; the RemoteShared lock is held only for the copies and
// writes of the offer and the sessions, never while the store is used or an event goes out.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "remote/context.hpp"
#include "store/remote_devices.hpp"

namespace ovik::remote {

inline constexpr auto kPairingLifetime = std::chrono::seconds(300);
inline constexpr int kQrMinPixels = 232;

struct PairOffer {
  std::string link;        // "{relay}/#r={room}&k={key}&c={code}"
  std::string qr_svg;      // the link as a QR code, drawn as SVG
  int64_t expires_at = 0;  // epoch ms
};

struct RemoteDevice {
  std::string id;
  std::string name;
  int64_t paired_at = 0;
  std::optional<int64_t> last_seen_at;
  bool connected = false;
};

struct RemoteStatus {
  bool configured = false;
  bool enabled = false;
  std::string state = "off";
  std::optional<std::string> error;
  std::optional<std::string> relay_url;
  std::vector<RemoteDevice> devices;
};

// Replaces any pending offer with a new code valid for 300 s on ctx.clock and answers its link
// and QR code; `expires_at` comes from `wall`. Fails (code "other") with "Remote control isn't
// set up in this build." or "Turn on remote control first." leaving the offer as it was, with
// the identity's failure, or with "Couldn't make the QR code: {}" (the new offer stays pending).
Result<PairOffer> start_pairing(RemoteContext& ctx, WallClock& wall);

// Drops the pending offer, if any. Sends nothing.
void cancel_pairing(RemoteShared& shared);

// Marks the device revoked, sends each of its live sessions {"op": "removed"} and then the
// reject "removed", and emits "remote:status" (ctx.hooks.emit_status). Fails only with a store
// failure, before anything is sent.
Status revoke_device(RemoteContext& ctx, std::string_view device_id);

// Never fails: an unreadable device list shows as no devices.
RemoteStatus current_remote_status(RemoteShared& shared, Db& db);

// One RemoteDevice per row, in order; connected when its id is in `live`.
std::vector<RemoteDevice> remote_devices_with_connection(std::vector<RemoteDeviceRow> rows,
                                                         const std::set<std::string>& live);

// The QR code of `text` (level M, smallest version, automatic modes) as SVG: a 4-module light
// border, square modules of the least whole pixel size that makes the image at least 232 px.
// Fails with the encoder's text when no version holds the text.
Result<std::string> qr_svg(std::string_view text);

}  // namespace ovik::remote
