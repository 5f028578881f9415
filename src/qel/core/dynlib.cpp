/*
 * Wraps the system loader: open_first and open_held each yield a library handle, and symbol looks
 * a function up in such a handle. A failed load in open_first or a missing function becomes a
 * LoadError, while open_held answers with null. The handles are not closed here.
 */
#include "qel/core/dynlib.hpp"

#include <dlfcn.h>
#include <link.h>

#include <string_view>

namespace qel::dynlib {

void* open_first(std::initializer_list<const char*> names, const std::string& what) {
  std::string why;
  for (const char* name : names) {
    if (void* lib = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL)) return lib;
    const char* err = ::dlerror();
    if (why.empty() && err) why = err;
  }
  throw LoadError("cannot load the " + what + " library: " + why);
}

void* open_held(const char* file) {
  struct Wanted {
    std::string_view file;
    std::string path;
  } wanted{file, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& w = *static_cast<Wanted*>(data);
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        const auto slash = name.find_last_of('/');
        // Only names with a slash can match, which passes over the main program's empty name.
        // Returning 0 continues the walk and 1 ends it.
        if (slash == std::string_view::npos || name.substr(slash + 1) != w.file) return 0;
        w.path = std::string(name);
        return 1;
      },
      &wanted);
  return wanted.path.empty() ? nullptr : ::dlopen(wanted.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

void* symbol(void* lib, const char* name, const std::string& what) {
  ::dlerror();
  void* f = ::dlsym(lib, name);
  if (!f) throw LoadError("the " + what + " library lacks " + name);
  return f;
}

}  // namespace qel::dynlib
