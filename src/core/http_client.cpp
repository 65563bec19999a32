#include "core/http_client.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/curl_loader.h"
#include "core/io.h"
#include "core/text.h"

namespace ostik {
namespace {

constexpr int kMaxRedirects = 10;

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "POST" -> "Post": how transport errors name the operation.
std::string operationName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 0; i < op.size(); ++i) {
    auto c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

// The URL as it goes on the wire: spaces, control bytes and non-ASCII bytes
// after the host are percent-encoded, as browsers and other clients do,
// because libcurl refuses such URLs outright. A path piece such as a
// workflow file name with a space then still reaches the server.
std::string wireUrl(std::string_view url) {
  // Every printable ASCII character but the space stays as it is.
  static constexpr std::string_view kPrintablePunctuation =
      R"url(!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~)url";
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : url.find_first_of("/?#", start + 3);
  if (start == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) +
         text::percentEncode(url.substr(start), kPrintablePunctuation);
}

Error transportError(std::string_view method, std::string_view url, std::string_view reason) {
  return Error(fmt::format("{} {}: {}", operationName(method), text::quote(url), reason));
}

std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The system's CA bundle: the file libcurl would read by default.
std::string systemCaBundle() {
  std::string path = "/etc/ssl/certs/ca-certificates.crt";
  if (CURL* probe = curl_easy_init()) {
    char* builtin = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &builtin) == CURLE_OK && builtin && *builtin) {
      path = builtin;
    }
    curl_easy_cleanup(probe);
  }
  Result<std::string> content = readFile(path);
  return content ? *std::move(content) : std::string();
}

// What TLS trusts beyond libcurl's defaults. With SSL_CERT_FILE set, one
// blob holds the system's bundle and that file, since a blob replaces the
// default file; an unreadable file adds nothing, as with the system's own
// lookup. SSL_CERT_DIR names a directory of hashed certificates.
struct Trust {
  std::string caBlob;  // empty: libcurl's default bundle
  std::string caDir;   // empty: none
};

// Which environment and file a Trust was built from.
struct TrustSource {
  std::string caFile;
  std::string caDir;
  bool readable = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const TrustSource& o) const {
    return caFile == o.caFile && caDir == o.caDir && readable == o.readable && device == o.device &&
           inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

TrustSource currentTrustSource() {
  TrustSource source;
  source.caFile = envFirst({"SSL_CERT_FILE"});
  source.caDir = envFirst({"SSL_CERT_DIR"});
  struct stat st {};
  if (!source.caFile.empty() && ::stat(source.caFile.c_str(), &st) == 0) {
    source.readable = true;
    source.device = st.st_dev;
    source.inode = st.st_ino;
    source.size = st.st_size;
    source.modified = st.st_mtim;
  }
  return source;
}

// The trust of the current environment. Parsing a bundle of some hundred
// kilobytes costs milliseconds, so the blob is built once and kept for as
// long as the variables name the same, unchanged file: a call sees exactly
// what reading the file anew would have given it.
std::shared_ptr<const Trust> currentTrust() {
  static std::mutex mu;
  static std::optional<TrustSource> cachedSource;
  static std::shared_ptr<const Trust> cached;
  TrustSource source = currentTrustSource();
  std::lock_guard lock(mu);
  if (cachedSource && *cachedSource == source) return cached;
  auto trust = std::make_shared<Trust>();
  if (source.readable) {
    if (Result<std::string> extra = readFile(source.caFile)) {
      static const std::string kSystemBundle = systemCaBundle();
      trust->caBlob = kSystemBundle + "\n" + *extra;
    }
  }
  trust->caDir = source.caDir;
  cachedSource = std::move(source);
  cached = trust;
  return cached;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// How long a connection may sit unused before a later call opens a new one
// instead. The calls of one decision (a slot's health check, then its
// dispatch message) follow each other within milliseconds and share a
// connection; an older connection is not reused, so a peer's own idle
// time-out cannot close it just as a request goes out on it.
constexpr long kConnectionMaxIdleSeconds = 2;

// Idle transfers kept for later calls, at most this many.
constexpr std::size_t kMaxIdleTransfers = 8;

// Where a URL points: scheme, host name and port, the first two lower-cased
// and the port filled in from the scheme when the URL names none.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const Origin&) const = default;
};

// The origin of an absolute URL; all empty when it cannot be parsed.
Origin originOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  auto part = [&](CURLUPart which, unsigned int flags) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &value, flags) == CURLUE_OK && value) {
      out = text::toLowerAscii(value);
      curl_free(value);
    }
    return out;
  };
  return {part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0),
          part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// Credentials follow a redirect only within the origin they were given for:
// a change of scheme could send them in the clear, a change of host or port
// to another service.
bool keepsCredentials(const Origin& from, const Origin& to) {
  return !from.host.empty() && from == to;
}

