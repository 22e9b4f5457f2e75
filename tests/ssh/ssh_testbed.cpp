// A test bed for the SSH service: the service alone over the real
// configuration store, user store, logger and system utilities of the
// sandbox board named by HOVAR_ROOT, driven through standard input, one
// command a line, each answered on standard error with "ok" or "error: ...":
//
//   {"ssh": {...}}   SetConfig of the given sections (through the checkers)
//   stop             Stop of the service
//   adduser LOGIN PASSWORD ROLE
//                    appends a user to section "users", stored scrambled
//
// The log goes to standard output. Ends at the end of its input.
#include <signal.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "components/auth/auth.h"
#include "components/config/config.h"
#include "components/logger/logger.h"
#include "components/sysutils/scramble.h"
#include "components/sysutils/sysutils.h"
#include "platform/platform.h"
#include "services/ssh/ssh.h"

using namespace hovar;

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (Error err = platform::Init()) {
    std::cerr << err.Text() << std::endl;
    return 2;
  }
  auto [root, cancel] = Context::WithCancel(Context::Background());
  Components c;
  c.Ctx = root;
  c.Log = logger::New(logger::NewBuffer());
  Result<std::shared_ptr<Config>> cfg = config::New(c.Log);
  if (!cfg) return 2;
  c.Cfg = *cfg;
  c.Utils = sysutils::New(c.Log, cancel);
  Result<std::shared_ptr<ConfigAuth>> users = auth::NewConfigAuth(c.Cfg, c.Utils);
  if (!users) {
    std::cerr << users.error().Text() << std::endl;
    return 2;
  }
  c.ConfigAuth = *users;

  std::shared_ptr<Service> service = ssh::NewSsh(&c);
  Go("ssh-start", [service] { service->Start(); });

  for (std::string line; std::getline(std::cin, line);) {
    Error err;
    std::istringstream words(line);
    std::string verb, login, password, role;
    words >> verb;
    if (verb == "stop") {
      service->Stop();
    } else if (verb == "adduser" && words >> login >> password >> role) {
      Result<nlohmann::json> list = c.Cfg->GetConfigArray("users");
      nlohmann::json users = list ? *list : nlohmann::json::array();
      users.push_back({{"login", sysutils::UserEncrypt(login, password).value_or("")},
                       {"password", sysutils::PasswordEncrypt(login, password).value_or("")},
                       {"role", role}});
      err = c.Cfg->SetConfig({{"users", users}});
    } else {
      nlohmann::json sections = nlohmann::json::parse(line, nullptr, false);
      err = sections.is_discarded() ? Error::New("not JSON") : c.Cfg->SetConfig(sections);
    }
    std::cerr << (err ? "error: " + err.Text() : "ok") << std::endl;
  }
  service->Stop();
  cancel();
  std::cout.flush();
  _Exit(0);
}
