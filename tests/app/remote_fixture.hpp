// The command fixture with the application's remote control on a state of the test's own, a
// relay address on loopback that nothing answers, and remote control registered for commands.
#pragma once

#include <cstdlib>

#include "app/commands/remote.hpp"
#include "downloads_fixture.hpp"

namespace ovik::app::test {

class RemoteTest : public CommandsTest {
 protected:
  void SetUp() override {
    setenv("DOWNLOADER_RELAY_URL", "http://127.0.0.1:9/", 1);
    CommandsTest::SetUp();
    control = make_remote_control(engine, shared);
    app->state().manage(control);
  }
  void TearDown() override {
    control->stop();
    CommandsTest::TearDown();
    unsetenv("DOWNLOADER_RELAY_URL");
  }

  remote::RemoteShared shared;
  std::shared_ptr<remote::RemoteControl> control;
};

}  // namespace ovik::app::test
