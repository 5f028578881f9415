#include "qel/core/dynlib.hpp"

#include <dlfcn.h>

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

void* symbol(void* lib, const char* name, const std::string& what) {
  ::dlerror();
  void* f = ::dlsym(lib, name);
  if (!f) throw LoadError("the " + what + " library lacks " + name);
  return f;
}

}  // namespace qel::dynlib
