/*
 * Loads OpenSSL's default verify paths into an Asio context; the CURL overload leaves its handle's
 * trust settings unchanged.
 */
#include "daemon/os/tls_trust.hpp"

#include <boost/asio/ssl/context.hpp>

namespace quillfen::os {

Status trustSystemAuthorities(boost::asio::ssl::context& ctx) {
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) return fail("tls: cannot load the system's trust store: " + ec.message());
    return {};
}

void trustSystemAuthorities(CURL*) {}

}  // namespace quillfen::os
