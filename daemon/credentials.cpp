/*
 * Keeps the signed-in session in one JSON file. Loading reads the whole file and decodes it;
 * saving encodes the whole record and replaces the file, so changing one field means loading,
 * editing and saving the record. Loading, saving and deleting share CredentialsPath, which does
 * not follow the LOCALAPPDATA rule of ConfigDir.
 */
#include "daemon/credentials.hpp"

#include "daemon/os/environment.hpp"
#include "daemon/util/files.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::daemon {

std::string ConfigDir() {
    if (auto local = os::getEnv("LOCALAPPDATA"); local && !local->empty()) return files::join({*local, "qf"});
    return files::join({files::homeDir(), ".config", "qf"});
}

std::string CredentialsPath() { return files::join({files::homeDir(), ".config", "qf", "credentials.json"}); }

std::string encodeCredentials(const Credentials& c) {
    json::object o;
    o["access_token"] = c.AccessToken;
    o["refresh_token"] = c.RefreshToken;
    o["expires_at"] = c.ExpiresAt;
    o["tenant_id"] = c.TenantID;
    o["server_url"] = c.ServerURL;
    if (!c.DaemonID.empty()) o["daemon_id"] = c.DaemonID;
    return json::write(o, json::Style::Indented);
}

Result<Credentials> decodeCredentials(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return fail(v.error());
    Credentials c;
    if (v->is_null()) return c;  // decodes to nothing, like an empty object
    if (!v->is_object()) {
        // Null and object are already ruled out here, so what remains after these tests is a
        // number.
        const char* kind = v->is_array() ? "array" : v->is_string() ? "string" : v->is_bool() ? "bool" : "number";
        return fail(std::string("json: cannot unmarshal ") + kind + " into credentials");
    }
    const auto& o = v->get_object();
    // Pairs each key with the field it fills. The first entry spells out std::pair because the
    // loop deduces the element type from it. One member of the wrong type fails the whole record.
    for (auto [key, field] : {std::pair{"access_token", &c.AccessToken}, {"refresh_token", &c.RefreshToken},
                              {"expires_at", &c.ExpiresAt}, {"tenant_id", &c.TenantID},
                              {"server_url", &c.ServerURL}, {"daemon_id", &c.DaemonID}}) {
        if (auto s = json::readString(o, key, *field); !s) return fail(s.error());
    }
    return c;
}

Result<Credentials> LoadCredentials() {
    auto text = files::readAll(CredentialsPath());
    if (!text) return fail(text.error());
    return decodeCredentials(*text);
}

Status SaveCredentials(const Credentials& creds) {
    const std::string path = CredentialsPath();
    // The folder has to exist first, because the temporary file is created inside it.
    if (auto s = files::makeDirs(files::dirName(path)); !s) return s;
    return files::writeAtomic(path, encodeCredentials(creds));
}

Status DeleteCredentials() { return files::remove(CredentialsPath()); }

}  // namespace quillfen::daemon
