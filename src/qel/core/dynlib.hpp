// Shared libraries opened on first use instead of linked, so that a process that never needs one
// (`qel --version`, a verb passed to dbt) neither loads nor relocates it.
//
// A user lists the C functions it calls, declares for each a pointer of the same name inside its
// own namespace (QEL_DYNLIB_POINTER: there the pointer hides the header's declaration, so calls
// read as plain calls), and binds them once, before the first call, from the library that
// open_first loaded (dynlib::bind). Nothing links the library, so a call missing from the list
// fails to link.
#pragma once

#include <initializer_list>
#include <string>

#include "qel/core/errors.hpp"

namespace qel::dynlib {

struct LoadError : Error {
  using Error::Error;
};

// dlopen (lazy binding, local symbols) of the first of `names` that loads: a soname is looked for
// on the run path of the program and LD_LIBRARY_PATH, and a library the process already holds is
// shared. LoadError "cannot load the <what> library: <the loader's words for the first name>".
void* open_first(std::initializer_list<const char*> names, const std::string& what);

// A library the process already holds whose file is named `file` ("libduckdb.so"), opened from the
// path it was loaded from, so without the loader's search; null when it holds none.
void* open_held(const char* file);

// The function `name` of `lib`; LoadError "the <what> library lacks <name>".
void* symbol(void* lib, const char* name, const std::string& what);

template <class Pointer>
void bind(Pointer& pointer, void* lib, const char* name, const std::string& what) {
  pointer = reinterpret_cast<Pointer>(symbol(lib, name, what));
}

}  // namespace qel::dynlib

#define QEL_DYNLIB_POINTER(name) decltype(&::name) name = nullptr;
