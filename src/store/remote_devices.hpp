// Remote devices: the phones paired for remote control. A phone is known by the digest of its
// public key, which remote control computes and this file keeps as opaque text; the key itself
// never reaches the store. A revoked phone's row stays (revoked_at set), so pairing again with
// the same key brings it back under its old id. Each operation holds the store lock for its
// statements and may be called from any thread; nothing here touches the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik {

// One phone that is still allowed.
struct RemoteDeviceRow {
  std::string id;
  std::string name;                     // as given at its latest pairing
  int64_t paired_at = 0;                // latest pairing, epoch ms
  std::optional<int64_t> last_seen_at;  // absent only when the column is NULL

  bool operator==(const RemoteDeviceRow&) const = default;
};

// Records a pairing and returns the device's id. A row with this digest, revoked or not, gets the
// new name, paired_at and last_seen_at both now and its revocation cleared, and keeps its id;
// otherwise a new row is made. The lookup and the write run under one hold of the lock.
Result<std::string> pair_remote_device(Db& db, std::string_view name, std::string_view key_hash);

// The id of the active device with this digest; none for a revoked or unknown one.
Result<std::optional<std::string>> find_remote_device(Db& db, std::string_view key_hash);

// Stamps last_seen_at with now, revoked or not; an unknown id changes nothing and succeeds.
Status mark_remote_device_seen(Db& db, std::string_view id);

// Stamps revoked_at with now unless it is already set (the first revocation's time stays); an
// unknown id changes nothing and succeeds.
Status revoke_remote_device(Db& db, std::string_view id);

// Every active device, earliest pairing first. A column holding a value of the wrong type fails
// the whole read with "db".
Result<std::vector<RemoteDeviceRow>> list_remote_devices(Db& db);

}  // namespace ovik
