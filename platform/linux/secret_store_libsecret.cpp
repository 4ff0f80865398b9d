// The Secret Service through libsecret: each secret is one item of the
// default collection with the attribute "name" (ours) under a schema of our
// own.
#include "platform/secret_store.hpp"

#if defined(QUILLFEN_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

namespace quillfen::platform {

#if defined(QUILLFEN_HAVE_LIBSECRET)
namespace {

// Lookups match the schema name as well as the attribute, so changing either would leave secrets
// already stored out of reach. The null entry ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "io.quillfen.Desktop.Secret",
        SECRET_SCHEMA_NONE,
        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &s;
}

// "credential store: <the service's words>", and frees the error.
Error storeError(GError* err) {
    // err must not be null. Its message is copied into the Error before the GError is freed.
    Error e("credential store: " + std::string(err->message != nullptr ? err->message : "failed"));
    g_error_free(err);
    return e;
}

// Uses libsecret's synchronous calls, which block the calling thread while the service works or
// asks the user to unlock. The trailing null in each call ends its list of attributes.
class LibsecretStore : public SecretStore {
public:
    Result<std::optional<std::string>> read(const std::string& name) override {
        GError* err = nullptr;
        gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "name", name.c_str(), nullptr);
        // The error is looked at first, because a null value alone also means that no such secret
        // exists; that case is a success with an empty optional.
        if (err != nullptr) return std::unexpected(storeError(err));
        if (value == nullptr) return std::optional<std::string>{};
        std::string out(value);
        secret_password_free(value);
        return std::optional<std::string>(std::move(out));
    }

    // Storing under a name that already exists replaces the secret. It is passed as a C string, so
    // it must not contain a null byte.
    Status write(const std::string& name, const std::string& secret) override {
        GError* err = nullptr;
        const std::string label = "Quillfen Desktop: " + name;
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &err,
                                   "name", name.c_str(), nullptr);
        if (err != nullptr) return std::unexpected(storeError(err));
        return {};
    }

    Status erase(const std::string& name) override {
        GError* err = nullptr;
        // The boolean result is ignored: it is false when nothing matched, so erasing an unknown
        // name succeeds.
        secret_password_clear_sync(schema(), nullptr, &err, "name", name.c_str(), nullptr);
        if (err != nullptr) return std::unexpected(storeError(err));
        return {};
    }
};

}  // namespace

std::unique_ptr<SecretStore> systemSecretStore() { return std::make_unique<LibsecretStore>(); }

#else

namespace {

// Reading fails here too, so a caller can tell missing support from a secret that was never
// stored.
class MissingStore : public SecretStore {
    static Error missing() { return Error("credential store: this build has no Secret Service support (libsecret)"); }

public:
    Result<std::optional<std::string>> read(const std::string&) override { return std::unexpected(missing()); }
    Status write(const std::string&, const std::string&) override { return std::unexpected(missing()); }
    Status erase(const std::string&) override { return std::unexpected(missing()); }
};

}  // namespace

std::unique_ptr<SecretStore> systemSecretStore() { return std::make_unique<MissingStore>(); }

#endif

}  // namespace quillfen::platform
