// The user store (users, roles and per-command permissions) and the HTTP
// Digest checker built on it.
//
// Thread-safety: both objects are safe for concurrent use. A SingleUser they
// hand out belongs to its caller (see interfaces.h).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "components/auth/login_guard.h"
#include "interfaces/error.h"
#include "interfaces/interfaces.h"

namespace hovar::auth {

// The realm and qop of the one checker the process builds; the web interface
// and ONVIF clients see them in every challenge.
inline constexpr std::string_view kRealm = "kblwpFpdt";
inline constexpr std::string_view kQop = "auth";

// Reads section "roles" once (a missing or malformed section is the error,
// naming the section) and registers CheckUsers as the checker of section
// "users". Section "users" is read afresh on every look-up, so a changed user
// list applies at once.
Result<std::shared_ptr<ConfigAuth>> NewConfigAuth(std::shared_ptr<Config> cfg,
                                                  std::shared_ptr<Credentials> credentials);

// The shape check of section "users": an array of objects whose "login",
// "password" and "role" are texts. Also given to the configuration store's
// load, so that a user file whose list fails it locks nobody out. The checker
// NewConfigAuth registers also wants an administrator in the list.
Error CheckUsers(const nlohmann::json& users);

// The refusal of the checker NewConfigAuth registers for a list without an
// administrator ("users without an administrator: not support"); it Is() ErrNotSupport.
const Error& ErrNoAdministrator();

// Whether user may store change (section name -> value) through a "set" of the
// web interface, the control channel or ONVIF: the command "set"; for section
// "users" also "set_users"; for section "roles" an administrator's role. The
// refusal names what is missing.
Error CheckChangePermissions(SingleUser& user, const nlohmann::json& change);

// A Digest (RFC 2617, MD5) checker over auth. An empty qop leaves it out of
// the challenge. Nonces issued by one checker are accepted by every caller of
// it, so the web server and ONVIF share one. With a guard, a wrong answer
// counts against its peer and a peer that backs off is challenged unchecked.
std::shared_ptr<DigestAuth> NewDigestAuth(std::string realm, std::string qop,
                                          std::shared_ptr<ConfigAuth> auth,
                                          std::shared_ptr<LoginGuard> guard = nullptr);

// The process's one failed-login guard: after options.maxFailures failed
// logins from one address within options.window, that address's attempts are
// refused while that many of its failures lie within the last window, and for
// a back-off after each further failure that doubles from options.firstBackOff
// up to options.longestBackOff, however slowly it tries; a success resets it.
// One warning per episode.
std::shared_ptr<LoginGuard> NewLoginGuard(std::shared_ptr<Logger> log,
                                          LoginGuardOptions options = {});

}  // namespace hovar::auth
