// hovar-console: the shared components on a sandbox board (HOVAR_ROOT) plus
// the services named on the command line (registry names, such as "network"),
// driven over the message bus from standard input, one command a line:
//
//   call <svc> <cmd> [args]   calls the command
//   sub <svc> <cmd> <name>    calls <svc> <cmd> with <name> and an event
//                             handler that prints "event <name> <args>"
//   set <json>                SetConfig of the sections
//
// Each prints one line: the answer as JSON ("null" when there is none) or
// the error's text.
//
// Arguments are text unless typed by a prefix: u:554 (unsigned 32-bit),
// i:-3 (signed 32-bit), b:true (truth value), st:0 (stream type by number).
// Events come on lines of their own, whenever they happen; the log goes to standard error. At end
// of input the services are stopped in the order given and the console exits.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/auth/auth.h"
#include "components/config/config.h"
#include "components/deviceinfo/deviceinfo.h"
#include "components/logger/logger.h"
#include "components/sysutils/sysutils.h"
#include "components/zbus/zbus.h"
#include "core/core.h"
#include "interfaces/record.h"
#include "platform/platform.h"

namespace hovar {
namespace {

std::mutex gOutMu;

void PrintLine(const std::string& line) {
  std::lock_guard lock(gOutMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Strict decimal: the whole text must be a number of T's range.
template <class T>
std::optional<T> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  try {
    long long v = std::stoll(text, &used, 10);
    if (used != text.size() || v < std::numeric_limits<T>::min() ||
        v > std::numeric_limits<T>::max()) {
      return std::nullopt;
    }
    return static_cast<T>(v);
  } catch (...) {
    return std::nullopt;
  }
}

Result<Value> ParseArg(const std::string& word) {
  auto typed = [&](std::string_view prefix) { return word.rfind(prefix, 0) == 0; };
  if (typed("u:")) {
    if (auto v = ParseNumber<uint32_t>(word.substr(2))) return Value(*v);
  } else if (typed("i:")) {
    if (auto v = ParseNumber<int32_t>(word.substr(2))) return Value(*v);
  } else if (typed("b:")) {
    if (word == "b:true") return Value(true);
    if (word == "b:false") return Value(false);
  } else if (typed("st:")) {
    if (auto v = ParseNumber<uint8_t>(word.substr(3)); v && *v <= 7) {
      return Value(static_cast<StreamType>(*v));
    }
  } else {
    return Value(word);
  }
  return Errorf("bad argument %q", word);
}

// The JSON form of the answer types that bus commands give; any other
// answer is printed as its %v text in a JSON string.
template <class... T>
std::string AnswerJson(const Value& v) {
  if (v.Empty()) return "null";
  std::string out;
  bool done = false;
  auto one = [&]<class U>(const U*) {
    if (done || !v.Is<U>()) return;
    done = true;
    if constexpr (Record<U>) {
      out = ToJsonText(*v.As<U>());
    } else {
      out = nlohmann::json(*v.As<U>()).dump();
    }
  };
  (one(static_cast<const T*>(nullptr)), ...);
  return done ? out : nlohmann::json(Sprintf("%v", v)).dump();
}

std::string Answer(const Value& v) {
  return AnswerJson<NetInfo, StatusInfo, std::string, bool, int, int32_t, uint32_t, int64_t,
                    uint64_t, double, std::vector<std::string>, nlohmann::json>(v);
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void RunCommand(Components& c, const std::string& line) {
  std::vector<std::string> w = Words(line);
  if (w.empty()) return;
  if (w[0] == "set") {
    nlohmann::json change =
        nlohmann::json::parse(line.substr(line.find("set") + 3), nullptr, false);
    if (change.is_discarded() || !change.is_object()) {
      PrintLine("not a JSON object");
      return;
    }
    Error err = c.Cfg->SetConfig(change);
    PrintLine(err ? err.Text() : "null");
    return;
  }
  if (w[0] == "sub" && w.size() == 4) {
    const std::string name = w[3];
    EventHandler h = [name](const Args& args) {
      std::string text = "event " + name;
      for (const Value& a : args) text += " " + Sprintf("%v", a);
      PrintLine(text);
    };
    Result<Value> r = c.ZBus->CallArgs(w[1], w[2], Args{name, h});
    PrintLine(r ? Answer(*r) : r.error().Text());
    return;
  }
  if (w[0] == "call" && w.size() >= 3) {
    Args args;
    for (size_t i = 3; i < w.size(); ++i) {
      Result<Value> a = ParseArg(w[i]);
      if (!a) {
        PrintLine(a.error().Text());
        return;
      }
      args.push_back(*a);
    }
    Result<Value> r = c.ZBus->CallArgs(w[1], w[2], args);
    PrintLine(r ? Answer(*r) : r.error().Text());
    return;
  }
  PrintLine("usage: call <svc> <cmd> [args] | sub <svc> <cmd> <name> | set <json>");
}

int Run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (Error err = platform::Init()) {
    std::fprintf(stderr, "hovar-console: %s\n", err.Text().c_str());
    return 1;
  }
  logger::InitProcessZone();
  auto [root, cancel] = Context::WithCancel(Context::Background());

  Components c;
  c.Ctx = root;
  c.ZBus = zbus::New();
  c.Buf = logger::NewBuffer();
  c.Log = logger::New(c.Buf, STDERR_FILENO);
  auto cfg = config::New(c.Log, {{"users", auth::CheckUsers}});
  if (!cfg) return 1;
  c.Cfg = *cfg;
  c.Utils = sysutils::New(c.Log, cancel);
  c.DevInfo = deviceinfo::NewDeviceInfo(c.Log, c.Utils);
  auto users = auth::NewConfigAuth(c.Cfg, c.Utils);
  if (!users) {
    std::fprintf(stderr, "hovar-console: user store: %s\n", users.error().Text().c_str());
    return 1;
  }
  c.ConfigAuth = *users;
  c.DigestAuth = auth::NewDigestAuth(std::string(auth::kRealm), std::string(auth::kQop), *users);

  const std::vector<core::ServiceEntry> table = core::RegistryTable();
  struct Running {
    std::shared_ptr<Service> service;
    Thread thread;
  };
  std::vector<Running> running;
  for (int i = 1; i < argc; ++i) {
    auto entry = std::find_if(table.begin(), table.end(),
                              [&](const core::ServiceEntry& e) { return e.Name == argv[i]; });
    if (entry == table.end()) {
      std::fprintf(stderr, "hovar-console: no service %s\n", argv[i]);
      return 2;
    }
    std::shared_ptr<Service> s = entry->Constructor(&c);
    running.push_back({s, StartThread(entry->Name.substr(0, 15), [s] { s->Start(); })});
  }

  for (std::string line; std::getline(std::cin, line);) RunCommand(c, line);

  for (Running& r : running) {
    r.service->Stop();
    r.thread.join();
  }
  cancel();
  return 0;
}

}  // namespace
}  // namespace hovar

int main(int argc, char** argv) {
  int code = hovar::Run(argc, argv);
  std::fflush(stdout);
  // Threads a service leaves to the process's exit must not meet static destructors.
  std::_Exit(code);
}
