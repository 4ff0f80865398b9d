#pragma once
// Trusting the certificate authorities the system trusts, for the two TLS
// clients of the engine.
#include <curl/curl.h>

#include "daemon/util/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quillfen::os {

// Linux: OpenSSL's default verify paths (the system's bundle). Windows, where
// OpenSSL knows no system store: every certificate of the system's "ROOT"
// store added to the context's store. Fails with "tls: cannot load the
// system's trust store: <reason>".
Status trustSystemAuthorities(boost::asio::ssl::context& ctx);

// Linux: nothing (libcurl uses the system's bundle). Windows: libcurl's
// native CA option, which reads the same "ROOT" store.
void trustSystemAuthorities(CURL* easy);

}  // namespace quillfen::os
