// The Credential Manager: each secret is one generic credential of the
// user named "Quillfen Desktop/<name>", kept on this machine.
#include <windows.h>
#include <wincred.h>

#include "daemon/os/windows/text.hpp"
#include "platform/secret_store.hpp"

namespace quillfen::platform {
namespace {

// Builds the key that read, write and erase share, so a secret is found again under the same name.
// A name "token" becomes "Quillfen Desktop/token"; changing the prefix would orphan what is
// already stored.
std::wstring targetName(const std::string& name) { return L"Quillfen Desktop/" + os::windows::widen(name); }

Error storeError(const char* what, DWORD code) {
    return Error(std::string("credential store: ") + what + ": " + os::windows::errorText(code));
}

// Keeps no state of its own: each call goes straight to the Credential Manager.
class CredentialManagerStore : public SecretStore {
public:
    // A missing credential is a success holding an empty optional, so callers can tell "not
    // stored" from a failed read.
    Result<std::optional<std::string>> read(const std::string& name) override {
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(targetName(name).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
            DWORD code = GetLastError();
            if (code == ERROR_NOT_FOUND) return std::optional<std::string>{};
            return std::unexpected(storeError("reading", code));
        }
        // The blob is counted bytes without a terminator, and it must be copied before CredFree
        // releases the memory it lies in.
        std::string out(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
        CredFree(cred);
        return std::optional<std::string>(std::move(out));
    }

    Status write(const std::string& name, const std::string& secret) override {
        // Named, mutable strings, because the structure holds non-const pointers into them until
        // CredWriteW returns.
        std::wstring target = targetName(name);
        std::wstring user = L"quillfen";
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target.data();
        cred.UserName = user.data();
        cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        // With flags 0 an existing credential of the same target and type is replaced.
        if (!CredWriteW(&cred, 0)) return std::unexpected(storeError("writing", GetLastError()));
        return {};
    }

    Status erase(const std::string& name) override {
        if (!CredDeleteW(targetName(name).c_str(), CRED_TYPE_GENERIC, 0)) {
            DWORD code = GetLastError();
            // Removing an absent secret counts as success, so erase can be repeated.
            if (code != ERROR_NOT_FOUND) return std::unexpected(storeError("removing", code));
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<SecretStore> systemSecretStore() { return std::make_unique<CredentialManagerStore>(); }

}  // namespace quillfen::platform
