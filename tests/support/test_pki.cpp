/*
 * Builds a two-level certificate chain with OpenSSL in the constructor: a self-signed authority,
 * then a server certificate signed with the authority's key. Each certificate is filled in, given
 * its extensions and signed last, because the signature covers everything before it. The
 * authority's key is never written out, so no further certificates can be issued from the folder.
 */
#include "tests/support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace quillfen::testing {
namespace {

struct Deleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key newKey() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation");
    return k;
}

// For the authority itself, cert and issuer are the same object. The context gives OpenSSL both
// certificates, which "hash" and "keyid" need to derive their values. X509_add_ext stores a copy,
// so ext is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, long serial) {
    Cert cert(X509_new());
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, which tolerates small clock differences, until 7 * 24 * 3600 =
    // 604800 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // A null issuer makes the certificate name itself as issuer, as a root does.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return cert;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open output file");
    bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                              : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closed before the check so that a failed write does not leak the file when check() throws.
    std::fclose(f);
    check(ok, "write PEM");
}

}  // namespace

TestPki::TestPki(std::vector<std::string> serverNames) {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillfen-pki-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    dir_ = pattern;
    caFile_ = dir_ + "/ca.pem";
    certFile_ = dir_ + "/server.pem";
    keyFile_ = dir_ + "/server-key.pem";

    Key caKey = newKey();
    Cert ca = makeCert(caKey.get(), "Quillfen Test CA", nullptr, 1);
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Has to be present before the server's "keyid" extension is made, which copies this
    // identifier from the issuer.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

    Key serverKey = newKey();
    Cert server = makeCert(serverKey.get(), "quillfen test server", ca.get(), 2);
    std::string san;
    for (const auto& n : serverNames) san += (san.empty() ? "" : ",") + n;
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    if (!san.empty()) addExtension(server.get(), ca.get(), NID_subject_alt_name, san);
    check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign server");

    writePem(caFile_, ca.get(), nullptr);
    writePem(certFile_, server.get(), nullptr);
    writePem(keyFile_, nullptr, serverKey.get());
}

TestPki::~TestPki() {
    // With an error code, remove_all reports failures without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace quillfen::testing
