/*
 * Makes a one-time code, keeps it in RemoteShared as the single pending offer, and hands the same
 * code out in a link that is also drawn as a QR code. Removal starts from the device's row in the
 * store and then reaches its live sessions. The status brings the two sides together: the store
 * lists the paired phones, the shared sessions tell which of them are connected, and the device id
 * joins them.
 */
#include "remote/pairing.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <qrcodegen.hpp>

#include "remote/handshake.hpp"
#include "remote/identity.hpp"
#include "remote/protocol.hpp"
#include "store/settings.hpp"

namespace ovik::remote {

Result<std::string> qr_svg(std::string_view text) {
  try {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    // makeSegments takes a null-terminated string, which a string_view does not promise, hence the
    // copy.
    std::string owned(text);
    // Level M exactly: the encoder must not raise the level on its own.
    QrCode qr = QrCode::encodeSegments(QrSegment::makeSegments(owned.c_str()), QrCode::Ecc::MEDIUM,
                                       QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
    const int border = 4;
    const int modules = qr.getSize() + 2 * border;
    // Division rounded up: a 21-module code is 29 modules with its border, giving (232 + 28) / 29
    // = 8 and an image of 232 px; a 41-module code gives 280 / 49 = 5 and 245 px.
    const int scale = std::max(1, (kQrMinPixels + modules - 1) / modules);
    const int px = modules * scale;
    std::string path;
    for (int y = 0; y < qr.getSize(); ++y)
      for (int x = 0; x < qr.getSize(); ++x)
        if (qr.getModule(x, y))
          path += fmt::format("M{},{}h{}v{}h-{}z", (x + border) * scale, (y + border) * scale,
                              scale, scale, scale);
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} "
        "{0}\" shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" "
        "fill=\"#ffffff\"/><path fill=\"#000000\" d=\"{1}\"/></svg>",
        px, path);
  } catch (const std::exception& e) {
    return fail(AppError::other(e.what()));
  }
}

Result<PairOffer> start_pairing(RemoteContext& ctx, WallClock& wall) {
  auto relay = relay_url();
  if (!relay) return fail(AppError::other("Remote control isn't set up in this build."));
  if (!setting_bool(*ctx.db, "remote_enabled", false))
    return fail(AppError::other("Turn on remote control first."));
  auto identity = load_remote_identity(*ctx.db);
  if (!identity) return fail(identity.error());

  // Both refusals and the identity load come before this point, so a failure there leaves an
  // earlier offer usable.
  std::array<uint8_t, 16> code{};
  secure_random(code);
  {
    std::lock_guard lock(ctx.shared.mu);
    ctx.shared.pending = PendingPairing{code, ctx.clock->now() + kPairingLifetime, 0};
  }
  PairOffer offer;
  // Room, key and code follow the "#": a browser does not send a URL's fragment to the server when
  // it opens the link.
  offer.link = fmt::format("{}/#r={}&k={}&c={}", *relay, identity->room,
                           b64url_encode(identity->public_key), b64url_encode(code));
  OPENSSL_cleanse(code.data(), code.size());
  auto svg = qr_svg(offer.link);
  if (!svg)
    return fail(
        AppError::other(fmt::format("Couldn't make the QR code: {}", svg.error().message())));
  offer.qr_svg = std::move(*svg);
  // The pending offer expires on ctx.clock; this wall-clock time is for the caller. A negative
  // wall time counts as 0, so the least value is 300000.
  offer.expires_at =
      std::max<int64_t>(0, wall.now_ms()) +
      std::chrono::duration_cast<std::chrono::milliseconds>(kPairingLifetime).count();
  return offer;
}

void cancel_pairing(RemoteShared& shared) {
  std::lock_guard lock(shared.mu);
  shared.pending.reset();
}

Status revoke_device(RemoteContext& ctx, std::string_view device_id) {
  if (auto s = revoke_remote_device(*ctx.db, device_id); !s) return s;
  std::vector<std::string> peers;
  {
    std::lock_guard lock(ctx.shared.mu);
    // Collects the peers first, so the lock is free again before the sends below. A session
    // without a device id matches no device.
    for (const auto& [peer, session] : ctx.shared.sessions)
      if (session.device_id == device_id) peers.push_back(peer);
  }
  for (const auto& peer : peers) {
    send_to_peer(ctx.shared, peer, nlohmann::json{{"op", "removed"}});
    drop_peer(ctx.shared, peer, kWhyRemoved);
  }
  if (ctx.hooks.emit_status) ctx.hooks.emit_status();
  return {};
}

std::vector<RemoteDevice> remote_devices_with_connection(std::vector<RemoteDeviceRow> rows,
                                                         const std::set<std::string>& live) {
  std::vector<RemoteDevice> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // Looked up before r.id is moved from in the next statement.
    bool connected = live.contains(r.id);
    out.push_back({std::move(r.id), std::move(r.name), r.paired_at, r.last_seen_at, connected});
  }
  return out;
}

RemoteStatus current_remote_status(RemoteShared& shared, Db& db) {
  RemoteStatus s;
  std::set<std::string> live;
  {
    // State, error and live ids come from one hold of the lock and so fit together; the store is
    // read after its release.
    std::lock_guard lock(shared.mu);
    s.state = std::string(state_text(shared.state));
    s.error = shared.error;
    for (const auto& [peer, session] : shared.sessions)
      if (session.device_id) live.insert(*session.device_id);
  }
  auto rows = list_remote_devices(db);
  s.devices = remote_devices_with_connection(
      rows ? std::move(*rows) : std::vector<RemoteDeviceRow>{}, live);
  s.relay_url = relay_url();
  s.configured = s.relay_url.has_value();
  s.enabled = setting_bool(db, "remote_enabled", false);
  return s;
}

}  // namespace ovik::remote
