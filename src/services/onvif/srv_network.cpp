// Network settings: interfaces, DNS, host name, NTP, gateway and protocols,
// and the two changes (DNS, interface addressing) stored after the reply.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "interfaces/fmt.h"
#include "platform/rtnl.h"
#include "services/onvif/onvif_service.h"
#include "services/onvif/srv_reply.h"
#include "services/onvif/ws_discovery.h"

namespace hovar::onvif {
namespace {

using soap::Reply;
using soap::Request;
using soap::XmlWriter;

// The store follows the reply, so the reply leaves before the address changes.
constexpr auto kInterfaceStoreDelay = std::chrono::milliseconds(500);
// This outlasts the 500 ms store delay by 2.5 seconds, which is the time left for the new address
// to take effect before the Hello goes out. Raising the store delay shrinks that margin.
constexpr auto kHelloDelay = std::chrono::milliseconds(3000);

using Texts = std::map<std::string, std::string, std::less<>>;

Result<nlohmann::json> NetworkSection(Components& c) { return c.Cfg->GetConfig("network"); }

// The keys of section "network" as text: a missing key reads as "", a value
// of another kind fails.
Result<Texts> ReadTexts(const nlohmann::json& section, std::initializer_list<std::string> keys) {
  // Each requested key ends up in the map, and StoreLater writes the whole map back. A key that
  // was missing from the section is therefore stored as "" afterwards, so ask only for keys the
  // change may write.
  Texts out;
  for (const std::string& k : keys) {
    auto it = section.find(k);
    if (it == section.end() || it->is_null()) {
      out[k] = "";
    } else if (it->is_string()) {
      out[k] = it->get<std::string>();
    } else {
      // One value of the wrong kind refuses the whole read, so a caller never continues with a
      // partly filled map.
      return Errorf("json: cannot unmarshal %s into field %s of type string", it->type_name(), k);
    }
  }
  return out;
}

Result<std::string> Mode(Components& c) {
  Result<nlohmann::json> net = NetworkSection(c);
  if (!net) return net.error();
  return c.Utils->GetString(*net, "mode");
}

// A dotted IPv4 address a host can use as its own or as a server's.
bool IsUnicastIpv4(std::string_view text) {
  std::optional<platform::Ipv4> a = platform::ParseIpv4(text);
  return a && (*a)[0] != 0 && (*a)[0] != 127 && (*a)[0] < 224;
}

Error CheckAddress(std::string_view what, std::string_view text) {
  if (IsUnicastIpv4(text)) return {};
  return Errorf("invalid %s: \"%s\"", what, text);
}

std::string PrefixMask(int length) {
  // Zero needs its own branch because shifting a 32-bit value by 32 is undefined in C++.
  const uint32_t mask = length <= 0 ? 0 : ~uint32_t{0} << (32 - length);
  return Sprintf("%d.%d.%d.%d", static_cast<int>(mask >> 24), static_cast<int>((mask >> 16) & 255),
                 static_cast<int>((mask >> 8) & 255), static_cast<int>(mask & 255));
}

// The default route's gateway of the main table; "" when there is none.
std::string LiveGateway() {
  std::ifstream in("/proc/net/route");
  std::string line;
  // The first line holds the column titles and is dropped.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string ifname, dest, gw;
    // An all-zero destination marks the default route; other routes and short lines are skipped.
    if (!(f >> ifname >> dest >> gw) || dest != "00000000") continue;
    // The kernel prints the address as a hex number whose bytes are already in network order in
    // memory, so it goes into in_addr without a swap. On a little-endian machine "0100A8C0"
    // becomes 192.168.0.1.
    in_addr a{static_cast<in_addr_t>(std::stoul(gw, nullptr, 16))};
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    // A default route without a gateway reads as 0.0.0.0. It fails this test and the search goes
    // on to the next line.
    if (IsUnicastIpv4(text)) return text;
  }
  return "";
}

// A switch to static addressing must leave the network service a complete
// setting: the live prefix and gateway fill in what the store lacks.
Error CompleteStatic(const nlohmann::json& section, Texts& t, int livePrefix) {
  // Callers must have put "ip_addr" into the map already, from the request, the store or the live
  // interface. If it is missing, the lookup creates it as "" and the check refuses it.
  if (Error e = CheckAddress("IPv4 address", t["ip_addr"])) return e;
  Result<Texts> stored = ReadTexts(section, {"netmask", "gateway"});
  if (!stored) return stored.error();
  // A "netmask" key in the map means that the request supplied one, and it is kept. This works
  // only as long as callers leave "netmask" out of their own ReadTexts list, which would add the
  // key even when it is empty.
  if (!t.contains("netmask")) {
    std::optional<platform::Ipv4> mask = platform::ParseIpv4((*stored)["netmask"]);
    if (!mask || (*mask)[0] == 0) {
      if (livePrefix < 1) return Error::New("no netmask known for the static address");
      t["netmask"] = PrefixMask(livePrefix);
    }
  }
  // A usable stored gateway is not copied into the map, so the change does not mention it. Only a
  // replacement found in the routing table is added.
  if (!IsUnicastIpv4((*stored)["gateway"])) {
    std::string gw = LiveGateway();
    if (gw.empty()) return Error::New("no gateway known for the static address");
    t["gateway"] = gw;
  }
  return {};
}

// Hands the collected keys to the writer as one change to section "network". The task runs after
// the request has ended, so it owns a copy of the values and keeps only a pointer to the
// components, which must outlive it.
void StoreLater(OnvifService& s, std::chrono::milliseconds delay, const Texts& t) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : t) obj[k] = v;
  Components* c = &s.components();
  s.netWriter().Store(delay, [c, obj] {
    // The client already has its reply by now, so a failed store can only be logged.
    if (Error e = c->Cfg->SetConfig({{"network", obj}})) c->Log->Error(e.Text());
  });
}

