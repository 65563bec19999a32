// libcurl, loaded when the first HTTP call needs it.
//
// Linking libcurl makes the dynamic loader map and relocate some thirty
// shared libraries (TLS, Kerberos, LDAP, ...) at every start, which is
// most of the start-up time of a command that makes no HTTP call at all.
// So the program is not linked against libcurl: this file defines the few
// libcurl entry points the HTTP client uses, and each of them forwards to
// the real one in libcurl.so.4, opened by its soname through the system's
// library search (never a relative path) on first use. The libcurl headers
// still give every type and constant, so the client reads as plain libcurl.
//
// The executable does not export these names, so libcurl's own internal
// calls never land here.
#include "core/curl_loader.h"

// These definitions replace libcurl's own, so its type-checking macros of the
// same names must stay out of the way.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace ostik {
namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

// One pointer per entry point, named after it.
#define OSTIK_CURL_ENTRY_POINTS(X) \
  X(curl_global_init)              \
  X(curl_easy_init)                \
  X(curl_easy_cleanup)             \
  X(curl_easy_reset)               \
  X(curl_easy_perform)             \
  X(curl_easy_setopt)              \
  X(curl_easy_getinfo)             \
  X(curl_easy_strerror)            \
  X(curl_free)                     \
  X(curl_slist_append)             \
  X(curl_slist_free_all)           \
  X(curl_url)                      \
  X(curl_url_cleanup)              \
  X(curl_url_get)                  \
  X(curl_url_set)

struct Api {
#define OSTIK_CURL_POINTER(name) decltype(&::name) name = nullptr;
  OSTIK_CURL_ENTRY_POINTS(OSTIK_CURL_POINTER)
#undef OSTIK_CURL_POINTER
  std::string error;  // why loading failed; empty when every pointer is set
};

const Api& api() {
  static Api loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = ::dlerror();
      loaded.error = reason ? reason : std::string("cannot load ") + kLibcurl;
      return;
    }
#define OSTIK_CURL_LOOKUP(name)                                               \
  loaded.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
  if (loaded.name == nullptr && loaded.error.empty()) {                       \
    loaded.error = std::string(kLibcurl) + " lacks " #name;                   \
  }
    OSTIK_CURL_ENTRY_POINTS(OSTIK_CURL_LOOKUP)
#undef OSTIK_CURL_LOOKUP
  });
  return loaded;
}

bool ready() { return api().error.empty(); }

}  // namespace

const std::string& curlLoadError() { return api().error; }

}  // namespace ostik

using ostik::api;
using ostik::ready;

extern "C" {

CURLcode curl_global_init(long flags) {
  return ready() ? api().curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return ready() ? api().curl_easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (handle != nullptr) api().curl_easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) { api().curl_easy_reset(handle); }

CURLcode curl_easy_perform(CURL* handle) { return api().curl_easy_perform(handle); }

// The option's number tells the type of its one argument, as in libcurl
// itself: longs below 10000, then object pointers, function pointers,
// curl_off_t values and blobs (pointers) in steps of 10000.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = api().curl_easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = api().curl_easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Function pointers pass through varargs as they came.
    result = api().curl_easy_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = api().curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    result = api().curl_easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return api().curl_easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  return ready() ? api().curl_easy_strerror(code) : "libcurl is not available";
}

void curl_free(void* p) {
  if (p != nullptr) api().curl_free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* value) {
  return ready() ? api().curl_slist_append(list, value) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) api().curl_slist_free_all(list);
}

CURLU* curl_url() { return ready() ? api().curl_url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
  if (url != nullptr) api().curl_url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  return api().curl_url_get(url, what, part, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  return api().curl_url_set(url, what, part, flags);
}

}  // extern "C"
