#pragma once
// libcurl, opened on first use (dynlib.hpp) and never linked: a process that makes no request
// neither loads nor relocates it. Its functions are pointers of the same names in `qel::curl`; a
// caller brings them into its own anonymous namespace with
// `QEL_CURL_FUNCTIONS(QEL_CURL_USING)`, where they hide the header's declarations, calls
// `curl::ready()` first, and then calls them as the C functions.

#include <curl/curl.h>

// clang-format off
#define QEL_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup) \
  X(curl_easy_getinfo) \
  X(curl_easy_init) \
  X(curl_easy_perform) \
  X(curl_easy_setopt) \
  X(curl_easy_strerror) \
  X(curl_free) \
  X(curl_global_init) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_url) \
  X(curl_url_cleanup) \
  X(curl_url_get) \
  X(curl_url_set) \
  X(curl_url_strerror)
// clang-format on

#define QEL_CURL_USING(name) using ::qel::curl::name;

namespace qel::curl {

#define QEL_CURL_DECLARE(name) extern decltype(&::name) name;
QEL_CURL_FUNCTIONS(QEL_CURL_DECLARE)
#undef QEL_CURL_DECLARE

// Loads libcurl and starts it, once; a library that cannot be loaded is a qel::Error every time.
void ready();

}  // namespace qel::curl