// Holds the change gate from the read to the store; a refused request gives
// it back.
struct Admission {
  // Admit must come before the section is read. Otherwise two changes could both start from the
  // old values, and the later store would undo the earlier one.
  explicit Admission(NetWriter& writer) : w(writer) { w.Admit(); }
  ~Admission() {
    // Covers every early return between admission and the store. Once "stored" is set, the gate
    // stays with the pending store, and the next change waits for it.
    if (!stored) w.Release();
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  NetWriter& w;
  bool stored = false;
};

// Asks the kernel through a throwaway datagram socket, which only serves as a handle for the
// ioctl. Any failure yields 0, and the reply then carries MTU 0 instead of failing.
int Mtu(std::string_view name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name terminated even when
  // it is cut.
  std::strncpy(req.ifr_name, std::string(name).c_str(), IFNAMSIZ - 1);
  int mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

void WriteSettings(XmlWriter& w, std::string_view name) {
  w.Open(name).Element("AutoNegotiation", true).Element("Speed", 0).Element("Duplex", "Full");
  w.Close();
}

void WriteDnsEntry(XmlWriter& w, std::string_view name, std::string_view type,
                   std::string_view valueName, std::string_view value) {
  w.Open(name).Element("Type", type).Element(valueName, value).Close();
}

}  // namespace

Reply fGetNetworkInterfaces(OnvifService& s, const Request&) {
  Result<std::string> mode = Mode(s.components());
  if (!mode) return Reply::Failed(mode.error());
  // Any mode other than "static" counts as DHCP here, while the DNS, host name and NTP replies
  // test for "dhcp".
  const bool dhcp = *mode != "static";
  IfAddrs ifs;
  if (::getifaddrs(&ifs.list) != 0)
    return Reply::Failed(Errorf("route ip+net: %s", std::strerror(errno)));
  // The link entries come first, in index order.
  struct Link {
    std::string name;
    bool up;
    std::string hw;
  };
  std::vector<Link> links;
  for (ifaddrs* a = ifs.list; a; a = a->ifa_next) {
    // getifaddrs gives one entry per address, so keeping just the AF_PACKET ones yields one Link
    // per interface. An entry may have no address at all, hence the null test before the family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK))
      continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    std::string hw;
    // sll_addr has room for 8 bytes while sll_halen can claim more, so both limits apply. Bytes
    // 0x02 and 0x42 come out as "02:42".
    for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
      hw += Sprintf(i ? ":%02x" : "%02x", static_cast<int>(ll->sll_addr[i]));
    }
    links.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, hw});
  }
  // Read once, so every interface in the reply shows the same address and prefix under FromDHCP.
  const std::pair<std::string, int> ip = GetIP();
  XmlWriter w;
  OpenResponse(w, "tds:GetNetworkInterfacesResponse");
  for (const Link& l : links) {
    w.Open("tds:NetworkInterfaces").Attr("token", l.name).Element("Enabled", l.up);
    w.Open("Info").Element("Name", l.name).Element("HwAddress", l.hw).Element("MTU", Mtu(l.name));
    w.Close().Open("Link");
    WriteSettings(w, "AdminSettings");
    WriteSettings(w, "OperSettings");
    w.Element("InterfaceType", 0).Close();
    w.Open("IPv4").Element("Enabled", l.up).Open("Config");
    // A second pass over the same list picks up the IPv4 addresses that carry this link's name; an
    // interface with several gets several Manual elements.
    for (ifaddrs* a = ifs.list; a; a = a->ifa_next) {
      if (l.name != a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      // An entry without a netmask is treated as having mask 0.
      const uint32_t mask =
          a->ifa_netmask
              ? ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)
              : 0;
      w.Open("Manual").Element("Address", text).Element("PrefixLength", PrefixLength(mask)).Close();
    }
    // Under DHCP this comes in addition to the Manual elements written above.
    if (dhcp) {
      w.Open("FromDHCP").Element("Address", ip.first).Element("PrefixLength", ip.second).Close();
    }
    w.Element("DHCP", dhcp).Close().Close().Close();
  }
  return Reply::Ok(w.Take());
}

