// Hellos, the pairing handshake and the routing of opened boxes. Store calls and hooks run with
// no lock held; the RemoteShared lock covers only the offer checks and the session map.
#include "remote/handshake.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/unicode.hpp"
#include "remote/protocol.hpp"
#include "store/remote_devices.hpp"

namespace ovik::remote {

namespace {

// Accepts exactly 32 decoded bytes, which is 43 characters of unpadded base64url. A missing field
// arrives here as null and fails the string check.
std::optional<Key32> decode_key(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  auto bytes = b64url_decode(v.get_ref<const std::string&>());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// Same rule as decode_key for 16 bytes, which is 22 characters.
std::optional<std::array<uint8_t, 16>> decode_salt(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  auto bytes = b64url_decode(v.get_ref<const std::string&>());
  if (!bytes || bytes->size() != 16) return std::nullopt;
  std::array<uint8_t, 16> s{};
  std::copy(bytes->begin(), bytes->end(), s.begin());
  return s;
}

// With the lock held: a relay task that has been replaced adds nothing to its successor's map.
bool task_is_current(const RemoteContext& ctx) {
  return ctx.generation == 0 || ctx.shared.generation == ctx.generation;
}

// Call with the shared lock held. The comparison is strict, so an offer is already over at the
// very instant of its deadline.
bool offer_live(const RemoteShared& s, Clock::time_point now) {
  return s.pending && s.pending->deadline > now;
}

void emit_status(RemoteContext& ctx) {
  if (ctx.hooks.emit_status) ctx.hooks.emit_status();
}

nlohmann::json error_answer(const AppError& e, const nlohmann::json& re) {
  return {{"message", app_error_display(e)}, {"op", "error"}, {"re", re}};
}

}  // namespace

void to_json(nlohmann::json& j, const RemotePaired& p) {
  j = nlohmann::json::object();
  j["id"] = p.id;
  j["name"] = p.name;
}

std::string key_hash(std::span<const uint8_t> public_key) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(public_key.data(), public_key.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // High half of the byte first, so 0x0a becomes "0a" and the result keeps its fixed length of 64,
  // which lets it serve as the lookup key in the store.
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string device_name(const nlohmann::json& name) {
  if (!name.is_string()) return "Phone";
  std::string_view t = trim_unicode_space(name.get_ref<const std::string&>());
  size_t pos = 0;
  // next_scalar moves pos past one whole character, so the cut never splits a multi-byte sequence.
  // A shorter name ends the loop early and is kept whole.
  for (int n = 0; n < 60 && pos < t.size(); ++n) next_scalar(t, pos);
  std::string out(t.substr(0, pos));
  return out.empty() ? "Phone" : out;
}

// Lookup, sealing and queueing share one hold of the lock. Boxes sealed by different threads
// therefore enter the queue in the order they were sealed, and the session cannot vanish in
// between.
void send_to_peer(RemoteShared& shared, std::string_view peer, const nlohmann::json& message) {
  std::lock_guard lock(shared.mu);
  auto it = shared.sessions.find(std::string(peer));
  if (it == shared.sessions.end()) return;
  queue_frame(shared.writer, peer, seal_message(it->second.keys, message));
}

// Takes the shared lock itself, so callers must have released it. Without a session the erase does
// nothing and the reject is still queued.
void drop_peer(RemoteShared& shared, std::string_view peer, std::string_view why) {
  std::lock_guard lock(shared.mu);
  shared.sessions.erase(std::string(peer));
  queue_frame(shared.writer, peer, {{"t", "reject"}, {"why", why}});
}

void handle_hello(RemoteContext& ctx, const RemoteIdentity& id, const std::string& peer,
                  const nlohmann::json& hello) {
  // value() throws on anything but an object, so this check has to come first.
  if (!hello.is_object()) return;
  auto pub = decode_key(hello.value("pub", nlohmann::json()));
  auto phone_salt = decode_salt(hello.value("salt", nlohmann::json()));
  if (!pub || !phone_salt) return;
  auto pair_it = hello.find("pair");
  const bool pairing = pair_it != hello.end() && pair_it->is_boolean() && pair_it->get<bool>();
  std::string hash = key_hash(*pub);

  std::array<uint8_t, 16> code{};
  std::optional<std::string> device;
  if (pairing) {
    // A unique_lock, because the expired path has to release the lock before drop_peer takes it
    // again.
    std::unique_lock lock(ctx.shared.mu);
    if (!offer_live(ctx.shared, ctx.clock->now())) {
      lock.unlock();
      drop_peer(ctx.shared, peer, kWhyExpired);
      return;
    }
    // Copied out so that the key derivation runs unlocked. The offer stays pending here and is
    // used up only by a valid "pair" request in handle_peer_message.
    code = ctx.shared.pending->code;
  } else {
    auto found = find_remote_device(*ctx.db, hash);
    // A failed store lookup and an unknown key both end in the same reject.
    if (!found || !*found) {
      drop_peer(ctx.shared, peer, kWhyRemoved);
      return;
    }
    device = **found;
  }

  auto secret = x25519_shared(id.secret_key, *pub);
  if (!secret) {
    drop_peer(ctx.shared, peer, kWhyBadKey);
    return;
  }
  std::array<uint8_t, 16> desktop_salt{};
  secure_random(desktop_salt);
  std::vector<uint8_t> salt;
  // The order is code (pairing only), phone salt, desktop salt: 48 bytes when pairing, 32
  // otherwise. The phone has to build the same sequence to get the same keys. A wrong code is not
  // noticed here: it gives different keys, and the phone's first box then fails to open.
  if (pairing) salt.insert(salt.end(), code.begin(), code.end());
  salt.insert(salt.end(), phone_salt->begin(), phone_salt->end());
  salt.insert(salt.end(), desktop_salt.begin(), desktop_salt.end());
  SessionKeys keys = derive_session_keys(*secret, salt);
  // The inputs are wiped as soon as the keys exist, before the early return below can leave the
  // function.
  OPENSSL_cleanse(secret->data(), secret->size());
  OPENSSL_cleanse(salt.data(), salt.size());
  OPENSSL_cleanse(code.data(), code.size());

  {
    std::lock_guard lock(ctx.shared.mu);
    // The lock was free during the store lookup and the derivation, so the task may have been
    // replaced meanwhile. The check shares its hold with the insertion, leaving no gap between the
    // two.
    if (!task_is_current(ctx)) return;
    RemoteSession session;
    session.keys = std::move(keys);
    // Empty for a pairing session; handle_peer_message fills it in once the store has made the
    // device.
    session.device_id = device;
    session.key_hash = hash;
    session.pairing = pairing;
    // Assigning over an old session destroys (and wipes) its keys.
    ctx.shared.sessions[peer] = std::move(session);
    // Queued under the same hold as the session, so no box of it can overtake the welcome.
    queue_frame(ctx.shared.writer, peer, {{"salt", b64url_encode(desktop_salt)}, {"t", "welcome"}});
  }
  if (device) {
    // Only the "last seen" time: a failed write is no reason to refuse the phone.
    (void)mark_remote_device_seen(*ctx.db, *device);
    emit_status(ctx);
  }
}

void handle_peer_message(RemoteContext& ctx, const std::string& peer, const nlohmann::json& box) {
  // A box without a usable counter is dropped before any session is touched, so it does not count
  // as a failed pairing attempt.
  if (!box_counter(box)) return;
  bool pairing = false;
  std::optional<std::string> device;
  std::string hash;
  nlohmann::json clear;
  {
    std::lock_guard lock(ctx.shared.mu);
    auto it = ctx.shared.sessions.find(peer);
    if (it == ctx.shared.sessions.end()) return;
    auto opened = open_box(it->second.keys, box);
    if (!opened) {
      // Only a box that fails to open in a pairing session counts against the offer. The session
      // goes too, so each further guess needs a new hello, and the failure that reaches
      // kPairingMaxFailures withdraws the offer. Other failures just drop the box and keep the
      // session.
      if (opened.error() == OpenFailure::Failed && it->second.is_pairing()) {
        ctx.shared.sessions.erase(it);
        if (auto& offer = ctx.shared.pending) {
          if (++offer->failures >= kPairingMaxFailures) offer.reset();
        }
      }
      return;
    }
    // Everything needed later is copied out under the lock, because the iterator must not be used
    // after it and the store and hooks run without it.
    clear = std::move(*opened);
    pairing = it->second.is_pairing();
    device = it->second.device_id;
    hash = it->second.key_hash;
  }

  std::string op;
  // "re" is echoed with whatever JSON type the phone sent, and stays null when it is missing, so
  // the phone can match answers to requests.
  nlohmann::json re = nullptr;
  if (clear.is_object()) {
    if (auto o = clear.find("op"); o != clear.end() && o->is_string()) op = o->get<std::string>();
    if (auto r = clear.find("re"); r != clear.end()) re = *r;
  }

  if (pairing) {
    // Until it is paired, a session can do nothing but pair; other requests get no answer.
    if (op != "pair") return;
    {
      std::unique_lock lock(ctx.shared.mu);
      // Checked again because the offer may have expired or been used since the hello. The reset
      // happens in the same hold, so of two phones with the same code only the first gets through.
      // It also precedes the store call, so a failed write uses up the offer as well.
      if (!offer_live(ctx.shared, ctx.clock->now())) {
        lock.unlock();
        drop_peer(ctx.shared, peer, kWhyExpired);
        return;
      }
      ctx.shared.pending.reset();
    }
    std::string name =
        device_name(clear.is_object() ? clear.value("name", nlohmann::json()) : nlohmann::json());
    auto paired = pair_remote_device(*ctx.db, name, hash);
    if (!paired) {
      send_to_peer(ctx.shared, peer, error_answer(paired.error(), re));
      return;
    }
    {
      std::lock_guard lock(ctx.shared.mu);
      // Looked up afresh, since the session may have ended during the store call. The answer below
      // is then dropped, but the device exists and is still announced.
      if (auto it = ctx.shared.sessions.find(peer); it != ctx.shared.sessions.end())
        it->second.device_id = *paired;
    }
    std::string computer = ctx.hooks.computer_name ? ctx.hooks.computer_name() : "Computer";
    send_to_peer(ctx.shared, peer,
                 {{"computer", computer}, {"deviceId", *paired}, {"op", "paired"}, {"re", re}});
    // Emitted only after the device is stored and bound, so listeners that look it up will find
    // it.
    ctx.events.emit("remote:paired", nlohmann::json(RemotePaired{*paired, name}));
    emit_status(ctx);
    return;
  }

  if (!device) return;
  // Asked again for every request, so removing a device takes effect at its next message even
  // while its session lives. The id comparison also catches a key that has since been stored under
  // a different device id.
  auto found = find_remote_device(*ctx.db, hash);
  if (!found || !*found || **found != *device) {
    drop_peer(ctx.shared, peer, kWhyRemoved);
    return;
  }
  // This failure stands when no hook is set.
  Result<nlohmann::json> answer = fail(AppError::other("Unknown request."));
  if (ctx.hooks.handle_request)
    answer = ctx.hooks.handle_request(PeerRequest{peer, *device, op, clear});
  // A success that is not an object cannot carry "re", so it is answered as an unknown request. A
  // "re" set by the hook is overwritten.
  if (answer && answer->is_object()) {
    (*answer)["re"] = re;
    send_to_peer(ctx.shared, peer, *answer);
  } else {
    send_to_peer(ctx.shared, peer,
                 error_answer(answer ? AppError::other("Unknown request.") : answer.error(), re));
  }
}

}  // namespace ovik::remote
