// The relay over TLS: https for the API, wss for the tunnel.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/protocol.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/temp_home.hpp"

using namespace quillfen;
using namespace quillfen::relaytest;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;

namespace {

// The paths go into the relay's options, while certPem stays in memory so the client can be told
// to trust exactly this certificate.
struct CertFiles {
    std::string certPath, keyPath, certPem;
};

// A self-signed P-256 certificate for 127.0.0.1, written as PEM files.
CertFiles makeCertificate(const std::string& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The validity window opens 60 seconds in the past, so the certificate already counts as valid
    // when the handshake follows at once, and closes 3600 seconds ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    // Issuer equals subject, which makes the certificate self-signed. The call copies the name, so
    // the CN entry has to be added before it.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Each entry is split at its first '=': "basicConstraints=critical,CA:TRUE" gives the name
    // "basicConstraints" and the value "critical,CA:TRUE".
    for (const char* ext : {"subjectAltName=IP:127.0.0.1", "basicConstraints=critical,CA:TRUE"}) {
        std::string e(ext);
        auto eq = e.find('=');
        X509_EXTENSION* x = X509V3_EXT_conf(nullptr, &ctx, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
        // X509_add_ext stores a copy, so the extension is still owned here and must be freed.
        X509_add_ext(cert, x, -1);
        X509_EXTENSION_free(x);
    }
    // The signature covers the name, dates, key and extensions, so signing comes last; a field
    // changed after it would make verification fail.
    X509_sign(cert, key, EVP_sha256());

    // Runs one PEM writer against a memory BIO. The data pointer belongs to the BIO, so the text
    // is copied out before BIO_free.
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<size_t>(n));
        BIO_free(bio);
        return out;
    };
    CertFiles f;
    f.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    // No cipher and no passphrase: the key is written unencrypted and can be loaded without a
    // password.
    std::string keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    f.certPath = dir + "/relay.crt";
    f.keyPath = dir + "/relay.key";
    quillfen::testing::TempHome::writeFile(f.certPath, f.certPem);
    quillfen::testing::TempHome::writeFile(f.keyPath, keyPem);
    X509_free(cert);
    EVP_PKEY_free(key);
    return f;
}

TEST(RelayTls, ServesHttpsAndWssWithTheGivenCertificate) {
    quillfen::testing::TempHome home;
    auto files = makeCertificate(home.path());
    auto o = standardOptions();
    o.TLSCertFile = files.certPath;
    o.TLSKeyFile = files.keyPath;
    RunningRelay relay(std::move(o));
    ASSERT_TRUE(relay.url.starts_with("https://127.0.0.1:")) << relay.url;

    ssl::context ctx(ssl::context::tls_client);
    // The generated certificate is the one authority loaded, so with verify_peer the handshake
    // succeeds only if the relay presents a certificate that leads to it.
    ctx.add_certificate_authority(net::buffer(files.certPem));
    ctx.set_verify_mode(ssl::verify_peer);
    net::io_context io;
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), relay.relay->port());

    // Sign in over https.
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    beast::get_lowest_layer(stream).connect(ep);
    stream.handshake(ssl::stream_base::client);
    http::request<http::string_body> req{http::verb::post, "/v1/auth/login", 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = R"({"email":"dev@example.com","password":"s3cret"})";
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    ASSERT_EQ(res.result_int(), 200u) << res.body();
    auto obj = json::parseObject(res.body());
    ASSERT_TRUE(obj);
    std::string token(obj->at("data").as_object().at("access_token").as_string());

    // The tunnel over wss.
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
    // The layers come up from the bottom: TCP connect, then TLS, then the WebSocket upgrade, each
    // needing the one below it.
    beast::get_lowest_layer(ws).connect(ep);
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/v1/tunnel/connect");
    daemon::authMessage auth;
    auth.Token = token;
    ws.write(net::buffer(daemon::encodeAuthMessage(auth)));
    beast::flat_buffer wsBuffer;
    ws.read(wsBuffer);
    auto ok = daemon::parseAuthOKMessage(beast::buffers_to_string(wsBuffer.data()));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Type, "auth_ok");
    EXPECT_FALSE(ok->SessionKey.empty());
    ws.close(websocket::close_code::normal);
}

TEST(RelayTls, RefusesToStartWithFilesThatDoNotLoad) {
    quillfen::testing::TempHome home;
    auto files = makeCertificate(home.path());
    struct Case {
        std::string cert, key, error;
    };
    // The first case fails on a path that does not exist. In the second the certificate file is
    // also given as the key, and it holds no private key, so the error has to come from the key
    // step.
    const Case cases[] = {
        {home.path() + "/missing.crt", files.keyPath, "tls certificate " + home.path() + "/missing.crt: "},
        {files.certPath, files.certPath, "tls key "},
    };
    for (const auto& c : cases) {
        auto o = standardOptions();
        o.ListenPort = 0;
        o.TLSCertFile = c.cert;
        o.TLSKeyFile = c.key;
        auto r = relay::Relay::start(std::move(o), nullptr);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
}

}  // namespace