Reply fGetDNS(OnvifService& s, const Request&) {
  Components& c = s.components();
  Result<nlohmann::json> net = NetworkSection(c);
  if (!net) return Reply::Failed(net.error());
  Result<std::string> mode = c.Utils->GetString(*net, "mode");
  if (!mode) return Reply::Failed(mode.error());
  const bool fromDhcp = *mode == "dhcp";
  XmlWriter w;
  OpenResponse(w, "tds:GetDNSResponse").Open("tds:DNSInformation").Element("FromDHCP", fromDhcp);
  // The suffix is optional: a failed read or an empty value leaves the element out and does not
  // fail the reply.
  if (Result<std::string> suffix = c.Utils->GetString(*net, "dns_suffix");
      suffix && !suffix->empty()) {
    w.Element("SearchDomain", *suffix);
  }
  // Under DHCP the stored servers are not listed. In the other modes a key that cannot be read
  // drops its own entry only.
  if (!fromDhcp) {
    for (const char* key : {"dns1", "dns2"}) {
      if (Result<std::string> v = c.Utils->GetString(*net, key); v) {
        WriteDnsEntry(w, "DNSManual", "IPv4", "IPv4Address", *v);
      }
    }
  }
  return Reply::Ok(w.Take());
}

Reply fGetHostname(OnvifService& s, const Request&) {
  Result<std::string> mode = Mode(s.components());
  if (!mode) return Reply::Failed(mode.error());
  char name[256] = "";
  // gethostname need not terminate a name it cuts short. Passing one byte less than the zeroed
  // buffer keeps a final zero in place.
  if (::gethostname(name, sizeof name - 1) != 0)
    return Reply::Failed(Error::New(std::strerror(errno)));
  XmlWriter w;
  OpenResponse(w, "tds:GetHostnameResponse").Open("tds:HostnameInformation");
  w.Element("FromDHCP", *mode == "dhcp").Element("Name", name);
  return Reply::Ok(w.Take());
}

Reply fGetNTP(OnvifService& s, const Request&) {
  Components& c = s.components();
  Result<std::string> mode = Mode(c);
  if (!mode) return Reply::Failed(mode.error());
  Result<nlohmann::json> ntp = c.Cfg->GetConfig("ntp");
  if (!ntp) return Reply::Failed(ntp.error());
  Result<std::string> host = c.Utils->GetString(*ntp, "host");
  if (!host) return Reply::Failed(host.error());
  const bool fromDhcp = *mode == "dhcp";
  XmlWriter w;
  OpenResponse(w, "tds:GetNTPResponse").Open("tds:NTPInformation").Element("FromDHCP", fromDhcp);
  // The host comes from section "ntp" in both modes; the mode changes just the element name and
  // the FromDHCP flag.
  WriteDnsEntry(w, fromDhcp ? "NTPFromDHCP" : "NTPManual", "DNS", "DNSname", *host);
  return Reply::Ok(w.Take());
}

