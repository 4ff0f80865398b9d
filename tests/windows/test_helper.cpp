// quillfen-test-helper.exe: what the Linux-side tests ask of Windows itself,
// run under Wine in the test prefix.
//   add-root-cert <file.pem>     trust an authority: add it to the user's "ROOT" store
//   remove-root-cert <file.pem>  take it out again
//   autostart on|off             write or delete the launch-at-login value for this program
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/os/windows/text.hpp"
#include "platform/windows/autostart_windows.hpp"

namespace {

// Carries out one command per run and reports it as an exit code: 0 for success, or 1 with a line
// on stderr. main() picks the command by its name and argument count, and anything that doesn't
// fit ends in the usage text. Certificates go through changeRootStore(), which decodes the file
// before it opens the store, so an unreadable file or bad PEM text changes nothing.
int failWith(const std::string& text) {
    std::fprintf(stderr, "quillfen-test-helper: %s\n", text.c_str());
    return 1;
}

int changeRootStore(const std::string& path, bool add) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream pem;
    pem << f.rdbuf();
    if (!f) return failWith("cannot read " + path);
    std::string text = pem.str();
    DWORD size = 0;
    // With no buffer the call only reports the size needed; the second call fills the buffer. This
    // format insists on the BEGIN and END lines.
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
        return failWith("not a PEM certificate: " + path);
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    if (!root) return failWith("cannot open ROOT: " + quillfen::os::windows::errorText(GetLastError()));
    int status = 0;
    if (add) {
        // Replacing an existing entry lets the same certificate be added twice without an error.
        if (!CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            status = failWith("cannot add: " + quillfen::os::windows::errorText(GetLastError()));
    } else {
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
        PCCERT_CONTEXT found =
            cert ? CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr) : nullptr;
        // Deleting also frees the context it is given, even when it fails, so found must not be
        // freed again; cert is a separate context and still needs it.
        if (!found || !CertDeleteCertificateFromStore(found)) status = failWith("not in ROOT: " + path);
        if (cert) CertFreeCertificateContext(cert);
    }
    // Failures after the store was opened only set status, so they pass through here and the
    // handle is closed.
    CertCloseStore(root, 0);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "add-root-cert") return changeRootStore(args[1], true);
    if (args.size() == 2 && args[0] == "remove-root-cert") return changeRootStore(args[1], false);
    if (args.size() == 2 && args[0] == "autostart" && (args[1] == "on" || args[1] == "off")) {
        auto s = quillfen::platform::windows::setSessionAutoStart(args[1] == "on");
        return s ? 0 : failWith(s.error().text());
    }
    return failWith("usage: add-root-cert FILE | remove-root-cert FILE | autostart on|off");
}
