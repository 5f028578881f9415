/*
 * Binds libcurl's functions to pointers once per process, then runs curl's global initialisation
 * through them.
 */
#include "qel/core/curl.hpp"

#include <mutex>
#include <string>

#include "qel/core/dynlib.hpp"
#include "qel/core/errors.hpp"

namespace qel::curl {

QEL_CURL_FUNCTIONS(QEL_DYNLIB_POINTER)

void ready() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    try {
      void* lib = dynlib::open_first({"libcurl.so.4"}, "libcurl");
#define QEL_CURL_BIND(name) dynlib::bind(name, lib, #name, "libcurl");
      QEL_CURL_FUNCTIONS(QEL_CURL_BIND)
#undef QEL_CURL_BIND
      curl_global_init(CURL_GLOBAL_DEFAULT);
    } catch (const dynlib::LoadError& e) {
      // Stored, not rethrown: an exception leaving call_once keeps the flag unset, so the next
      // call would try the load again.
      failure = e.what();
    }
  });
  if (!failure.empty()) throw Error(failure);
}

}  // namespace qel::curl