Reply fGetNetworkDefaultGateway(OnvifService& s, const Request&) {
  Components& c = s.components();
  Result<nlohmann::json> net = NetworkSection(c);
  if (!net) return Reply::Failed(net.error());
  Result<std::string> gw = c.Utils->GetString(*net, "gateway");
  if (!gw) return Reply::Failed(gw.error());
  XmlWriter w;
  OpenResponse(w, "tds:GetNetworkDefaultGatewayResponse").Open("tds:NetworkGateway");
  w.Element("IPv4Address", *gw);
  return Reply::Ok(w.Take());
}

Reply fGetNetworkProtocols(OnvifService& s, const Request&) {
  Components& c = s.components();
  // The two entries have different sources: RTSP is read from section "streamd" at each call, HTTP
  // from the service's current snapshot. An unreadable RTSP setting fails the whole reply, HTTP
  // entry included.
  Result<nlohmann::json> streamd = c.Cfg->GetConfig("streamd");
  if (!streamd) return Reply::Failed(streamd.error());
  Result<bool> rtsp = c.Utils->GetBool(*streamd, "enable_rtsp");
  if (!rtsp) return Reply::Failed(rtsp.error());
  Result<int32_t> rtspPort = c.Utils->GetInt(*streamd, "port_rtsp");
  if (!rtspPort) return Reply::Failed(rtspPort.error());
  const OnvifConfigObj& conf = s.snapshot()->conf;
  XmlWriter w;
  OpenResponse(w, "tds:GetNetworkProtocolsResponse");
  w.Open("tds:NetworkProtocols").Element("Name", "HTTP").Element("Enabled", conf.Enabled);
  w.Element("Port", conf.Port).Close();
  w.Open("tds:NetworkProtocols").Element("Name", "RTSP").Element("Enabled", *rtsp);
  w.Element("Port", *rtspPort).Close();
  return Reply::Ok(w.Take());
}

Reply fSetDNS(OnvifService& s, const Request& req) {
  Components& c = s.components();
  // What the request asks, checked before anything is read or stored.
  std::vector<pugi::xml_node> manual = soap::FindAll(req.content(), "DNSManual");
  for (const pugi::xml_node& e : manual) {
    // Every entry is checked, even those past the second that are never stored. The loop below
    // calls back() on these search results, which is undefined on an empty vector, so it depends
    // on this pass.
    if (soap::FindAll(e, "Type").empty()) return InvalidArg(Error::New("DNSManual without Type"));
    if (soap::ElementText(soap::FindAll(e, "Type").back()) == "IPv4" &&
        soap::FindAll(e, "IPv4Address").empty()) {
      return InvalidArg(Error::New("DNSManual without IPv4Address"));
    }
  }

  Admission change(s.netWriter());

  Result<nlohmann::json> net = NetworkSection(c);
  if (!net) return Reply::Failed(net.error());
  Result<Texts> t = ReadTexts(*net, {"mode", "dns1", "dns2", "dns_suffix", "ip_addr"});
  if (!t) return Reply::Failed(t.error());
  // FromDHCP is optional; without it the stored mode is written back unchanged.
  std::optional<bool> fromDhcp = req.Bool("FromDHCP");
  int livePrefix = 0;
  if (fromDhcp) {
    (*t)["mode"] = *fromDhcp ? "dhcp" : "static";
    // Leaving DHCP freezes the address in use now as the static one, and its prefix serves as
    // fallback for a missing netmask.
    if (!*fromDhcp) std::tie((*t)["ip_addr"], livePrefix) = GetIP();
  }
  const char* dnsKeys[2] = {"dns1", "dns2"};
  for (size_t i = 0; i < manual.size() && i < 2; ++i) {
    // Position decides the slot. An entry of another type uses up its slot without changing it, so
    // IPv6 followed by IPv4 keeps dns1 and sets dns2.
    if (soap::ElementText(soap::FindAll(manual[i], "Type").back()) != "IPv4") continue;
    std::string addr = soap::ElementText(soap::FindAll(manual[i], "IPv4Address").back());
    // An empty address skips the check and clears that server.
    if (!addr.empty()) {
      if (Error e = CheckAddress("DNS server", addr)) return InvalidArg(e);
    }
    (*t)[dnsKeys[i]] = addr;
  }
  // Just the first search domain is kept; with none in the request the stored suffix stays.
  if (std::vector<std::string> domains = req.Texts("SearchDomain"); !domains.empty()) {
    (*t)["dns_suffix"] = domains.front();
  }
  if (fromDhcp && !*fromDhcp) {
    if (Error e = CompleteStatic(*net, *t, livePrefix)) return InvalidArg(e);
  }
  StoreLater(s, std::chrono::milliseconds(0), *t);
  change.stored = true;
  return Reply::Ok("<tds:SetDNSResponse></tds:SetDNSResponse>");
}

