/*
 * Copies the system's root certificates into an OpenSSL context one by one, and for libcurl sets
 * an option instead. Only failing to open the store is an error; an entry that does not decode is
 * skipped.
 */
#include "daemon/os/tls_trust.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "daemon/os/windows/text.hpp"

namespace quillfen::os {

Status trustSystemAuthorities(boost::asio::ssl::context& ctx) {
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    if (root == nullptr)
        return fail("tls: cannot load the system's trust store: " + windows::errorText(GetLastError()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    PCCERT_CONTEXT cert = nullptr;
    // Passing the previous certificate back frees it, so a loop that runs to the end leaves none
    // to release.
    while ((cert = CertEnumCertificatesInStore(root, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        // d2i_X509 advances the pointer it is given, hence the local copy.
        if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
            X509_STORE_add_cert(store, x);  // a duplicate is refused, which is fine
            X509_free(x);
        }
    }
    CertCloseStore(root, 0);
    ERR_clear_error();  // refusals of duplicates and undecodable entries
    return {};
}

void trustSystemAuthorities(CURL* easy) {
    // This sets the whole option mask, replacing SSL options set earlier on the handle.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace quillfen::os