bool isCredentialHeader(std::string_view name, const std::vector<std::string>& marked) {
  if (text::equalFoldAscii(name, "Authorization") ||
      text::equalFoldAscii(name, "Www-Authenticate") || text::equalFoldAscii(name, "Cookie") ||
      text::equalFoldAscii(name, "Cookie2")) {
    return true;
  }
  return std::any_of(marked.begin(), marked.end(),
                     [&](const std::string& m) { return text::equalFoldAscii(name, m); });
}

// CR or LF would end the header line early and let the rest pass as headers
// of its own; NUL cuts it where libcurl reads it.
bool breaksHeaderLine(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Refuses a header that breaks its line. The value is never shown: it is
// often a token.
Status checkHeaders(const HttpRequest& request, std::string_view method) {
  for (const auto& [name, value] : request.headers) {
    if (breaksHeaderLine(name)) {
      return transportError(method, request.url, "refused a header whose name holds CR, LF or NUL");
    }
    if (breaksHeaderLine(value)) {
      return transportError(
          method, request.url,
          fmt::format("refused header {}: its value holds CR, LF or NUL", text::quote(name)));
    }
  }
  return {};
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return text::equalFoldAscii(h.first, name); });
}

struct Transfer {
  explicit Transfer(std::size_t limit) : limit(limit) {}

  // Counts `n` more bytes of the answer; false once they pass the limit.
  bool take(std::size_t n) {
    if (n > limit - received) {
      tooLarge = true;
      return false;
    }
    received += n;
    return true;
  }

  HttpResponse response;
  bool headComplete = false;  // the final (non-1xx) header block has ended
  bool interim = false;       // the header block being read belongs to a 1xx answer
  const std::size_t limit;    // bytes of head and body together
  std::size_t received = 0;
  bool tooLarge = false;
};

// A short count makes libcurl abort the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->take(size * count)) return 0;
  transfer->response.body.append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->take(size * count)) return 0;
  std::string_view line(data, size * count);
  // Each status line starts a new header block (interim 1xx answers included);
  // only the last block describes the answer returned.
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();
    transfer->headComplete = false;
    auto space = line.find(' ');
    transfer->interim =
        space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    transfer->headComplete = !transfer->interim;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  transfer->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

struct Attempt {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::string body;
  bool sendBody = false;
};

// Applies the proxy settings of the environment to this URL's scheme;
// loopback destinations always go direct.
void configureProxy(CURL* curl, const std::string& url, std::string& proxy, std::string& noProxy) {
  bool https =
      url.size() >= 8 && text::equalFoldAscii(std::string_view(url).substr(0, 8), "https://");
  proxy = https ? envFirst({"HTTPS_PROXY", "https_proxy"}) : envFirst({"HTTP_PROXY", "http_proxy"});
  noProxy = envFirst({"NO_PROXY", "no_proxy"});
  if (noProxy != "*") {
    if (!noProxy.empty()) noProxy += ",";
    noProxy += "localhost,127.0.0.0/8,::1";
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
}

}  // namespace

// Transfers between calls. A transfer that is reused keeps its open
// connections and libcurl's caches (addresses, TLS sessions), so a call to a
// peer just called costs one exchange, not a new connection and handshake.
class HttpClient::TransferPool {
 public:
  ~TransferPool() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  // An idle transfer, or a new one (nullptr when libcurl cannot make one).
  CurlHandle take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return CurlHandle(handle);
      }
    }
    return CurlHandle(curl_easy_init());
  }

  void give(CurlHandle handle) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleTransfers) idle_.push_back(handle.release());
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equalFoldAscii(key, name)) return value;
  }
  return "";
}

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout),
      pool_(std::make_shared<TransferPool>()),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

