/*
 * Checks that a read from the system credential store keeps three outcomes apart: a secret, no
 * entry, and an error. The unreachable service is tried in a child process with its own
 * environment. The Keyring tests use a real secret service and are skipped unless
 * OVIK_KEYRING_SESSION is set. The last test leaves the keyring locked, so tests that write in the
 * same session must run before it.
 */
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "platform/credential_store.hpp"
#include "support/child_process.hpp"

using ovik::platform::system_credential_store;

namespace {

// Reads and writes one entry in a process of its own, printing what each call gave.
OVIK_CHILD_ROLE(credential_probe, [] {
  auto& store = system_credential_store();
  auto r = store.read("ovik-test-probe", "data-key");
  // r tells whether the call worked and *r whether there was an entry. The message is a temporary
  // string that lives until fputs returns, so its c_str() stays valid for the call.
  std::fputs(r ? (*r ? "found" : "absent") : ("read error: " + r.error().message()).c_str(),
             stdout);
  auto w = store.write("ovik-test-probe", "data-key", "x");
  std::fputs(w ? "; written" : ("; write error: " + w.error().message()).c_str(), stdout);
  return 0;
});

// What a read gave, as text: the secret, "absent" or "error: " and the message.
std::string read_text(std::string_view service, std::string_view account) {
  auto r = system_credential_store().read(service, account);
  if (!r) return "error: " + r.error().message();
  return r->value_or("absent");
}

std::string unique_service() {
  // The process id keeps runs side by side apart. Tests in one process share the name, so the
  // "absent" expected first below holds only while no earlier test has written under it.
  return fmt::format("ovik-test-{}", ::getpid());
}

}  // namespace

TEST(CredentialStore, AnUnreachableServiceIsAnErrorNotAnAbsentEntry) {
  // Only the child gets the dead bus address, and this process keeps its own session. An exit code
  // of 0 shows that both calls returned an error and the child still ran to its end.
  auto r = ovik::test::run_child(
      "credential_probe",
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}, {"DISPLAY", std::nullopt}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("read error: ")) << r.out;
  EXPECT_NE(r.out.find("; write error: "), std::string::npos) << r.out;
}

// The tests below need the private session of tests/platform/keyring-session.
TEST(Keyring, ReadsWritesAndReplacesEntries) {
  if (!getenv("OVIK_KEYRING_SESSION")) GTEST_SKIP() << "needs tests/platform/keyring-session";
  auto& store = system_credential_store();
  const std::string service = unique_service();
  EXPECT_EQ(read_text(service, "data-key"), "absent");

  // The trailing newline must come back unchanged, so a secret is not trimmed on its way in or
  // out.
  ASSERT_TRUE(store.write(service, "data-key", "first\n"));
  ASSERT_TRUE(store.write(service, "other", "theirs"));
  EXPECT_EQ(read_text(service, "data-key"), "first\n");
  ASSERT_TRUE(store.write(service, "data-key", "second"));
  EXPECT_EQ(read_text(service, "data-key"), "second");
  // Replacing an entry touches only that account, and the next check shows that a service name
  // must match in full.
  EXPECT_EQ(read_text(service, "other"), "theirs");
  EXPECT_EQ(read_text(service + "-x", "data-key"), "absent");
}

TEST(Keyring, LockedKeyringIsAnErrorNotAnAbsentEntry) {
  if (!getenv("OVIK_KEYRING_SESSION")) GTEST_SKIP() << "needs tests/platform/keyring-session";
  auto& store = system_credential_store();
  const std::string service = unique_service();
  ASSERT_TRUE(store.write(service, "data-key", "kept"));

  GError* err = nullptr;
  // The collections have to be loaded here, or the list asked for below would be null.
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_TRUE(svc) << err->message;
  GList* collections = secret_service_get_collections(svc);
  ASSERT_TRUE(collections);
  // Returns how many collections were locked, so less than 1 means that the checks below would run
  // on an open keyring.
  ASSERT_GE(secret_service_lock_sync(svc, collections, nullptr, nullptr, &err), 1)
      << (err ? err->message : "nothing locked");
  // The caller owns the list and a reference to each collection in it, so both are released.
  g_list_free_full(collections, g_object_unref);
  g_object_unref(svc);

  EXPECT_EQ(read_text(service, "data-key"), "error: the keyring is locked");
  // A write must fail as well, not unlock the keyring or report success.
  auto w = store.write(service, "data-key", "replaced");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "the keyring is locked");
}
