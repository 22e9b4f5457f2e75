// The SOAP server: picks the operation from the URL path and the first
// element of the Body, checks the caller's right to it, reads the request,
// runs the operation's handler and writes the reply envelope or a fault.
//
// Thread-safety: the handler table is filled before the first request and
// read-only afterwards; ServeHTTP runs on many request threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/http_exchange.h"
#include "interfaces/interfaces.h"
#include "services/onvif/soapServer/soap.h"

namespace hovar::onvif::soap {

// A body longer than this is refused unread: no request of the table comes
// near it, and a request holds its body and its parsed tree in memory.
inline constexpr size_t kMaxBodyBytes = 256 * 1024;

class TokenCache;

// 0 anyone, 10 user, 20 operator, 30 administrator.
using AccessClassType = int;
inline constexpr AccessClassType kAccessAnyone = 0;
inline constexpr AccessClassType kAccessUser = 10;
inline constexpr AccessClassType kAccessOperator = 20;
inline constexpr AccessClassType kAccessAdmin = 30;

// The kind of a typed request field: its text must read as that kind even
// when no handler looks at it.
enum class FieldKind { Bool, Int32, Int64, Uint32, Float32, Float64 };

// A typed field of a request record: a path of local names below the
// operation element, joined by ">"; a last name that begins with "@" is an
// attribute of the element before it ("Configuration>Bounds>@width").
struct TypedPath {
  std::string_view path;
  FieldKind kind;
};

// One decoded request. Getters take paths of local names below the
// operation element; a single-valued field takes the last match.
class Request {
 public:
  // A view of the envelope; caller is the user that authorization let in (none
  // for an operation open to anyone).
  Request(const Envelope& env, std::shared_ptr<SingleUser> caller = nullptr)  // NOLINT
      : env_(env), caller_(std::move(caller)) {}

  const Header& header() const { return env_.header; }
  const pugi::xml_node& content() const { return env_.content; }
  SingleUser* caller() const { return caller_.get(); }

  bool Has(std::string_view path) const;
  // The text of the last match; nullopt when there is none.
  std::optional<std::string> Text(std::string_view path) const;
  // The texts of every match, in document order.
  std::vector<std::string> Texts(std::string_view path) const;
  // Typed getters: the last match read as that kind (already checked by the
  // server when the path is in the operation's table); nullopt when absent.
  std::optional<bool> Bool(std::string_view path) const;
  std::optional<int64_t> Int(std::string_view path) const;
  std::optional<double> Float(std::string_view path) const;

 private:
  const Envelope& env_;
  const std::shared_ptr<SingleUser> caller_;
};

// Reads every match of every typed path; the first that does not read fails.
Error CheckTypedPaths(const pugi::xml_node& content, std::span<const TypedPath> paths);

// What a handler answers: the reply element (body content), or an error with
// an optional fault element.
struct Reply {
  std::string body;
  Error err;
  // Replaces the request's Action in the reply Header.
  std::optional<std::string> action;

  static Reply Ok(std::string body) { return Reply{std::move(body), {}, std::nullopt}; }
  static Reply Failed(const Fault& f, Error err) {
    return Reply{RenderFault(f), std::move(err), std::nullopt};
  }
  static Reply Failed(Error err) { return Reply{"", std::move(err), std::nullopt}; }
};

// The response of one request; remembers whether a handler wrote to it.
class ResponseWriter {
 public:
  explicit ResponseWriter(HttpResponseWriter& w) : w_(w) {}
  void SetHeader(std::string name, std::string value) {
    w_.SetHeader(std::move(name), std::move(value));
  }
  void WriteHeader(int status) { w_.WriteHeader(status); }
  void Write(std::string_view data) {
    outputStarted_ = true;
    w_.Write(data);
  }
  bool outputStarted() const { return outputStarted_; }
  void SetAuthenticated() { w_.SetAuthenticated(); }

 private:
  HttpResponseWriter& w_;
  bool outputStarted_ = false;
};

using OperationHandlerFunc =
    std::function<Reply(const Request& req, ResponseWriter& w, const HttpRequest& r)>;

struct OperationHandler {
  AccessClassType accessClass = kAccessAnyone;
  std::vector<TypedPath> typedPaths;
  OperationHandlerFunc handler;
};

class Server {
 public:
  // cache remembers the nonces of accepted tokens; it outlives a run's server.
  explicit Server(std::shared_ptr<TokenCache> cache) : cache_(std::move(cache)) {}

  // A second registration of the same path and operation replaces the first.
  void RegisterHandler(std::string path, std::string operation, std::vector<TypedPath> typedPaths,
                       OperationHandlerFunc handler, AccessClassType accessClass);

  // Serves one request. Authorization runs only when users and digest are given.
  void ServeHTTP(HttpResponseWriter& w, const HttpRequest& r, ConfigAuth* users, DigestAuth* digest,
                 LoginGuard* guard = nullptr) const;

  // Sends an operation fault envelope around body with the given status.
  static void SendFault(ResponseWriter& w, int status, std::string_view body);

 private:
  const std::map<std::string, OperationHandler, std::less<>>* Lookup(std::string_view path) const;

  const std::shared_ptr<TokenCache> cache_;
  std::map<std::string, std::map<std::string, OperationHandler, std::less<>>, std::less<>>
      handlers_;
};

// The URL path of a request target: without query, percent-escapes decoded.
std::string UrlPath(std::string_view target);

// For a request that names no operation: without credentials (no
// Authorization header, no UsernameToken) it is answered 401 with the Digest
// challenge, as a request for a protected operation is, and true is returned;
// otherwise nothing is sent and false is returned.
bool ChallengeAnonymous(ResponseWriter& w, const HttpRequest& r, const Header& header,
                        DigestAuth& digest);

// Whether the caller may run an operation of the access class; false means
// a fault has been sent (NotAuthorized 400 for a refused token, 401 with the
// Digest challenge without credentials, OperationProhibited 400 below the
// class). A token's failure counts against the request's peer in guard, if
// given, and a peer that backs off is refused unchecked. caller, when given,
// receives the user let in (none for class 0).
bool CheckAuthorization(ResponseWriter& w, const HttpRequest& r, const Header& header,
                        ConfigAuth& users, DigestAuth& digest, TokenCache& cache, LoginGuard* guard,
                        AccessClassType accessClass, std::shared_ptr<SingleUser>* caller = nullptr);

}  // namespace hovar::onvif::soap
