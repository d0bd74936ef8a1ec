#pragma once
// Shared libraries that only some commands need are opened on first use rather than at start:
// a start does not pay for loading them (and for the libraries they bring). A library's
// functions are looked up by name into typed pointers; the caller keeps them in a function-local
// static, so the library is opened once per process, on any thread.
#include <string>

#include "util/result.hpp"

namespace util {

// dlopen() of `soname` (RTLD_NOW | RTLD_LOCAL); the handle stays open for the life of the
// process. Error: "{soname} could not be loaded: {dlerror}".
Result<void*> open_library(const char* soname);

// The address of `name` in `lib`, or null.
void* library_symbol(void* lib, const char* name);

// Looks `name` up into `fn`; false (and `fn` null) when the library lacks it.
template <class F>
bool bind_symbol(void* lib, F*& fn, const char* name) {
  fn = reinterpret_cast<F*>(library_symbol(lib, name));
  return fn != nullptr;
}

}  // namespace util
