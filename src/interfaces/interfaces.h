// The small interfaces behind which components and services meet, and the
// Components record handed to every service constructor.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/logger.h"
#include "interfaces/records.h"
#include "interfaces/shared_bytes.h"
#include "interfaces/stream_type.h"
#include "interfaces/system.h"
#include "interfaces/value.h"
#include "interfaces/writer.h"
#include "interfaces/zone.h"

namespace hovar {

// A service: constructed by the registry, Start runs in a thread of its own.
// Stop must be safe to call twice, concurrently, and while Start still runs.
class Service {
 public:
  virtual ~Service() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// --- configuration -------------------------------------------------------------

using ConfigHandler = std::function<Error()>;
using ConfigChecker = std::function<Error(const nlohmann::json& requested)>;
// What one change of a section is, worked out from the section as stored: the
// value to merge as SetConfig would (an object of the keys that change; empty:
// nothing changes), or an error that ends the change with nothing stored.
using SectionChange = std::function<Result<nlohmann::json>(const nlohmann::json& current)>;

// Thread-safety: safe for concurrent use; never holds its lock on the tree
// while a checker or handler runs. Changes take one lock of their own from a
// section's read to its merge, also while the checker runs: a checker must not
// change the store.
class Config {
 public:
  virtual ~Config() = default;
  // A copy of the section object. Missing: "not found"; not an object: "%s is not object".
  virtual Result<nlohmann::json> GetConfig(std::string_view section) = 0;
  // The section array. Missing: "not found"; not an array: "%s is not array".
  virtual Result<nlohmann::json> GetConfigArray(std::string_view section) = 0;
  virtual Result<nlohmann::json> GetExtraData() = 0;
  virtual nlohmann::json GetRawConfig() = 0;
  virtual Error Reset(bool full) = 0;
  virtual void SetChecker(std::string_view section, ConfigChecker checker) = 0;
  virtual Error SetConfig(const nlohmann::json& sections) = 0;
  virtual Error SetExtraData(const nlohmann::json& data) = 0;
  virtual void SetHandler(std::string_view section, ConfigHandler handler) = 0;
  // A read-change-write of one section that no other change can slip into:
  // change runs on the section as stored, and what it returns is checked
  // (the checker sees the whole section as it would be), merged, handled and
  // saved as SetConfig does. change runs under the change lock, so it may read
  // the store but not change it.
  virtual Error Update(std::string_view section, const SectionChange& change) = 0;
};

// --- message bus -----------------------------------------------------------------

using ZBusHandler = std::function<Result<Value>(const Args& args)>;

// The answer of a bus command that answers nothing.
struct NoAnswer {};

// One bus command: the pair it is registered under, the arguments it takes and
// what it answers. Every command is declared once, in interfaces/bus_commands.h.
// Where one command carries several actions, action is the leading text
// argument that picks one; a call sends it ahead of its own arguments.
template <class Answer, class... A>
struct BusCommand {
  std::string_view service;
  std::string_view name;
  std::string_view action = {};

