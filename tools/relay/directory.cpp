/*
 * Keeps the accounts and endpoints in two lists that the constructor fills and no other method
 * changes. Lookups scan a list from the front and return pointers into it, or null, so those
 * pointers are good only while the directory lives. Identifiers come from hashing the e-mail
 * address or slug, which needs no stored state.
 */
#include "tools/relay/directory.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "daemon/util/unicode.hpp"

namespace quillfen::relay {
namespace {

// The first 8 bytes of SHA-256 over `domain` and `text`, as 16 hex digits.
std::string derivedId(std::string_view domain, std::string_view text) {
    std::string input(domain);
    // The zero byte marks where the domain ends; without it "ab" with "c" and "a" with "bc" would
    // hash the same input.
    input += '\0';
    input += text;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        // High half first: a byte of 0xA7 becomes "a7".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace

std::string nameFromSlug(std::string_view slug) {
    std::string out;
    bool wordStart = true;
    for (char c : slug) {
        if (c == '-' || c == '_' || c == '.') {
            // A run of separators gives one space and leading ones give none: "a__b-" becomes "A B
            // " here, and the trim below makes it "A B".
            if (!out.empty() && out.back() != ' ') out += ' ';
            wordStart = true;
            continue;
        }
        // Only ASCII letters change. A digit also ends the word start, so "3d-view" becomes "3d
        // View".
        if (wordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out += c;
        wordStart = false;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // A slug made only of separators, such as "--", leaves nothing and is returned as it is.
    return out.empty() ? std::string(slug) : out;
}

Directory::Directory(const Options& opts) {
    // The address is lower-cased before hashing, so its spelling in capitals does not change the
    // tenant id.
    for (const auto& u : opts.Users)
        accounts_.push_back({u.Email, u.Password, "ten_" + derivedId("tenant", unicode::toLower(u.Email))});
    for (const auto& e : opts.Endpoints) {
        // An endpoint without an owner goes to the first user; front() needs the list to hold at
        // least one.
        std::string owner = e.OwnerEmail.empty() ? accounts_.front().Email : e.OwnerEmail;
        // Both ids come from the same slug; the different domains make them differ.
        endpoints_.push_back({"ep_" + derivedId("endpoint", e.Slug), "pub_" + derivedId("public", e.Slug),
                              nameFromSlug(e.Slug), e.Slug, owner});
    }
}

const Account* Directory::authenticate(std::string_view email, std::string_view password) const {
    const Account* a = account(email);
    if (!a) return nullptr;
    // Compare in constant time so that the answer's timing tells nothing about
    // how much of the password was right.
    bool same = a->Password.size() == password.size() &&
                CRYPTO_memcmp(a->Password.data(), password.data(), password.size()) == 0;
    return same ? a : nullptr;
}

const Account* Directory::account(std::string_view email) const {
    for (const auto& a : accounts_)
        if (unicode::equalFold(a.Email, email)) return &a;
    return nullptr;
}

std::vector<const Endpoint*> Directory::endpointsOf(const Account& account) const {
    std::vector<const Endpoint*> out;
    for (const auto& e : endpoints_)
        if (e.OwnerEmail == account.Email) out.push_back(&e);
    return out;
}

const Endpoint* Directory::endpointBySlug(std::string_view slug) const {
    for (const auto& e : endpoints_)
        if (e.Slug == slug) return &e;
    return nullptr;
}

}  // namespace quillfen::relay
