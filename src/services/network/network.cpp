/*
 * Configures the camera's network interface from the "network" section, by a static address or a
 * DHCP client, then pings the gateway periodically and reports when it is lost or back. Each run
 * reads the settings, fills the shared addressing state and applies it through rtnetlink; DHCP
 * callbacks update the same state and apply it again. A configuration change passes the checker
 * first and then restarts the run. Bus commands add subscribers, return the current addresses and
 * list ports whose outgoing packets are marked through iptables while QoS is on. Locks cover only
 * state, except in the QoS table, which holds its lock while iptables runs.
 */
#include "services/network/network.h"

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "components/net/resolv_conf.h"
#include "components/run/service_run.h"
#include "components/sysutils/spawn.h"
#include "interfaces/bus_commands.h"
#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"
#include "services/network/dhcp/dhcp_client.h"
#include "services/network/net_ping.h"

namespace hovar::network {

using platform::Ipv4;
using platform::Ipv4Prefix;
using platform::ParseIpv4;

namespace {

constexpr auto kPingPeriod = std::chrono::seconds(1);
constexpr auto kPingLimit = std::chrono::milliseconds(1000);
// Stands for an unset address in bus replies and logs. It does not parse as IPv4, which ping()
// relies on to detect a missing gateway.
constexpr char kNil[] = "<nil>";
// The daemon runs without PATH.
constexpr const char* kProgramFolders[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

// Runs a command to completion and turns its outcome into an Error. Run blocks its caller until
// the child has exited, so successive rule changes take effect in call order.
class IptablesRunner final : public CommandRunner {
 public:
  Error Run(const std::vector<std::string>& argv) override {
    if (Error e = platform::GuardNetworkChange("the mangle table")) return e;
    std::string path;
    // The first folder holding an executable of that name wins; argv must hold at least the
    // program name.
    for (const char* folder : kProgramFolders) {
      std::string candidate = std::string(folder) + "/" + argv.at(0);
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
    }
    if (path.empty()) return Errorf("exec: %q: executable file not found", argv[0]);
    Result<pid_t> pid =
        sysutils::Spawn(path, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (!pid) return pid.error();
    int status = 0;
    // A signal may interrupt the wait before the child ends. Waiting again reaps the child and
    // gets its real status.
    while (::waitpid(*pid, &status, 0) < 0) {
      if (errno != EINTR) return Errorf("wait: %s", std::strerror(errno));
    }
    // Only a normal exit with code 0 counts as success; an exit with code 2, for example, becomes
    // "exit status 2".
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
    if (WIFSIGNALED(status)) return Errorf("signal: %d", WTERMSIG(status));
    return Errorf("exit status %d", WEXITSTATUS(status));
  }
};

// Cuts at every single blank, so "a  b" gives "a", "" and "b". The loop runs one step past the
// last character to emit the final piece, and an empty text gives one empty piece.
std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string ToLower(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string OptText(const std::optional<Ipv4>& a) { return a ? platform::Ipv4Text(*a) : kNil; }

}  // namespace

// --- section --------------------------------------------------------------------------------

Result<NetSettings> ReadNetConfig(const nlohmann::json& section, SettingFields& fields) {
  NetSettings s;
  Result<std::string> mode = fields.GetString(section, "mode");
  if (!mode) return mode.error();
  s.mode = *mode;
  // The address fields are read in static mode only. In other modes they keep their defaults, and
  // Run does not copy them into the addressing state.
  if (s.mode == "static") {
    // Separates two failures: a field that cannot be read returns the reader's own error, while
    // text that is not an address returns the fixed message given by the caller.
    auto parsed = [&](const char* key, const char* failure) -> Result<Ipv4> {
      Result<std::string> text = fields.GetString(section, key);
      if (!text) return text.error();
      std::optional<Ipv4> a = ParseIpv4(*text);
      if (!a) return Error::New(failure);
      return *a;
    };
    Result<Ipv4> ip = parsed("ip_addr", "failed to parse ip");
    if (!ip) return ip.error();
    Result<Ipv4> mask = parsed("netmask", "failed to parse netmask");
    if (!mask) return mask.error();
    Result<Ipv4> gw = parsed("gateway", "failed to parse gateway ip");
    if (!gw) return gw.error();
    s.ip = *ip;
    s.mask = *mask;
    s.gw = *gw;
    for (const char* key : {"dns1", "dns2"}) {
      Result<std::string> text = fields.GetString(section, key);
      if (!text) return text.error();
      // A server text that does not parse, such as an empty one, is skipped rather than failing
      // the section, so the list may hold zero, one or two servers.
      if (std::optional<Ipv4> a = ParseIpv4(*text)) s.dns.push_back(*a);
    }
  }
  Result<bool> qos = fields.GetBool(section, "QoS");
  if (!qos) return qos.error();
  s.qos = *qos;
  return s;
}

namespace {

uint32_t U32(const Ipv4& a) {
  return static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
         static_cast<uint32_t>(a[2]) << 8 | a[3];
}

// A host may have this address: not 0/8, loopback, multicast or reserved.
bool Unicast(uint32_t a) {
  const uint32_t first = a >> 24;
  return first != 0 && first != 127 && first < 224;
}

// A missing key and a value of another type give the same error, so callers need no separate check
// for presence.
Result<std::string> TextOf(const nlohmann::json& section, const char* key) {
  auto it = section.find(key);
  if (it == section.end() || !it->is_string()) return Errorf("invalid '%s': not a text", key);
  return it->get<std::string>();
}

Result<Ipv4> AddressOf(const nlohmann::json& section, const char* key) {
  Result<std::string> text = TextOf(section, key);
  if (!text) return text.error();
  std::optional<Ipv4> a = ParseIpv4(*text);
  if (!a) return Errorf("invalid '%s': '%s' is not a dotted IPv4 address", key, *text);
  return *a;
}

}  // namespace

// Decides whether a new section is acceptable, before it takes effect, and returns the first
// problem found. The checks build on each other: the addresses must parse before the mask is
// measured, and the mask must be valid before subnet membership means anything.
Error CheckNetConfig(const nlohmann::json& section) {
  if (!section.is_object()) return ErrIncorrectDataType;
  Result<std::string> mode = TextOf(section, "mode");
  if (!mode) return mode.error();
  // Only a static address is the camera's own to get wrong: DHCP brings its own, and any other
  // mode (PPPoE's "none") configures nothing but the QoS flag.
  if (*mode != "static") return {};
  Result<Ipv4> ip = AddressOf(section, "ip_addr");
  if (!ip) return ip.error();
  Result<Ipv4> mask = AddressOf(section, "netmask");
  if (!mask) return mask.error();
  Result<Ipv4> gw = AddressOf(section, "gateway");
  if (!gw) return gw.error();
  const int prefix = MaskPrefix(*mask);
  // /31 and /32 leave no room for a gateway beside the host.
  if (prefix < 1 || prefix > 30) {
    return Errorf("invalid 'netmask': '%s', must be a contiguous mask of /1 to /30",
                  platform::Ipv4Text(*mask));
  }
  const uint32_t m = U32(*mask);
  // Whether a is a host of the subnet: unicast, and neither its network nor its broadcast.
  auto host = [m](uint32_t a, uint32_t net) {
    return Unicast(a) && (a & m) == net && (a & ~m) != 0 && (a & ~m) != ~m;
  };
  const uint32_t net = U32(*ip) & m;
  if (!host(U32(*ip), net)) {
    return Errorf(
        "invalid 'ip_addr': '%s' is not a host address of %s/%d", platform::Ipv4Text(*ip),
        platform::Ipv4Text(Ipv4{static_cast<uint8_t>(net >> 24), static_cast<uint8_t>(net >> 16),
                                static_cast<uint8_t>(net >> 8), static_cast<uint8_t>(net)}),
        prefix);
  }
  if (!host(U32(*gw), net) || *gw == *ip) {
    return Errorf("invalid 'gateway': '%s' is not another host of the address's subnet",
                  platform::Ipv4Text(*gw));
  }
  for (const char* key : {"dns1", "dns2"}) {
    // DNS servers are optional here: an absent key or an empty text passes, but a text that is
    // present must be a unicast address. It need not lie in the subnet.
    if (!section.contains(key)) continue;
    Result<std::string> text = TextOf(section, key);
    if (!text) return text.error();
    if (text->empty()) continue;
    std::optional<Ipv4> dns = ParseIpv4(*text);
    if (!dns || !Unicast(U32(*dns))) {
      return Errorf("invalid '%s': '%s' is not a unicast IPv4 address", key, *text);
    }
  }
  return {};
}

int MaskPrefix(const Ipv4& mask) {
  uint32_t m = static_cast<uint32_t>(mask[0]) << 24 | static_cast<uint32_t>(mask[1]) << 16 |
               static_cast<uint32_t>(mask[2]) << 8 | mask[3];
  int ones = 0;
  while (ones < 32 && (m & (0x80000000u >> ones))) ++ones;
  // Anything set after the first zero makes the mask non-contiguous.
  uint32_t expected = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return m == expected ? ones : 0;
}

std::shared_ptr<CommandRunner> NewIptablesRunner() { return std::make_shared<IptablesRunner>(); }

// --- QoS ------------------------------------------------------------------------------------

void QosTable::Report(const std::string& protocol, const std::string& action, uint32_t port) {
  // Lower-casing makes "TCP" and "tcp" the same entry, so a port added under one spelling can be
  // deleted under the other.
  Entry e{ToLower(protocol), port};
  // Checked before anything runs: the values become iptables arguments.
  if ((e.protocol != "tcp" && e.protocol != "udp") || port < 1 || port > 65535) {
    log_->Errorf("QoS port ignored: %q %d", protocol, port);
    return;
  }
  // Held while iptables runs as well, so that Report, Enable and Disable cannot interleave and the
  // commands follow the order of changes to the list.
  MutexLock lock(mu_);
  // The list is kept even while QoS is off, so that Enable can install rules for ports reported
  // earlier. Duplicates are allowed: two "new" reports of tcp 554 give two entries and two rules,
  // and one "del" takes out both entries and runs one deletion for each. Any other action changes
  // nothing.
  if (action == "new") {
    ports_.push_back(e);
    if (enabled_) addRule(e);
  } else if (action == "del") {
    std::vector<Entry> removed;
    std::erase_if(ports_, [&](const Entry& x) {
      if (x.protocol != e.protocol || x.port != e.port) return false;
      removed.push_back(x);
      return true;
    });
    if (enabled_) {
      for (const Entry& x : removed) removeRule(x);
    }
  }
}

// Adds a rule for each listed port, but only on the change from off to on. A second call would
// otherwise append every rule again.
void QosTable::Enable() {
  MutexLock lock(mu_);
  if (enabled_) return;
  enabled_ = true;
  for (const Entry& e : ports_) addRule(e);
}

// Takes the rules off but keeps the ports, so that a later Enable restores them. It does nothing
// when QoS is already off, which makes it fit to run between any two runs.
void QosTable::Disable() {
  MutexLock lock(mu_);
  if (!enabled_) return;
  enabled_ = false;
  for (const Entry& e : ports_) removeRule(e);
}

void QosTable::addRule(const Entry& e) {
  runRule("-A", e);
  log_->Infof("QoS enabled for %s:%d", e.protocol, e.port);
}

void QosTable::removeRule(const Entry& e) {
  runRule("-D", e);
  log_->Infof("QoS disabled for %s:%d", e.protocol, e.port);
}

// Builds the same rule text for both operations, because iptables -D finds a rule by its full
// specification and must see exactly what -A was given. The match is on the source port, so it
// marks what the camera sends from that port. Splitting at blanks is enough since Report admits
// only "tcp" or "udp" and a number. A failure is logged and the port list stays as it is.
void QosTable::runRule(const char* op, const Entry& e) {
  const std::string args =
      Sprintf("-t mangle %s POSTROUTING -p %s -m %s --sport %d -j DSCP --set-dscp-class AF41", op,
              e.protocol, e.protocol, e.port);
  std::vector<std::string> argv = SplitBlanks(args);
  argv.insert(argv.begin(), "iptables");
  if (Error err = runner_->Run(argv)) log_->Errorf("failed to run [iptables %s]:  %s", args, err);
}

// --- service --------------------------------------------------------------------------------

namespace {

// Event handlers by subscriber name, as the bus adds and removes them.
// Thread-safety: safe for concurrent use.
class HandlerSet {
 public:
  Error Add(const std::string& name, const EventHandler& handler) {
    MutexLock lock(mu_);
    // Adding under a name already present replaces its handler, so a subscriber that registers
    // twice is still called once per event.
    subs_[name] = handler;
    return Error();
  }

  Error Del(const std::string& name) {
    MutexLock lock(mu_);
    // Deleting an unknown name is an error that carries the name, not a silent success.
    if (subs_.erase(name) == 0) return Error::Wrap(name, ErrDataExist);
    return Error();
  }

  // The handlers as they are now, to be called with no lock held: a handler
  // may subscribe or unsubscribe itself.
  std::vector<EventHandler> Handlers() {
    MutexLock lock(mu_);
    std::vector<EventHandler> out;
    out.reserve(subs_.size());
    for (const auto& [name, handler] : subs_) out.push_back(handler);
    return out;
  }

 private:
  Mutex mu_;
  std::map<std::string, EventHandler> subs_ GUARDED_BY(mu_);
};

// Thread-safety: bus commands, Start, Stop and the change handler may run
// concurrently. Addressing state is guarded by mu_ and copied out before any
// kernel work; the subscriber tables have locks of their own.
class Network final : public Service, public std::enable_shared_from_this<Network> {
 public:
  Network(Components* c, std::shared_ptr<CommandRunner> runner)
      : c_(c),
        qos_(c->Log, std::move(runner)),
        // Rules come off before the next run adds them again, so that a
        // restart with QoS on leaves one rule per listed port.
        run_(
            c->Ctx, "net-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); },
            [this] { qos_.Disable(); }) {}

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object. A failed bus registration is logged and the rest of the setup still runs. The
  // configuration handler holds a weak pointer, so it does not keep the service alive and does
  // nothing after the service is gone.
  void Init() {
    if (Error e = registerZbusHandlers()) {
      c_->Log->Errorf("failed to register ZBUS handlsers: %s", e);
    }
    initLoopback();
    std::weak_ptr<Network> weak = shared_from_this();
    c_->Cfg->SetChecker("network", CheckNetConfig);
    c_->Cfg->SetHandler("network", [weak]() -> Error {
      if (auto s = weak.lock()) return s->update();
      return {};
    });
  }

  void Start() override;
  void Stop() override;

 private:
  // The addressing now in force or about to be applied. Without ip, apply() fails; without gw it
  // installs no routes; with an empty dns it leaves the resolver file alone. It outlives a run, so
  // a DHCP run starts from the values of the run before it.
  struct Addressing {
    std::optional<Ipv4> ip, mask, gw;
    std::vector<Ipv4> dns;
  };

  // One run: the addressing, then the gateway watch until ctx ends.
  void Run(const Context& ctx);
  Error registerZbusHandlers();
  Error setDhcpMode(const Context& run);
  void onBound(const dhcp::Lease& lease);
  void onLeaseFail();
  // Stops and forgets the DHCP client, if one runs; never under mu_, as
  // its callbacks take mu_.
  void stopClient() EXCLUDES(mu_);
  void initLoopback();
  Error apply();
  Error update();
  void ping(uint16_t seq);
  void notifyGateway(bool lost);

 public:
  void ForTestGatewayEvent(bool lost) { notifyGateway(lost); }

 private:
  // Returns a copy, so that callers can do slow kernel or network work without holding mu_ and
  // still see one consistent set of values.
  Addressing snapshot() {
    MutexLock lock(mu_);
    return addr_;
  }

  Components* c_;
  QosTable qos_;
  // One id per service, so the gateway watch knows its own echo replies.
  const uint16_t pingId_ = static_cast<uint16_t>(::getpid() ^ 0x6e74);

  Mutex mu_;
  Addressing addr_ GUARDED_BY(mu_);
  std::string mode_ GUARDED_BY(mu_);
  bool qosSetting_ GUARDED_BY(mu_) = false;  // "QoS" as last read by Start
  std::shared_ptr<dhcp::DhcpClient> client_ GUARDED_BY(mu_);

  HandlerSet netChangeSubs_;
  HandlerSet clients_;
  // Covers only the comparison and update of event_; the handlers are called after it is released.
  Mutex eventMu_;
  bool event_ GUARDED_BY(eventMu_) = false;  // gateway lost
  // Last: its runs end before what they use goes.
  ServiceRun run_;
};

Error Network::registerZbusHandlers() {
  ZBus& bus = *c_->ZBus;
  // The returned commands refer to the given set itself, so one pair of helpers serves both
  // subscriber tables. The sets are members and must outlive the commands.
  auto adder = [](HandlerSet& subs) {
    return [&subs](const std::string& name, const EventHandler& h) { return subs.Add(name, h); };
  };
  auto remover = [](HandlerSet& subs) {
    return [&subs](const std::string& name) { return subs.Del(name); };
  };
  struct Step {
    const char* failure;
    std::function<Error()> run;
  };
  // In turn; the first command that cannot be registered ends the registration.
  const Step steps[] = {
      {"can't register addSubscriber: %s",
       [&] { return bus.Register(kNetAddNetChangeSub, adder(netChangeSubs_)); }},
      {"can't register addSubscriber: %s",
       [&] { return bus.Register(kNetDelNetChangeSub, remover(netChangeSubs_)); }},
      {"can't register addSubscriber: %s", [&] { return bus.Register(kNetAdd, adder(clients_)); }},
      {"can't register delSubscriber: %s",
       [&] { return bus.Register(kNetDel, remover(clients_)); }},
      // Whatever arguments come with it.
      {"can't register getNetworkInfo: %s",
       [&] {
         return bus.Register(kNetGetInfo, [this](const Args&) -> Result<Value> {
           // Taken in one snapshot, so the three texts belong together even if a lease arrives
           // meanwhile. Unset values read "<nil>".
           Addressing a = snapshot();
           return Value(NetInfo{OptText(a.ip), OptText(a.mask), OptText(a.gw)});
         });
       }},
      {"can't register setQosPort: %s",
       [&] {
         return bus.Register(kNetQosPort, [this](const std::string& protocol,
                                                 const std::string& action, uint32_t port) {
           qos_.Report(protocol, action, port);
           return Error();
         });
       }},
  };
  for (const Step& step : steps) {
    if (Error e = step.run()) {
      c_->Log->Errorf(step.failure, e);
      return e;
    }
  }
  return Error();
}

void Network::initLoopback() {
  Result<std::unique_ptr<platform::Rtnl>> nl = platform::Rtnl::Open();
  if (!nl) {
    c_->Log->Errorf("failed to set address on loopback interface: %s", nl.error());
    return;
  }
  Result<platform::LinkInfo> lo = (*nl)->LinkByName("lo");
  if (!lo) {
    c_->Log->Errorf("failed to set address on loopback interface: %s", lo.error());
    return;
  }
  // An address already present is the wanted state, for instance after the service process starts
  // again, so that error is ignored. The link is brought up even if adding the address failed.
  if (Error e = (*nl)->AddAddress(*lo, {{127, 0, 0, 1}, 8}); e && !e.Is(platform::ErrExists)) {
    c_->Log->Errorf("failed to set address on loopback interface: %s", e);
  }
  if (Error e = (*nl)->SetLinkUp(*lo)) {
    c_->Log->Errorf("failed to bring loopback interface up: %s", e);
  }
}

// Makes the interface match the addressing state: old addresses off, new one on, link up, routes,
// resolver file, then the change subscribers. The order matters, as routes need the link up and
// their source address present. It stops at the first failure without undoing earlier steps, so
// subscribers are told only about a complete change. Callers must not hold mu_, which snapshot()
// takes.
Error Network::apply() {
  Result<std::unique_ptr<platform::Rtnl>> opened = platform::Rtnl::Open();
  if (!opened) return opened.error();
  platform::Rtnl& nl = **opened;
  const Addressing a = snapshot();

  Result<platform::LinkInfo> link = nl.LinkByName(kIfname);
  if (!link) {
    c_->Log->Errorf("failed to get interface %s: %s", kIfname, link.error());
    return link.error();
  }
  const std::string text = Sprintf("%s/%d", OptText(a.ip), a.mask ? MaskPrefix(*a.mask) : 0);
  if (!a.ip) {
    Error e = Errorf("invalid CIDR address: %s", text);
    c_->Log->Errorf("failed to parse address %s: %s", text, e);
    return e;
  }
  const Ipv4Prefix address{*a.ip, a.mask ? MaskPrefix(*a.mask) : 0};

  Result<std::vector<Ipv4Prefix>> old = nl.Addresses(*link);
  if (!old) {
    c_->Log->Errorf("failed to read addresses of %s: %s", kIfname, old.error());
    return old.error();
  }
  // Every address goes, even one equal to the new address, so that the add below does not meet an
  // existing entry and no earlier address lingers beside it.
  for (const Ipv4Prefix& p : *old) {
    if (Error e = nl.DeleteAddress(*link, p)) {
      c_->Log->Errorf("failed to delete address %s/%d: %s", platform::Ipv4Text(p.addr), p.length,
                      e);
      return e;
    }
  }
  if (Error e = nl.AddAddress(*link, address)) {
    c_->Log->Errorf("failed to set address to interface: %s", e);
    return e;
  }
  if (Error e = nl.SetLinkUp(*link)) {
    c_->Log->Errorf("failed to bring interface up: %s", e);
    return e;
  }
  if (a.gw) {
    // A link-scope /32 route to the gateway comes first: the kernel refuses a default route
    // through a next hop it cannot reach. It also serves a gateway outside the subnet, which a
    // DHCP lease may bring.
    platform::RouteSpec host;
    host.ifindex = link->index;
    host.dst = {*a.gw, 32};
    host.prefSrc = a.ip;
    host.scope = platform::kScopeLink;
    if (Error e = nl.ReplaceRoute(host)) {
      c_->Log->Errorf("failed to set route to gateway %s: %s", platform::Ipv4Text(*a.gw), e);
      return e;
    }
    platform::RouteSpec def;
    def.ifindex = link->index;
    // Prefix length 0 matches every destination, which makes this the default route.
    def.dst = {{0, 0, 0, 0}, 0};
    def.gateway = a.gw;
    def.prefSrc = a.ip;
    if (Error e = nl.ReplaceRoute(def)) {
      c_->Log->Errorf("failed to set default route via %s: %s", platform::Ipv4Text(*a.gw), e);
      return e;
    }
  }

  std::vector<std::string> dns;
  for (const Ipv4& d : a.dns) dns.push_back(platform::Ipv4Text(d));
  c_->Log->Debugf("dns: %v", dns);
  // With no servers known, the existing resolver file is left as it is instead of being emptied.
  if (!dns.empty()) {
    if (Error e = net::WriteResolvConf(*c_->Log, dns)) {
      c_->Log->Errorf("failed to write DNS servers: %s", e);
      return e;
    }
  }

  for (const EventHandler& handler : netChangeSubs_.Handlers()) handler({});
  return Error();
}

void Network::Start() { run_.Start(); }

void Network::Run(const Context& ctx) {
  c_->Log->Info("starting network");
  // The run's DHCP client ends with the run.
  struct ClientStop {
    Network* n;
    ~ClientStop() { n->stopClient(); }
  } clientStop{this};

  Result<nlohmann::json> section = c_->Cfg->GetConfig("network");
  // A failed read is carried into the settings result, so one check below handles both a missing
  // section and an invalid one.
  Result<NetSettings> settings =
      section ? ReadNetConfig(*section, *c_->Utils) : Result<NetSettings>(section.error());
  if (!settings) {
    c_->Log->Errorf("failed to read network config: %s", settings.error());
    return;
  }
  {
    MutexLock lock(mu_);
    mode_ = settings->mode;
    qosSetting_ = settings->qos;
    // In other modes the previous addressing stays: a DHCP run replaces it when a lease comes or
    // the fallback sets in.
    if (mode_ == "static") {
      addr_.ip = settings->ip;
      addr_.mask = settings->mask;
      addr_.gw = settings->gw;
      addr_.dns = settings->dns;
    }
  }

  // Stays empty for a mode that is neither "dhcp" nor "static". Such a run configures no address
  // but still goes on to QoS and the gateway watch.
  Error err;
  if (settings->mode == "dhcp") {
    c_->Log->Info("net: DHCP mode");
    err = setDhcpMode(ctx);
  } else if (settings->mode == "static") {
    c_->Log->Info("net: STATIC mode");
    err = apply();
  }
  if (err) {
    c_->Log->Errorf("failed to start network: %s", err);
    return;
  }
  if (settings->qos) qos_.Enable();

  // The first ping carries 1, and after 65535 the number wraps to 0, which is harmless because
  // only the current number is awaited.
  uint16_t seq = 0;
  auto next = std::chrono::steady_clock::now() + kPingPeriod;
  // Wait doubles as the stop signal: it ends the loop once ctx is done. If a ping ends 1.2 s after
  // its tick, the next tick is already past and is moved to 2.2 s instead of firing at once.
  while (!ctx.Wait(next - std::chrono::steady_clock::now())) {
    ping(++seq);
    // A tick that a slow ping made us miss is dropped, as a ticker drops it.
    next += kPingPeriod;
    if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + kPingPeriod;
  }
}

// Prepares the link, builds a client whose callbacks feed the addressing state and starts it. It
// returns without waiting for a lease, so success here does not mean that an address is set;
// onBound or onLeaseFail does that later.
Error Network::setDhcpMode(const Context& run) {
  c_->Log->Debug("configuring dhcp mode");
  Result<std::unique_ptr<platform::Rtnl>> nl = platform::Rtnl::Open();
  if (!nl) return nl.error();
  Result<platform::LinkInfo> link = (*nl)->LinkByName(kIfname);
  if (!link) {
    c_->Log->Errorf("failed to get interface %s: %s", kIfname, link.error());
    return link.error();
  }
  if (!link->operUp) {
    if (Error e = (*nl)->SetLinkUp(*link)) {
      c_->Log->Errorf("failed to bring interface up: %s", e);
      return e;
    }
  }
  const unsigned index = ::if_nametoindex(kIfname);
  if (index == 0) return Errorf("unable to find interface %s: %s", kIfname, std::strerror(errno));

  auto client = std::make_shared<dhcp::DhcpClient>(
      c_->Log, dhcp::Interface{kIfname, static_cast<int>(index), link->mac}, "");
  // The service owns the client and the client owns these callbacks, so a strong pointer here
  // would form a cycle that keeps both alive.
  std::weak_ptr<Network> weak = shared_from_this();
  client->OnBound = [weak](const std::optional<dhcp::Lease>& lease) {
    if (auto s = weak.lock(); s && lease) s->onBound(*lease);
  };
  client->OnLeaseFail = [weak](const std::optional<dhcp::Lease>&) {
    if (auto s = weak.lock()) s->onLeaseFail();
  };
  std::shared_ptr<dhcp::DhcpClient> old;
  {
    // A restart that ended this run meanwhile has stopped the client it
    // found; a client started now would be nobody's.
    MutexLock lock(mu_);
    if (run.Done()) return Error();
    // Storing and starting happen under one lock, so stopClient cannot take the client between the
    // two and stop it before it has started. Start must not invoke the callbacks on this thread,
    // as they take mu_.
    old = std::exchange(client_, client);
    client->Start();
  }
  // Stopped after mu_ is released, since a callback of the old client may be waiting for it.
  if (old) old->Stop();
  return Error();
}

// Merges a lease into the addressing state and calls apply() only if the address, mask or gateway
// differs. A renewal with the same values therefore leaves the interface, its routes and the
// subscribers undisturbed.
void Network::onBound(const dhcp::Lease& lease) {
  c_->Log->Debugf("Bound: %s", dhcp::LeaseText(lease));
  bool changed = false;
  {
    MutexLock lock(mu_);
    if (addr_.ip != lease.FixedAddress) {
      c_->Log->Debug("ip changed");
      addr_.ip = lease.FixedAddress;
      changed = true;
    }
    // A lease without a netmask, router or servers keeps the earlier value of that field. Of
    // several routers only the first is used.
    if (lease.Netmask && addr_.mask != lease.Netmask) {
      c_->Log->Debug("mask changed");
      addr_.mask = lease.Netmask;
      changed = true;
    }
    if (!lease.Router.empty() && addr_.gw != lease.Router[0]) {
      c_->Log->Debug("gateway changed");
      addr_.gw = lease.Router[0];
      changed = true;
    }
    // New servers alone do not rewrite the resolver file.
    if (!lease.DNS.empty()) addr_.dns = lease.DNS;
  }
  // Outside the lock because apply() takes mu_ itself. Servers stored from a lease that changed
  // nothing else reach the resolver file with the next apply().
  if (changed) {
    if (Error e = apply()) c_->Log->Errorf("failed to apply network settings: %s", e);
  }
}

void Network::onLeaseFail() {
  c_->Log->Info("DHCP server is not responding, set static address");
  {
    MutexLock lock(mu_);
    addr_.ip = Ipv4{192, 168, 1, 1};
    addr_.mask = Ipv4{255, 255, 255, 0};
    addr_.gw = Ipv4{192, 168, 1, 2};
    // Once, however often the fallback runs.
    const Ipv4 google{8, 8, 8, 8};
    if (std::find(addr_.dns.begin(), addr_.dns.end(), google) == addr_.dns.end()) {
      addr_.dns.push_back(google);
    }
  }
  if (Error e = apply()) c_->Log->Errorf("failed to apply network settings: %s", e);
}

// Moves the client out under the lock and stops it outside. Of two concurrent calls only one gets
// the client; the other finds null and returns.
void Network::stopClient() {
  std::shared_ptr<dhcp::DhcpClient> client;
  {
    MutexLock lock(mu_);
    client = std::move(client_);
  }
  if (client) client->Stop();
}

// Probes the gateway once and may block for up to kPingLimit. Only a completed exchange changes
// the lost state: a missing gateway or a socket error is logged and leaves the last known state
// standing, so a local failure is not reported as a lost gateway.
void Network::ping(uint16_t seq) {
  const std::string text = OptText(snapshot().gw);
  std::optional<Ipv4> gw = ParseIpv4(text);
  if (!gw) {
    c_->Log->Errorf("can't resolve IP addr: %s", Errorf("address %s: not an IPv4 address", text));
    return;
  }
  Result<bool> answered = Ping(*gw, pingId_, seq, kPingLimit);
  if (!answered) {
    c_->Log->Errorf("%s ping err: %s", text, answered.error());
    return;
  }
  notifyGateway(!*answered);
}

// Reports changes, not states: lost, lost, answered gives two events, true and then false. As
// event_ starts as false, a gateway that answers from the beginning causes no event.
void Network::notifyGateway(bool lost) {
  {
    MutexLock lock(eventMu_);
    if (lost == event_) return;
    event_ = lost;
  }
  // Only the gateway watch calls this, so the events keep their order.
  for (const EventHandler& handler : clients_.Handlers()) handler({Value(lost)});
}

void Network::Stop() { run_.Stop(); }

// Handles a changed section by restarting the run, which reads all settings afresh. If the section
// or its QoS flag cannot be read, it returns the error and the current run goes on untouched.
Error Network::update() {
  Result<nlohmann::json> section = c_->Cfg->GetConfig("network");
  if (!section) return section.error();
  Result<bool> qos = c_->Utils->GetBool(*section, "QoS");
  if (!qos) return qos.error();
  {
    MutexLock lock(mu_);
    // The comparison serves only the log line; the restart below happens either way, and the new
    // run stores the flag.
    if (*qos != qosSetting_) c_->Log->Info("QOS changed");
  }
  run_.Restart();
  return Error();
}

}  // namespace

// Init must follow make_shared, as it takes a weak pointer to the finished object. The runner is a
// parameter so that a caller can substitute its own for iptables.
std::shared_ptr<Service> NewNetWithRunner(Components* c, std::shared_ptr<CommandRunner> runner) {
  auto s = std::make_shared<Network>(c, std::move(runner));
  s->Init();
  return s;
}

// The service must be one made by NewNet or NewNetWithRunner; for another type the reference cast
// throws std::bad_cast.
void ForTestGatewayEvent(Service& net, bool lost) {
  dynamic_cast<Network&>(net).ForTestGatewayEvent(lost);
}

std::shared_ptr<Service> NewNet(Components* c) { return NewNetWithRunner(c, NewIptablesRunner()); }

}  // namespace hovar::network
