// SPDX-License-Identifier: Apache-2.0
// libcurl, loaded when a request is made, not at start: the daemon seldom makes one, and mapping
// libcurl with its TLS, LDAP and Kerberos dependencies would cost it several MiB of memory.
#ifndef AGENT_FUNCS_CURL_H_
#define AGENT_FUNCS_CURL_H_

#include <curl/curl.h>

#include <string>

namespace agent::funcs {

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
const Curl* LoadCurl(std::string* error);

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_CURL_H_