  // This command with a leading action text, answering Answer2 to arguments A2.
  template <class Answer2, class... A2>
  constexpr BusCommand<Answer2, A2...> Action(std::string_view text) const {
    return {service, name, text};
  }
};

// A typed answer as a dynamically typed one, for code that treats the answers
// of several commands alike; NoAnswer becomes the empty Value.
template <class Answer>
Result<Value> AnyAnswer(Result<Answer> r) {
  if (!r) return r.error();
  if constexpr (std::is_same_v<Answer, NoAnswer>) {
    return Value();
  } else {
    return Value(std::move(*r));
  }
}

namespace bus_detail {

template <class T>
inline constexpr bool kIsCommand = false;
template <class Answer, class... A>
inline constexpr bool kIsCommand<BusCommand<Answer, A...>> = true;

// An argument a caller may pass for parameter A: one that converts to it; for
// a number or a flag, one of exactly its type, so that an int is never taken
// for a flag nor a negative number for a port.
template <class X, class A>
concept ArgFor = (std::is_arithmetic_v<A> && std::same_as<std::remove_cvref_t<X>, A>) ||
                 (!std::is_arithmetic_v<A> && std::is_convertible_v<X, A>);

// Arguments X for parameters A: as many, each one for its parameter.
template <class Xs, class As>
inline constexpr bool kArgsFor = false;
template <class... X, class... A>
inline constexpr bool kArgsFor<std::tuple<X...>, std::tuple<A...>> = [] {
  if constexpr (sizeof...(X) != sizeof...(A)) {
    return false;
  } else {
    return (ArgFor<X, A> && ...);
  }
}();

// A Value parameter takes any argument; the handler judges it.
template <class T>
bool Fits(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return true;
  } else {
    return v.Is<T>();
  }
}
template <class T>
const T& Get(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else {
    return *v.As<T>();
  }
}

// The answer a caller gets: Answer itself, or "incorrect data type" when the
// handler answered another type.
template <class Answer>
Result<Answer> Typed(Result<Value> r) {
  if (!r) return r.error();
  if constexpr (std::is_same_v<Answer, NoAnswer>) {
    return NoAnswer{};
  } else if constexpr (std::is_same_v<Answer, Value>) {
    return std::move(*r);
  } else {
    const Answer* a = r->template As<Answer>();
    if (a == nullptr) return ErrIncorrectDataType;
    return *a;
  }
}

// The parameter types of a handler, without references and const.
template <class F>
struct Params : Params<decltype(&F::operator())> {};
template <class R, class C, class... P>
struct Params<R (C::*)(P...) const> {
  using type = std::tuple<std::remove_cvref_t<P>...>;
};
template <class R, class C, class... P>
struct Params<R (C::*)(P...)> {
  using type = std::tuple<std::remove_cvref_t<P>...>;
};

// A handler of typed arguments as a ZBusHandler. A by-name call with another
// count of arguments gets "not all arguments"; one with an argument of another
// type gets "incorrect data type", as the handlers that unpacked their own
// arguments answered, and never reaches the handler.
template <class Answer, class... A, class F>
ZBusHandler Adapt(F fn) {
  static_assert(std::is_same_v<typename Params<F>::type, std::tuple<A...>>,
                "a handler takes the argument types of its command");
  using Returned = std::invoke_result_t<F&, const A&...>;
  static_assert(std::is_same_v<Returned, Result<Answer>> ||
                    (std::is_same_v<Answer, NoAnswer> && std::is_same_v<Returned, Error>),
                "a handler answers Result<Answer>, or Error for a command that answers nothing");
  return [fn = std::move(fn)](const Args& args) -> Result<Value> {
    if (args.size() != sizeof...(A)) return ErrNotAllArguments;
    return [&]<size_t... I>(std::index_sequence<I...>)->Result<Value> {
      if (!(Fits<A>(args[I]) && ...)) return ErrIncorrectDataType;
      return AnyAnswer(Result<Answer>(fn(Get<A>(args[I])...)));
    }
    (std::index_sequence_for<A...>{});
  };
}

}  // namespace bus_detail

// Thread-safety: safe for concurrent use; handlers run on the caller's thread
// with no bus lock held, so a handler may call the bus itself.
//
// Services use the typed Call, Register and Unregister with the descriptors of
// interfaces/bus_commands.h. The by-name virtual operations are the bus itself
// and serve the surfaces where a person names a command as text.
class ZBus {
 public:
  virtual ~ZBus() = default;
  virtual Result<Value> CallArgs(std::string_view service, std::string_view command,
                                 const Args& args) = 0;
  virtual Error Register(std::string_view service, std::string_view command,
                         ZBusHandler handler) = 0;
  // No command names: the whole service goes.
  virtual Error Unregister(std::string_view service,
                           const std::vector<std::string>& commands = {}) = 0;

  // Calls cmd with arguments of its parameter types; any other does not compile.
  template <class Answer, class... A, class... X>
  Result<Answer> Call(const BusCommand<Answer, A...>& cmd, X&&... args) requires
      bus_detail::kArgsFor<std::tuple<X...>, std::tuple<A...>> {
    Args list;
    list.reserve(sizeof...(A) + 1);
    if (!cmd.action.empty()) list.emplace_back(std::string(cmd.action));
    (list.emplace_back(A(std::forward<X>(args))), ...);
    return bus_detail::Typed<Answer>(CallArgs(cmd.service, cmd.name, list));
  }

