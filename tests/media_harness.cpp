// media-harness: the RTSP and media services on a sandbox board (HOVAR_ROOT)
// with the simulated chip, constructed, started and stopped by the service
// registry as the daemon does, for end-to-end tests with real RTSP clients.
//
//   media-harness
//
// Each line on standard input is a JSON object of configuration sections,
// applied as the web API applies a change; "answer: ok" or "answer: " and the
// error is printed on standard output (where the chip's helpers print too). At the end of input the
// services are stopped in order and the harness exits with code 0. The log goes to standard error.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "components/auth/auth.h"
#include "components/config/config.h"
#include "components/deviceinfo/deviceinfo.h"
#include "components/logger/logger.h"
#include "components/sysutils/sysutils.h"
#include "components/zbus/zbus.h"
#include "core/core.h"
#include "platform/platform.h"
#include "services/rtsp/rtsp.h"
#include "services/streamd/streamd.h"

using namespace hovar;

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  if (Error e = platform::Init()) {
    std::fprintf(stderr, "media-harness: %s\n", e.Text().c_str());
    return 1;
  }
  auto [root, cancel] = Context::WithCancel(Context::Background());
  Components c;
  c.Ctx = root;
  c.Buf = logger::NewBuffer();
  c.Log = logger::New(c.Buf, STDERR_FILENO);
  c.ZBus = zbus::New();
  Result<std::shared_ptr<Config>> cfg = config::New(c.Log);
  if (!cfg) return 1;
  c.Cfg = *cfg;
  c.Utils = sysutils::New(c.Log, cancel);
  c.DevInfo = deviceinfo::NewDeviceInfo(c.Log, c.Utils);
  Result<std::shared_ptr<ConfigAuth>> users = auth::NewConfigAuth(c.Cfg, c.Utils);
  if (!users) return 1;
  c.ConfigAuth = *users;
  c.DigestAuth = auth::NewDigestAuth(std::string(auth::kRealm), std::string(auth::kQop), *users);

  core::Core registry(&c, {{"rtsp", rtsp::NewRtsp}, {"streamd", streamd::NewStreamd}});
  (void)registry.StartServices();

  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json change = nlohmann::json::parse(line, nullptr, false);
    Error err = change.is_object() ? c.Cfg->SetConfig(change) : Error::New("not a JSON object");
    std::printf("answer: %s\n", err ? err.Text().c_str() : "ok");
    std::fflush(stdout);
  }
  (void)registry.StopServices();
  cancel();
  std::fflush(stderr);
  // As the daemon: threads the registry does not stop end with the process.
  std::_Exit(0);
}