Reply fSetNetworkInterfaces(OnvifService& s, const Request& req) {
  Components& c = s.components();
  std::optional<std::string> token = req.Text("InterfaceToken");
  if (!token) return InvalidArg(Error::New("missing InterfaceToken"));
  // Only the configured interface can be changed, and the refusal has its own fault code. This
  // comes before admission, so a wrong token never waits for a pending change.
  if (*token != s.snapshot()->conf.NetIntf) {
    return InvalidArg(Error::New(*token + " not found"), "ter:InvalidNetworkInterface");
  }
  std::optional<bool> dhcp = req.Bool("NetworkInterface>IPv4>DHCP");
  std::vector<pugi::xml_node> manual = soap::FindAll(req.content(), "NetworkInterface>IPv4>Manual");
  std::optional<std::string> address;
  std::optional<std::string> netmask;
  // Only the first Manual element counts, and within it the last Address and last PrefixLength.
  if (!manual.empty()) {
    std::vector<pugi::xml_node> a = soap::FindAll(manual.front(), "Address");
    if (a.empty()) return InvalidArg(Error::New("Manual without Address"));
    address = soap::ElementText(a.back());
    if (Error e = CheckAddress("IPv4 address", *address)) return InvalidArg(e);
    std::vector<pugi::xml_node> p = soap::FindAll(manual.front(), "PrefixLength");
    Result<int64_t> length = p.empty() ? Result<int64_t>(Error::New("missing"))
                                       : soap::ParseInt(soap::ElementText(p.back()), 32);
    // A missing, unreadable or out-of-range prefix gets the same refusal. The bounds 1 to 32 also
    // keep PrefixMask within its valid shifts.
    if (!length || *length < 1 || *length > 32) {
      return InvalidArg(Error::New("invalid PrefixLength"));
    }
    netmask = PrefixMask(static_cast<int>(*length));
  }

  Admission change(s.netWriter());

  Result<nlohmann::json> net = NetworkSection(c);
  if (!net) return Reply::Failed(net.error());
  // "netmask" is left out on purpose of this list, because CompleteStatic takes its presence as
  // given by the request.
  Result<Texts> t = ReadTexts(*net, {"mode", "ip_addr"});
  if (!t) return Reply::Failed(t.error());
  if (dhcp) (*t)["mode"] = *dhcp ? "dhcp" : "static";
  if (address) (*t)["ip_addr"] = *address;
  if (netmask) (*t)["netmask"] = *netmask;
  // The final mode counts, so a new address alone is also completed when the store already says
  // "static". Under DHCP the address is stored without that check.
  if ((*t)["mode"] == "static" && (dhcp || address)) {
    if (Error e = CompleteStatic(*net, *t, GetIP().second)) return InvalidArg(e);
  }
  StoreLater(s, kInterfaceStoreDelay, *t);
  change.stored = true;
  // The new address is announced once the network service has had time to apply it.
  s.netWriter().Later(kHelloDelay, [&s] {
    // The task holds the service by reference and runs seconds after the reply, so the service
    // must still exist then. A failed Hello is logged and does not touch the stored change.
    Logger& log = *s.components().Log;
    if (Error e = sendHello(s)) {
      log.Errorf("sendHello() error: '%s'", e);
    } else {
      log.Debug("sendHello() OK");
    }
  });
  return Reply::Ok(
      "<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>false</tds:RebootNeeded>"
      "</tds:SetNetworkInterfacesResponse>");
}

}  // namespace hovar::onvif
