// The boundary between the SNMP service and its agent module.
//
// The agent library (and all it pulls in) lives in a module of its own that the
// service opens only when it first serves, so a daemon with SNMP off maps none of
// its pages. Only the one entry function and virtual calls cross the boundary:
// the daemon exports nothing to the module, and the module links none of the
// daemon's libraries.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "interfaces/logger.h"
#include "services/snmp/snmp.h"

namespace hovar::snmp {

// The module's file name, looked for beside the running program first.
inline constexpr char kAgentModule[] = "hovar-snmp.so";
// Versioned: a stale module left beside a newer daemon is refused, not misread.
inline constexpr char kAgentEntry[] = "hovar_snmp_agent_new_v1";

struct AgentSettings {
  std::string user;
  std::string authPass;
  std::string privPass;
  std::string stdCommunity;  // "" turns that v1/v2c access off
};

// What the daemon lends the module; it outlives the engine.
class AgentHost {
 public:
  virtual void Log(Severity level, const std::string& text) = 0;
  // The private subtree, read live at each request.
  virtual std::optional<MibValue> Lookup(const Oid& oid, bool next) = 0;

 protected:
  ~AgentHost() = default;
};

// The agent library's side of the agent thread: every call runs on that thread.
class AgentEngine {
 public:
  virtual ~AgentEngine() = default;
  // Serves s on the agent's UDP port; logs and stays off when it cannot.
  virtual void Serve(const AgentSettings& s) = 0;
  virtual void Unserve() = 0;
  // One wait for the library's sockets and timers, and for any of also to become
  // readable; at most maxWaitMs when that is not negative. Handles what came.
  virtual void Wait(std::span<const int> also, int maxWaitMs) = 0;
};

// The entry: one engine per agent thread. stateFolder is the absolute folder of
// the agent's persistent state.
using AgentEntry = AgentEngine* (*)(AgentHost* host, const char* stateFolder);

// The daemon's side, never called by the module.
// Where the module is looked for, in order: beside the running program (where it is
// installed, and the daemon's place in the build tree), then in each folder of the program's
// library search path (its run path among them), named in full.
std::vector<std::string> AgentModuleCandidates();
// The entry of the first candidate that opens and has one, kept open for the process's
// life: the library inside is set up once and cannot be undone. nullptr when none does,
// with each candidate's reason in why.
AgentEntry LoadAgentEntry(const std::vector<std::string>& candidates, std::string& why);

}  // namespace hovar::snmp
