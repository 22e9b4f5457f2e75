#include "components/http/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>

namespace hovar::http {
namespace {

struct Transfer {
  const Context* ctx = nullptr;
  size_t cap = 0;
  bool overCap = false;
  // The connection (name and TCP) must stand by then; the TLS handshake belongs to the exchange.
  std::chrono::steady_clock::time_point connectBy;
  bool connectTimedOut = false;
  HttpReply reply;
};

// Opens and connects the socket itself, so that the connection limit bounds the name lookup and
// the TCP connection only. libcurl's own limit would count the TLS handshake too, with the load
// of the trusted certificates (a bundle of a hundred and more costs tens of milliseconds on a fast
// idle CPU, far more on a camera's or a busy one), and a distant provider's handshake takes two
// more round trips than its connection.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const int fd = socket(a->family, a->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (connect(fd, &a->addr, a->addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    close(fd);
    return CURL_SOCKET_BAD;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        t->connectBy - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      t->connectTimedOut = true;
      close(fd);
      return CURL_SOCKET_BAD;
    }
    pollfd p{fd, POLLOUT, 0};
    // In slices, so that the caller's end is seen within a tenth of a second.
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (t->ctx->Done()) {
      close(fd);
      return CURL_SOCKET_BAD;
    }
    if (n > 0) break;
    if (n < 0 && errno != EINTR) {
      close(fd);
      return CURL_SOCKET_BAD;
    }
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int OnSocketOptions(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->reply.body.size() + n > t->cap) {
    t->overCap = true;
    return 0;  // makes the transfer fail
  }
  t->reply.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A status line: "HTTP/1.1 200 OK"; the last one wins (after a 100 Continue).
  if (line.starts_with("HTTP/")) {
    t->reply.reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) sp = line.find(' ', sp + 1);
    if (sp != std::string_view::npos) {
      std::string_view reason = line.substr(sp + 1);
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.remove_suffix(1);
      }
      t->reply.reason = std::string(reason);
    }
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// libcurl and what it pulls in (LDAP, Kerberos, GnuTLS, RTMP, SSH2, ...) cost the idle daemon
// megabytes of resident memory, yet only DDNS and UPnP ever call out: the library is loaded on
// the first call and then kept.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why it could not be loaded; empty once it is
};

std::string LoadError() {
  const char* e = dlerror();
  return e != nullptr ? e : "a symbol is missing";
}

template <typename F>
bool Bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

const Curl& Library() {
  static const Curl curl = [] {
    Curl c;
    void* lib = dlopen(HOVAR_LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      c.error = LoadError();
      return c;
    }
    if (!Bind(lib, "curl_global_init", c.global_init) ||
        !Bind(lib, "curl_easy_init", c.easy_init) || !Bind(lib, "curl_easy_setopt", c.setopt) ||
        !Bind(lib, "curl_easy_perform", c.perform) || !Bind(lib, "curl_easy_getinfo", c.getinfo) ||
        !Bind(lib, "curl_easy_cleanup", c.cleanup) ||
        !Bind(lib, "curl_easy_strerror", c.strerror) ||
        !Bind(lib, "curl_slist_append", c.slist_append) ||
        !Bind(lib, "curl_slist_free_all", c.slist_free_all)) {
      c.error = LoadError();
      return c;
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) c.error = "libcurl did not initialise";
    return c;
  }();
  return curl;
}

struct EasyDeleter {
  void operator()(CURL* h) const { Library().cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { Library().slist_free_all(l); }
};

}  // namespace

Result<HttpReply> Exchange(const Context& ctx, const HttpCall& call) {
  const Curl& curl = Library();
  if (!curl.error.empty()) return Error::New("HTTP client: cannot load libcurl: " + curl.error);
  if (Error e = ctx.Err()) return e;

  std::unique_ptr<CURL, EasyDeleter> h(curl.easy_init());
  if (!h) return Error::New("HTTP client: cannot create a transfer");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& line : call.headers) {
    curl_slist* l = curl.slist_append(headers.get(), line.c_str());
    if (l == nullptr) return Error::New("HTTP client: out of memory");
    (void)headers.release();
    headers.reset(l);
  }

  Transfer t;
  t.ctx = &ctx;
  t.cap = call.bodyCap;
  CURL* e = h.get();
  curl.setopt(e, CURLOPT_URL, call.url.c_str());
  curl.setopt(e, CURLOPT_PROTOCOLS_STR, call.scheme.c_str());
  curl.setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, call.scheme.c_str());
  curl.setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl.setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The connection limit is kept by OnOpenSocket; libcurl's covers the handshake as well.
  curl.setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.totalTimeout.count()));
  curl.setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(call.totalTimeout.count()));
  curl.setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl.setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl.setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSocketOptions);
  curl.setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl.setopt(e, CURLOPT_WRITEDATA, &t);
  curl.setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.setopt(e, CURLOPT_HEADERDATA, &t);
  curl.setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl.setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl.setopt(e, CURLOPT_XFERINFODATA, &t);
  // Only the given store is trusted, never the host's own.
  curl.setopt(e, CURLOPT_CAINFO, call.caFile.empty() ? nullptr : call.caFile.c_str());
  curl.setopt(e, CURLOPT_CAPATH, nullptr);
  curl.setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!call.user.empty()) {
    curl.setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl.setopt(e, CURLOPT_USERNAME, call.user.c_str());
    curl.setopt(e, CURLOPT_PASSWORD, call.password.c_str());
  }
  if (call.method == "POST") {
    curl.setopt(e, CURLOPT_POST, 1L);
    curl.setopt(e, CURLOPT_POSTFIELDS, call.body.data());
    curl.setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl.setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (headers) curl.setopt(e, CURLOPT_HTTPHEADER, headers.get());

  t.connectBy = std::chrono::steady_clock::now() + call.connectTimeout;
  CURLcode rc = curl.perform(e);
  if (rc != CURLE_OK) {
    if (t.overCap) {
      return Error::New("HTTP reply body larger than " + std::to_string(call.bodyCap) + " bytes");
    }
    if (ctx.Err()) return ctx.Err();
    if (t.connectTimedOut) rc = CURLE_OPERATION_TIMEDOUT;
    return Error::New(std::string("HTTP ") + call.method + ": " + curl.strerror(rc));
  }
  curl.getinfo(e, CURLINFO_RESPONSE_CODE, &t.reply.status);
  return std::move(t.reply);
}

}  // namespace hovar::http
