#include "agent/funcs/upload.h"

#include <curl/curl.h>

#include "absl/strings/str_cat.h"

namespace agent::funcs {
namespace {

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
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out << "error: curl_easy_init failed\n";
    return 1;
  }
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the local agent is never reached through a proxy
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    out << "error: Post \"" << url << "\": " << (errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc))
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