  // Registers handler for cmd (a command without action). The handler takes
  // cmd's argument types and answers Result<Answer> (Error where it answers
  // nothing); or it takes the const Args& itself and checks them on its own.
  template <class Answer, class... A, class F>
  Error Register(const BusCommand<Answer, A...>& cmd, F handler) {
    if (!cmd.action.empty()) {
      return Error::Wrap(Sprintf("'%s' is an action of '%s'", cmd.action, cmd.name), ErrNotSupport);
    }
    if constexpr (std::is_invocable_v<F&, const Args&>) {
      return Register(cmd.service, cmd.name, ZBusHandler(std::move(handler)));
    } else {
      return Register(cmd.service, cmd.name, bus_detail::Adapt<Answer, A...>(std::move(handler)));
    }
  }

  // Removes each of cmds; like the by-name Unregister, never an error.
  template <class... C>
  Error Unregister(const C&... cmds) requires(sizeof...(C) > 0 &&
                                              (bus_detail::kIsCommand<C> && ...)) {
    (Unregister(cmds.service, {std::string(cmds.name)}), ...);
    return {};
  }
};

// --- device status ------------------------------------------------------------------

class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;
  virtual std::string GetDeviceModel() = 0;
  virtual StatusInfo GetStatus() = 0;
};

// --- users and authentication -----------------------------------------------------------

// One looked-up user. Its session set is changed by its holder; a holder that
// shares it between threads guards SetSessionID and DelSessionID itself.
class SingleUser {
 public:
  virtual ~SingleUser() = default;
  virtual Error CheckPermissions(std::string_view command) = 0;
  virtual void DelSessionID(std::string_view id) = 0;
  virtual std::string GetPassword() = 0;
  virtual std::string GetRole() = 0;
  virtual std::string GetUser() = 0;
  virtual Error SendPermissions(Writer& w) = 0;
  virtual void SetSessionID(std::string_view id) = 0;
  // The plain login it was looked up by: what a log line may name (GetUser is
  // the stored form, which mixes in the password).
  virtual std::string GetLogin() = 0;
  // Whether its role's permissions are exactly ["*"]: an administrator.
  virtual bool AllowsEverything() = 0;
};

class ConfigAuth {
 public:
  virtual ~ConfigAuth() = default;
  virtual Result<std::vector<std::string>> GetUsers() = 0;
  virtual Result<std::shared_ptr<SingleUser>> LookupUser(std::string_view login) = 0;
};

struct AuthResult {
  std::string challenge;  // "" on success
  std::shared_ptr<SingleUser> user;
  bool ok = false;
};

// Failed logins by client address, shared by every road a password comes in
// by (the Digest checker of web, RTSP and ONVIF, WS-Security, SSH): an address
// that fails too often backs off, and its attempts are refused unchecked.
// peer is the client's address, with or without its port ("10.0.0.5:4312",
// "[fe80::1]:80", "10.0.0.5").
class LoginGuard {
 public:
  virtual ~LoginGuard() = default;
  // False while peer backs off: refuse its attempt without checking it.
  virtual bool Allowed(std::string_view peer) = 0;
  // A login whose password (or user) was checked and was wrong.
  virtual void Failed(std::string_view peer) = 0;
  virtual void Succeeded(std::string_view peer) = 0;
};

class DigestAuth {
 public:
  virtual ~DigestAuth() = default;
  // uri is the request's target; the header must name the same resource.
  // peer is the client's address, for the checker's login guard ("" counts
  // nothing).
  virtual AuthResult CheckAuth(std::string_view authorization, std::string_view method,
                               std::string_view uri, std::string_view peer) = 0;
  virtual std::string GetNonce(std::string_view authorization) = 0;
};

// --- the shared record ---------------------------------------------------------------------

// One instance, built by the process entry, shared by pointer; services never
// replace its members.
struct Components {
  Context Ctx;
  std::shared_ptr<hovar::Logger> Log;
  std::shared_ptr<hovar::Config> Cfg;
  std::shared_ptr<hovar::DigestAuth> DigestAuth;
  std::shared_ptr<hovar::ConfigAuth> ConfigAuth;
  std::shared_ptr<hovar::LoginGuard> Logins;
  std::shared_ptr<hovar::SysUtils> Utils;
  std::shared_ptr<hovar::DeviceInfo> DevInfo;
  std::shared_ptr<hovar::ZBus> ZBus;
  std::shared_ptr<hovar::Buffer> Buf;
};

using ServiceConstructor = std::function<std::shared_ptr<Service>(Components* c)>;

}  // namespace hovar
