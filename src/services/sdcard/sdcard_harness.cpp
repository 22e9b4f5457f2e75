// sdcard-harness: runs the memory-card service alone on a sandbox board
// (HOVAR_ROOT) with the real configuration store, message bus and device
// status, and reads commands from standard input, one a line:
//   call <service> <command> [args]  a bus call; arguments typed by prefix
//                                    ("b:true", "i:1"), text otherwise;
//                                    prints "answer <json>" or "error <text>"
//   set <json>                       SetConfig with these sections; prints
//                                    "set ok" or "set error <text>"
// The log goes to standard output. Stops the service at end of input.
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "components/config/config.h"
#include "components/deviceinfo/deviceinfo.h"
#include "components/logger/logger.h"
#include "components/sysutils/sysutils.h"
#include "components/zbus/zbus.h"
#include "platform/platform.h"
#include "services/sdcard/sdcard.h"

namespace {

using namespace hovar;

Value Typed(const std::string& word) {
  if (word.rfind("b:", 0) == 0) return Value(word.substr(2) == "true");
  if (word.rfind("i:", 0) == 0) return Value(std::stoi(word.substr(2)));
  if (word.rfind("d:", 0) == 0) return Value(std::stod(word.substr(2)));
  return Value(word);
}

std::string Answer(const Value& v) {
  if (const auto* s = v.As<sdcard::SdStatus>()) return ToJsonText(*s);
  return Sprintf("%v", v);
}

}  // namespace

int main() {
  if (Error err = platform::Init()) {
    std::fprintf(stderr, "sdcard-harness: %s\n", err.Text().c_str());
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
  c.ZBus = zbus::New();
  c.DevInfo = deviceinfo::NewDeviceInfo(log, utils);

  auto service = sdcard::NewSdcard(&c);
  std::thread run([service] { service->Start(); });
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "call") {
      std::string svc, cmd, word;
      words >> svc >> cmd;
      Args args;
      while (words >> word) args.push_back(Typed(word));
      Result<Value> r = c.ZBus->CallArgs(svc, cmd, args);
      std::printf("%s\n",
                  r ? ("answer " + Answer(*r)).c_str() : ("error " + r.error().Text()).c_str());
    } else if (verb == "set") {
      std::string json;
      std::getline(words, json);
      nlohmann::json change = nlohmann::json::parse(json, nullptr, false);
      Error err = change.is_discarded() ? Error::New("not JSON") : c.Cfg->SetConfig(change);
      std::printf("%s\n", err ? ("set error " + err.Text()).c_str() : "set ok");
    }
    std::fflush(stdout);
  }
  service->Stop();
  run.join();
  cancel();
  return 0;
}