namespace {

// libcurl asks this often while a transfer moves and about once a second
// while it waits; a non-zero answer ends the transfer.
int onProgress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  return send(request, nullptr);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, bool* written) const {
  if (written != nullptr) *written = false;
  initCurlOnce();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout_;

  Attempt attempt;
  attempt.method = toUpper(request.method.empty() ? "GET" : request.method);
  if (Status headers = checkHeaders(request, attempt.method); !headers) return headers.error();
  attempt.url = request.url;
  attempt.headers = request.headers;
  attempt.body = request.body;
  attempt.sendBody = !request.body.empty() || attempt.method == "POST" || attempt.method == "PUT" ||
                     attempt.method == "PATCH";

  if (cancelled()) return transportError(attempt.method, attempt.url, "cancelled");

  CurlHandle curl = pool_->take();
  if (!curl) {
    const std::string& loadError = curlLoadError();
    return transportError(attempt.method, attempt.url,
                          loadError.empty() ? "cannot create a transfer" : loadError);
  }

  // Back to the pool once this call is done, whatever its outcome: an
  // answer cut short leaves no half-read connection behind, since libcurl
  // closes a connection it could not finish with.
  struct GiveBack {
    TransferPool& pool;
    CurlHandle& handle;
    ~GiveBack() { pool.give(std::move(handle)); }
  } giveBack{*pool_, curl};

  const std::shared_ptr<const Trust> trusted = currentTrust();

  for (int redirects = 0;; ++redirects) {
    CURL* h = curl.get();
    curl_easy_reset(h);
    Transfer transfer(request.answerLimit);
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    const std::string url = wireUrl(attempt.url);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "ostik");
    // Refuses an announced length beyond the limit before any of it is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.answerLimit));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION,
                     0L);  // followed below, with method rules per status
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kConnectionMaxIdleSeconds);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancelled_.get());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (!trusted->caBlob.empty()) {
      curl_blob blob{const_cast<char*>(trusted->caBlob.data()), trusted->caBlob.size(),
                     CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!trusted->caDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, trusted->caDir.c_str());

    std::string proxy, noProxy;
    configureProxy(h, attempt.url, proxy, noProxy);

    if (timeout_.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return transportError(attempt.method, attempt.url,
                              fmt::format("timeout of {} ms exceeded", timeout_.count()));
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    // Method and body.
    if (attempt.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (attempt.sendBody) {
      if (attempt.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, attempt.method.c_str());
      }
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, attempt.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(attempt.body.size()));
    } else if (attempt.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, attempt.method.c_str());
    }

    // Headers: the caller's, no "Expect: 100-continue" round trip, and no
    // form content type or "Accept: */*" made up by libcurl when the caller
    // named none: peers see exactly the headers each call site chose.
    curl_slist* rawList = nullptr;
    auto append = [&rawList](const std::string& line) {
      if (curl_slist* next = curl_slist_append(rawList, line.c_str())) rawList = next;
    };
    for (const auto& [name, value] : attempt.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    append("Expect:");
    if (!hasHeader(attempt.headers, "Accept")) append("Accept:");
    if (attempt.sendBody && !hasHeader(attempt.headers, "Content-Type")) append("Content-Type:");
    std::unique_ptr<curl_slist, SlistDeleter> headerList(rawList);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (written != nullptr) {
      // The head counts in the request size, the body in the upload count;
      // both are kept when the transfer failed afterwards.
      long headBytes = 0;
      curl_off_t bodyBytes = 0;
      curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &headBytes);
      curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &bodyBytes);
      *written = headBytes > 0 &&
                 (!attempt.sendBody || static_cast<std::size_t>(bodyBytes) >= attempt.body.size());
    }
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      return transportError(attempt.method, attempt.url,
                            fmt::format("answer larger than {} bytes", request.answerLimit));
    }
    const bool keptPartial = request.keepPartialAnswer && transfer.headComplete && status > 0;
    if (code == CURLE_ABORTED_BY_CALLBACK && cancelled()) {
      return transportError(attempt.method, attempt.url, "cancelled");
    }
    if (code != CURLE_OK && !keptPartial) {
      std::string reason = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
      return transportError(attempt.method, attempt.url, reason);
    }

    transfer.response.status = static_cast<int>(status);

    char* location = nullptr;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!redirect || location == nullptr || *location == '\0') return std::move(transfer.response);

    std::string next = location;
    const Origin from = originOf(attempt.url);
    const Origin to = originOf(next);
    if (redirects + 1 > kMaxRedirects) {
      return transportError(attempt.method, next,
                            fmt::format("stopped after {} redirects", kMaxRedirects));
    }
    if (to.scheme != "http" && to.scheme != "https") {
      return transportError(attempt.method, next,
                            fmt::format("unsupported protocol scheme {}", text::quote(to.scheme)));
    }
    // 301/302/303 turn a request with a body into a GET without one;
    // 307/308 repeat it as it was.
    if (status != 307 && status != 308) {
      if (attempt.method != "GET" && attempt.method != "HEAD") attempt.method = "GET";
      if (attempt.sendBody) {
        attempt.sendBody = false;
        attempt.body.clear();
        std::erase_if(attempt.headers, [](const auto& header) {
          return text::equalFoldAscii(header.first, "Content-Type") ||
                 text::equalFoldAscii(header.first, "Content-Length");
        });
      }
    }
    if (!keepsCredentials(from, to)) {
      std::erase_if(attempt.headers, [&](const auto& header) {
        return isCredentialHeader(header.first, request.credentialHeaders);
      });
    }
    attempt.url = std::move(next);
  }
}

Result<HttpResponse> HttpClient::get(const std::string& url, HttpHeaders headers) const {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = std::move(headers);
  return send(request);
}

Result<HttpResponse> HttpClient::postJson(const std::string& url, std::string body,
                                          HttpHeaders headers) const {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  if (!hasHeader(headers, "Content-Type")) {
    request.headers.emplace_back("Content-Type", "application/json");
  }
  for (auto& header : headers) request.headers.push_back(std::move(header));
  request.body = std::move(body);
  return send(request);
}

}  // namespace ostik
