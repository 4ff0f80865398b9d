#pragma once
// A throwaway certificate authority and a server certificate signed by it,
// written as PEM files into a fresh temporary folder (removed again by the
// destructor). For TLS tests on loopback.
#include <string>
#include <vector>

namespace quillfen::testing {

class TestPki {
public:
    // The server certificate names "localhost", 127.0.0.1 and ::1 unless
    // other subject alternative names are given ("DNS:x", "IP:1.2.3.4").
    explicit TestPki(std::vector<std::string> serverNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"});
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& caFile() const { return caFile_; }          // the authority's certificate
    const std::string& certFile() const { return certFile_; }      // the server's certificate
    const std::string& keyFile() const { return keyFile_; }        // the server's private key

private:
    std::string dir_, caFile_, certFile_, keyFile_;
};

}  // namespace quillfen::testing
