#pragma once
// The accounts that can sign in and the endpoints that belong to them, fixed
// at start from the command line. Identifiers are derived from the e-mail
// address and the slug, so they stay the same from one run to the next.
#include <string>
#include <string_view>
#include <vector>

#include "tools/relay/options.hpp"

namespace quillfen::relay {

struct Account {
    std::string Email;
    std::string Password;
    std::string TenantID;  // "ten_" + 16 hex digits
};

struct Endpoint {
    std::string ID;        // "ep_" + 16 hex digits
    std::string PublicID;  // "pub_" + 16 hex digits
    std::string Name;      // the slug's words, capitalised: "payments-api" -> "Payments Api"
    std::string Slug;
    std::string OwnerEmail;
};

class Directory {
public:
    // `opts` must have passed parseArgs' checks (at least one user, known owners).
    explicit Directory(const Options& opts);

    // The account with this e-mail address and password; the address matches
    // without regard to case, the password exactly. Null when there is none.
    const Account* authenticate(std::string_view email, std::string_view password) const;
    const Account* account(std::string_view email) const;

    std::vector<const Endpoint*> endpointsOf(const Account& account) const;
    const Endpoint* endpointBySlug(std::string_view slug) const;

private:
    std::vector<Account> accounts_;
    std::vector<Endpoint> endpoints_;
};

// The display name derived from a slug.
std::string nameFromSlug(std::string_view slug);

}  // namespace quillfen::relay
