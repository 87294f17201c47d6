// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/upload.h"

#include <curl/curl.h>

#include "absl/strings/str_cat.h"
#include "agent/funcs/curl.h"

namespace agent::funcs {
namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

int RunUploadMode(const std::string& data, int64_t port, std::ostream& out) {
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
