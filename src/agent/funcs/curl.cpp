// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/curl.h"

#include <dlfcn.h>

namespace agent::funcs {

// Loads libcurl on the first call and returns the same table of function pointers on later ones.
// Failure is remembered too: later calls return nullptr with the same message and do not try
// again.
const Curl* LoadCurl(std::string* error) {
  // Declared before `curl` because the initializer below writes to it; C++ runs that initializer
  // once even with concurrent first callers.
  static std::string load_error;
  static const Curl* curl = []() -> const Curl* {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      load_error = dlerror();
      return nullptr;
    }
    auto sym = [lib](const char* name) { return dlsym(lib, name); };
    auto* c =
        new Curl{reinterpret_cast<decltype(&curl_global_init)>(sym("curl_global_init")),
                 reinterpret_cast<decltype(&curl_easy_init)>(sym("curl_easy_init")),
                 reinterpret_cast<decltype(&curl_easy_setopt)>(sym("curl_easy_setopt")),
                 reinterpret_cast<decltype(&curl_easy_perform)>(sym("curl_easy_perform")),
                 reinterpret_cast<decltype(&curl_easy_getinfo)>(sym("curl_easy_getinfo")),
                 reinterpret_cast<decltype(&curl_easy_cleanup)>(sym("curl_easy_cleanup")),
                 reinterpret_cast<decltype(&curl_easy_strerror)>(sym("curl_easy_strerror")),
                 reinterpret_cast<decltype(&curl_slist_append)>(sym("curl_slist_append")),
                 reinterpret_cast<decltype(&curl_slist_free_all)>(sym("curl_slist_free_all"))};
    // One missing symbol rejects the whole library, so callers need not test individual pointers.
    if (!c->global_init || !c->easy_init || !c->easy_setopt || !c->easy_perform ||
        !c->easy_getinfo || !c->easy_cleanup || !c->easy_strerror || !c->slist_append ||
        !c->slist_free_all) {
      load_error = "libcurl.so.4 lacks an expected function";
      return nullptr;
    }
    // Global setup must precede the first easy handle.
    c->global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  // `error` is written only on failure.
  if (curl == nullptr) *error = load_error;
  return curl;
}

}  // namespace agent::funcs
