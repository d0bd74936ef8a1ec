#include "util/dynlib.hpp"

#include <dlfcn.h>

namespace util {

Result<void*> open_library(const char* soname) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return fail("{} could not be loaded: {}", soname, why ? why : "unknown error");
  }
  return lib;
}

void* library_symbol(void* lib, const char* name) { return ::dlsym(lib, name); }

}  // namespace util
