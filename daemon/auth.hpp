#pragma once
// Sign-in: turns an e-mail address and a password into a stored session.
#include <optional>
#include <string>
#include <string_view>

#include "daemon/credentials.hpp"
#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::daemon {

// Posts the two to "/v1/auth/login" at `serverURL` (defaultServerURL when
// empty), stores the new session in the credentials file, keeping the daemon
// id of a readable older file, and returns it. A failed sign-in leaves the
// file as it was.
Result<Credentials> Login(std::string_view serverURL, std::string_view email, std::string_view password);

// The "tid" claim of a JSON Web Token's payload, read without checking the
// signature; empty whenever it cannot be read.
std::string extractTenantIDFromJWT(std::string_view token);

// The payload object of a JSON Web Token (the middle of exactly three
// "."-separated pieces, URL-safe Base64 without padding), or none.
std::optional<json::object> jwtPayload(std::string_view token);

}  // namespace quillfen::daemon
