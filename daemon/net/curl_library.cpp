/*
 * Gives the daemon one process-wide table of libcurl function pointers. On Windows the table is
 * filled from functions linked into the program; elsewhere the library is opened at run time and
 * each function is looked up by name. The first call to curlLibrary fills the table and then runs
 * libcurl's global initialisation through it. Later calls get the same stored result, whether
 * table or error.
 */
#include "daemon/net/curl_library.hpp"

#include <mutex>
#include <string>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace quillfen::daemon::net {
namespace {

#if defined(_WIN32)

Result<const CurlLibrary*> load() {
    // Filled by position, so the order here must match the member order of CurlLibrary.
    static const CurlLibrary linked{
        &::curl_global_init,    &::curl_easy_init,         &::curl_easy_cleanup,        &::curl_easy_reset,
        &::curl_easy_setopt,    &::curl_easy_getinfo,      &::curl_easy_strerror,       &::curl_multi_init,
        &::curl_multi_cleanup,  &::curl_multi_setopt,      &::curl_multi_add_handle,    &::curl_multi_remove_handle,
        &::curl_multi_socket_action, &::curl_multi_info_read, &::curl_slist_append,     &::curl_slist_free_all,
    };
    return &linked;
}

#else

// The file name the dynamic loader knows libcurl by, the one the program was
// built against (set by the build).
#ifndef QUILLFEN_LIBCURL
#define QUILLFEN_LIBCURL "libcurl.so.4"
#endif

// Fn is deduced from the table field passed in, so the looked-up address is cast to that field's
// type; nothing checks that the symbol really has it. On failure fn keeps its value, and missing
// keeps the first name recorded.
template <class Fn>
bool find(void* library, const char* name, Fn& fn, std::string& missing) {
    void* address = dlsym(library, name);
    if (address == nullptr) {
        if (missing.empty()) missing = name;
        return false;
    }
    fn = reinterpret_cast<Fn>(address);
    return true;
}

Result<const CurlLibrary*> load() {
    static CurlLibrary table;
    // Kept open for the life of the process: transfers and their handles may
    // outlive any one client.
    void* library = dlopen(QUILLFEN_LIBCURL, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        return fail(std::string("libcurl cannot be loaded: ") + (why != nullptr ? why : QUILLFEN_LIBCURL));
    }
    std::string missing;
    // The single & does not short-circuit, so every lookup runs. Operand order is unspecified, so
    // if several names are absent, any one of them may be reported.
    bool all = find(library, "curl_global_init", table.global_init, missing) &
               find(library, "curl_easy_init", table.easy_init, missing) &
               find(library, "curl_easy_cleanup", table.easy_cleanup, missing) &
               find(library, "curl_easy_reset", table.easy_reset, missing) &
               find(library, "curl_easy_setopt", table.easy_setopt, missing) &
               find(library, "curl_easy_getinfo", table.easy_getinfo, missing) &
               find(library, "curl_easy_strerror", table.easy_strerror, missing) &
               find(library, "curl_multi_init", table.multi_init, missing) &
               find(library, "curl_multi_cleanup", table.multi_cleanup, missing) &
               find(library, "curl_multi_setopt", table.multi_setopt, missing) &
               find(library, "curl_multi_add_handle", table.multi_add_handle, missing) &
               find(library, "curl_multi_remove_handle", table.multi_remove_handle, missing) &
               find(library, "curl_multi_socket_action", table.multi_socket_action, missing) &
               find(library, "curl_multi_info_read", table.multi_info_read, missing) &
               find(library, "curl_slist_append", table.slist_append, missing) &
               find(library, "curl_slist_free_all", table.slist_free_all, missing);
    if (!all) {
        // Pointers already stored in the table dangle after this, so only the error may be
        // returned.
        dlclose(library);
        return fail("libcurl cannot be loaded: " QUILLFEN_LIBCURL " has no " + missing);
    }
    return &table;
}

#endif

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
    static std::once_flag once;
    static Result<const CurlLibrary*> loaded = fail("libcurl cannot be loaded");
    // Concurrent first callers wait here until loading and initialisation finish. A failure is
    // kept too, so a later call does not try again.
    std::call_once(once, [] {
        loaded = load();
        if (!loaded) return;
        if (CURLcode code = (*loaded)->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            // The message is built through the table before the assignment replaces it with the
            // error.
            loaded = fail(std::string("libcurl cannot be initialised: ") + (*loaded)->easy_strerror(code));
        }
    });
    return loaded;
}

}  // namespace quillfen::daemon::net
