/*
 * Fills one process-wide table of libpq function pointers through dlopen and dlsym, and keeps the
 * first error so that later calls throw it again.
 */
#include "pq.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "console.hpp"

namespace sling_standin {

const PqApi& pq() {
  static PqApi api;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!lib) lib = dlopen("libpq.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      error = e ? e : "libpq not found";
      return;
    }
// The library is never closed, so these pointers stay valid until exit.
#define SLING_PQ_LOAD(name)                                          \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  if (!api.name && error.empty()) error = std::string("libpq lacks ") + #name;
    SLING_PQ_FUNCTIONS(SLING_PQ_LOAD)
#undef SLING_PQ_LOAD
  });
  // Thrown out here because an exception inside call_once would leave the flag unset and repeat
  // the load.
  if (!error.empty())
    throw Failure(std::vector<std::string>{"execution failed", "could not load the postgres client library: " + error});
  return api;
}

}  // namespace sling_standin
