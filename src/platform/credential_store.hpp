// The user's credential store: small secrets kept by the desktop for this user, each entry named
// by a service and an account. Calls may block on local IPC (the keyring daemon), never on the
// network; they are safe from any thread and never show a prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ovik::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's secret, or nullopt when no such entry exists. A store that cannot be reached,
  // or whose entry is locked, is a failure (AppError::other with the store's description of
  // it), never nullopt: the caller must not mistake it for a missing entry.
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) = 0;

  // Creates the entry or replaces its secret. Failure: AppError::other with the description.
  virtual Status write(std::string_view service, std::string_view account,
                       std::string_view secret) = 0;
};

// The system's store for this user (the Secret Service on Linux). Lives for the process.
CredentialStore& system_credential_store();

}  // namespace ovik::platform
