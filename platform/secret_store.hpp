#pragma once
// The platform's credential store, for secrets the settings file must never
// hold (webhook signing secrets): the Secret Service through libsecret on
// Linux, the Credential Manager on Windows. Each secret is kept under a name
// of ours; reading a name that holds nothing is not an error.
#include <memory>
#include <optional>
#include <string>

#include "daemon/util/error.hpp"

namespace quillfen::platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret under `name`, or none.
    virtual Result<std::optional<std::string>> read(const std::string& name) = 0;
    // Stores `secret` under `name`, replacing what was there.
    virtual Status write(const std::string& name, const std::string& secret) = 0;
    // Removes the secret under `name`; removing nothing is a success.
    virtual Status erase(const std::string& name) = 0;
};

// The system's store: libsecret's Secret Service on Linux (loaded at first
// use; its absence or a missing service fails each call with the reason),
// the Credential Manager on Windows.
std::unique_ptr<SecretStore> systemSecretStore();

}  // namespace quillfen::platform
