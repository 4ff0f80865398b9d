#pragma once
// libcurl's functions the HTTP client calls, reached through one table.
//
// On Linux libcurl is opened when the first transfer that needs it starts
// (HTTPS, a proxy, a host name to resolve), not when the program starts.
// Linked in, libcurl brings some twenty libraries with it (GnuTLS, p11-kit,
// Kerberos, LDAP, SSH, ...) that are loaded, relocated and partly
// initialised in every process, about 3.5 MiB resident, although plain-HTTP
// hops to the local server never go through libcurl. On Windows libcurl is
// linked in statically and the table points at it.
#include <curl/curl.h>

#include "daemon/util/error.hpp"

namespace quillfen::daemon::net {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// libcurl, loaded and initialised (curl_global_init) by the first call, from
// any thread; later calls return the same table. Fails with "libcurl cannot
// be loaded: <the loader's reason>" when the library or one of its functions
// is missing; every later call fails the same way.
Result<const CurlLibrary*> curlLibrary();

}  // namespace quillfen::daemon::net
