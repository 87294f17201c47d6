#include "agent/funcs/upload.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include "absl/strings/str_cat.h"

namespace agent::funcs {
namespace {

// libcurl is loaded when a request is made, not at start: the daemon never posts, and mapping
// libcurl with its TLS, LDAP and Kerberos dependencies would cost it several MiB of memory.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The loaded library, or nullptr with the loader's message in `error`.
const Curl* LoadCurl(std::string* error) {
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
    if (!c->global_init || !c->easy_init || !c->easy_setopt || !c->easy_perform ||
        !c->easy_getinfo || !c->easy_cleanup || !c->easy_strerror || !c->slist_append ||
        !c->slist_free_all) {
      load_error = "libcurl.so.4 lacks an expected function";
      return nullptr;
    }
    c->global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  if (curl == nullptr) *error = load_error;
  return curl;
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

int Update(const std::string& data, int64_t port, std::ostream& out) {
  if (data.size() < 32) {
    out << "invalid input " << data << "\n";
    return 1;
  }
  std::string url = absl::StrCat("http://127.0.0.1:", port, "/api/update");
  std::string load_error;
  const Curl* api = LoadCurl(&load_error);
  if (api == nullptr) {
    out << "error: " << load_error << "\n";
    return 1;
  }
  CURL* curl = api->easy_init();
  if (curl == nullptr) {
    out << "error: curl_easy_init failed\n";
    return 1;
  }
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = api->slist_append(nullptr, "Content-Type: application/json");
  api->easy_setopt(curl, CURLOPT_URL, url.c_str());
  api->easy_setopt(curl, CURLOPT_POST, 1L);
  api->easy_setopt(curl, CURLOPT_POSTFIELDS, data.data());
  api->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  api->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  api->easy_setopt(curl, CURLOPT_PROXY, "");  // the local agent is never reached through a proxy
  api->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  api->easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  api->easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = api->easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  api->slist_free_all(headers);
  api->easy_cleanup(curl);
  if (rc != CURLE_OK) {
    out << "error: Post \"" << url << "\": " << (errbuf[0] != 0 ? errbuf : api->easy_strerror(rc))
        << "\n";
    return 1;
  }
  if (status == 200) {
    out << "success\n";
    return 0;
  }
  out << "error: " << body << "\n";
  return 1;
}

}  // namespace agent::funcs
