// snmp-harness: runs the SNMP service alone on a sandbox board (HOVAR_ROOT)
// with the real configuration store, and applies configuration changes read
// from standard input, one JSON object of sections a line, as a web page would.
// For each it prints "set ok <ms>" or "set error <text>", <ms> being how long
// the store's call took. The log goes to standard error. Ends at end of input.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "components/config/config.h"
#include "components/deviceinfo/deviceinfo.h"
#include "components/logger/logger.h"
#include "components/sysutils/sysutils.h"
#include "platform/platform.h"
#include "services/snmp/snmp.h"

int main() {
  using namespace hovar;
  if (Error err = platform::Init()) {
    std::fprintf(stderr, "snmp-harness: %s\n", err.Text().c_str());
    return 1;
  }
  logger::InitProcessZone();
  auto [root, cancel] = Context::WithCancel(Context::Background());
  auto log = logger::New(logger::NewBuffer());
  auto cfg = config::New(log);
  if (!cfg) return 1;
  auto utils = sysutils::New(log, cancel);
  Components c;
  c.Ctx = root;
  c.Log = log;
  c.Cfg = *cfg;
  c.Utils = utils;
  c.DevInfo = deviceinfo::NewDeviceInfo(log, utils);

  auto service = snmp::NewSnmp(&c);
  service->Start();
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json change = nlohmann::json::parse(line, nullptr, false);
    if (change.is_discarded()) {
      std::printf("set error not JSON\n");
    } else {
      const auto start = std::chrono::steady_clock::now();
      Error err = c.Cfg->SetConfig(change);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      if (err) {
        std::printf("set error %s\n", err.Text().c_str());
      } else {
        std::printf("set ok %lld\n", static_cast<long long>(ms));
      }
    }
    std::fflush(stdout);
  }
  service->Stop();
  cancel();
  return 0;
}
