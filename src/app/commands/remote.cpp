#include "app/commands/remote.hpp"

#include "app/remote_requests.hpp"
#include "engine/scheduler.hpp"
#include "remote/identity.hpp"
#include "remote/snapshot.hpp"
#include "store/settings.hpp"

namespace ovik::app {

using remote::RemoteControl;
using remote::RemoteStatus;

void emit_remote_status(remote::RemoteShared& shared, Db& db, EventSink& events) {
  events.emit("remote:status", event_payload(remote::current_remote_status(shared, db)));
}

std::shared_ptr<RemoteControl> make_remote_control(const EnginePtr& engine,
                                                   remote::RemoteShared& shared) {
  std::weak_ptr<Engine> weak = engine;
  remote::RemoteHooks hooks;
  hooks.handle_request = [weak, &shared](const remote::PeerRequest& r) -> Result<nlohmann::json> {
    auto e = weak.lock();
    if (!e) return fail(AppError::other("The application is closing."));
    return handle_remote_request(e, shared, r);
  };
  DbPtr db = engine->db();
  EventSink* events = &engine->events();
  hooks.emit_status = [&shared, db, events] { emit_remote_status(shared, *db, *events); };
  hooks.on_tick = [&shared, db] { remote::push_list_to_subscribers(shared, *db); };
  hooks.computer_name = [] { return remote::computer_name(); };
  return std::make_shared<RemoteControl>(
      remote::RemoteContext{shared, db, *events, engine->clock(), std::move(hooks)});
}

namespace {

using E = Managed<Engine>;
using R = Managed<RemoteControl>;

RemoteStatus status_of(RemoteControl& rc) {
  return remote::current_remote_status(rc.context().shared, *rc.context().db);
}

Result<RemoteStatus> remote_enable(bool enabled, RemoteControl& rc) {
  if (enabled && !remote::relay_url())
    return fail(AppError::other("Remote control isn't set up in this build."));
  if (auto s = set_setting(*rc.context().db, "remote_enabled", enabled ? "true" : "false"); !s)
    return fail(s.error());
  if (!enabled) remote::cancel_pairing(rc.context().shared);
  rc.start();
  return status_of(rc);
}

}  // namespace

void register_remote_commands(CommandTable& t) {
  t.add("remote_status", Runs::Main, {}, [](E, R rc) { return status_of(*rc); });
  t.add("remote_enable", Runs::Main, {"enabled"},
        [](bool enabled, E, R rc) { return remote_enable(enabled, *rc); });
  t.add("remote_pair_start", Runs::Main, {},
        [](E e, R rc) { return remote::start_pairing(rc->context(), *e->scheduler().wall_clock); });
  // Works before the Engine is registered: the offer lives in the application's state.
  t.add("remote_pair_cancel", Runs::Main, {}, [](App a) {
    if (!a.handle) return;
    auto rc = a.handle->state().get<RemoteControl>();
    remote::cancel_pairing(rc ? rc->context().shared : a.handle->remote_shared());
  });
  t.add("remote_revoke", Runs::Main, {"id"}, [](std::string id, E, R rc) -> Result<RemoteStatus> {
    if (auto s = remote::revoke_device(rc->context(), id); !s) return fail(s.error());
    return status_of(*rc);
  });
}

}  // namespace ovik::app
