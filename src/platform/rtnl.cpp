/*
 * Reads and changes network links, IPv4 addresses and routes over one libnl route socket, which
 * Open connects and the destructor frees. LinkByName yields the LinkInfo that the link and address
 * methods take; kernel requests then go by its index, while its name serves the guard's message.
 * Methods that change something ask GuardNetworkChange before they use the socket, so a refusal
 * leaves the network as it was. Temporary libnl objects are held by owning pointers, which keeps
 * the early error returns from leaking them.
 */
#include "platform/rtnl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <cstring>

#include "interfaces/fmt.h"
#include "platform/platform.h"

namespace hovar::platform {

// Returned for libnl's "exists" code, so a caller can tell an address that is already present from
// other failures.
const Error ErrExists = Error::New("file exists");

namespace {

// The release function is a template argument, so the deleter carries no state. The _put functions
// drop one reference, which lets an object live on while another libnl object still refers to it.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using LinkPtr = std::unique_ptr<rtnl_link, Deleter<rtnl_link, rtnl_link_put>>;
using AddrPtr = std::unique_ptr<rtnl_addr, Deleter<rtnl_addr, rtnl_addr_put>>;
using NlAddrPtr = std::unique_ptr<nl_addr, Deleter<nl_addr, nl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Deleter<rtnl_route, rtnl_route_put>>;
using CachePtr = std::unique_ptr<nl_cache, Deleter<nl_cache, nl_cache_free>>;

// libnl answers with its own negative codes; EEXIST keeps an identity.
Error NlError(int rc) {
  // Accepts the code with either sign, as nl_geterror does.
  if (-rc == NLE_EXIST || rc == NLE_EXIST) return ErrExists;
  return Error::New(nl_geterror(rc));
}

// Returns null when allocation fails, which callers turn into ErrNoMemory. The prefix length
// replaces the full length libnl assumes for the address.
NlAddrPtr BuildAddr(const Ipv4& a, int prefix) {
  NlAddrPtr p(nl_addr_build(AF_INET, a.data(), a.size()));
  if (p) nl_addr_set_prefixlen(p.get(), prefix);
  return p;
}

const Error ErrNoMemory = Error::New("out of memory");

}  // namespace

std::optional<Ipv4> ParseIpv4(std::string_view text) {
  // inet_pton takes exactly four decimal parts, no leading zeros beyond one digit.
  char buf[INET_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Ipv4 a{};
  if (inet_pton(AF_INET, buf, a.data()) != 1) return std::nullopt;
  return a;
}

std::string Ipv4Text(const Ipv4& a) { return Sprintf("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

Result<std::unique_ptr<Rtnl>> Rtnl::Open() {
  nl_sock* sock = nl_socket_alloc();
  if (!sock) return ErrNoMemory;
  if (int rc = nl_connect(sock, NETLINK_ROUTE); rc < 0) {
    // No Rtnl owns the socket yet, so a failed connect has to free it by hand.
    nl_socket_free(sock);
    return NlError(rc);
  }
  // Older libnl releases open the socket without close-on-exec.
  int fd = nl_socket_get_fd(sock);
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return std::unique_ptr<Rtnl>(new Rtnl(sock));
}

Rtnl::~Rtnl() { nl_socket_free(sock_); }

// Index 0 makes libnl look the link up by name. The result is a snapshot and does not follow later
// changes to the link.
Result<LinkInfo> Rtnl::LinkByName(std::string_view name) {
  std::string n(name);
  rtnl_link* raw = nullptr;
  if (int rc = rtnl_link_get_kernel(sock_, 0, n.c_str(), &raw); rc < 0) return NlError(rc);
  LinkPtr link(raw);
  LinkInfo info;
  info.index = rtnl_link_get_ifindex(link.get());
  info.name = n;
  info.adminUp = (rtnl_link_get_flags(link.get()) & IFF_UP) != 0;
  // Unlike adminUp, which is the configured flag, this is the reported working state. Only
  // IF_OPER_UP counts, so a link whose driver reports "unknown", as loopback commonly does, has
  // operUp false.
  info.operUp = rtnl_link_get_operstate(link.get()) == IF_OPER_UP;
  // A link without a hardware address, or with one of another length, leaves info.mac at its
  // initial value. The pointer is borrowed from link and must not be released here.
  if (nl_addr* mac = rtnl_link_get_addr(link.get());
      mac && nl_addr_get_len(mac) == info.mac.size()) {
    std::memcpy(info.mac.data(), nl_addr_get_binary_addr(mac), info.mac.size());
  }
  return info;
}

Error Rtnl::SetLinkUp(const LinkInfo& link) {
  if (Error e = GuardNetworkChange("the state of " + link.name)) return e;
  rtnl_link* raw = nullptr;
  if (int rc = rtnl_link_get_kernel(sock_, link.index, nullptr, &raw); rc < 0) return NlError(rc);
  LinkPtr orig(raw);
  LinkPtr change(rtnl_link_alloc());
  if (!change) return ErrNoMemory;
  // The change object carries nothing but this flag, so the link's other settings stay as they
  // are.
  rtnl_link_set_flags(change.get(), IFF_UP);
  if (int rc = rtnl_link_change(sock_, orig.get(), change.get(), 0); rc < 0) return NlError(rc);
  return Error();
}

// The kernel hands over the addresses of all links and families, and the callback keeps the IPv4
// ones of this link. A link without any gives an empty vector, not an error.
Result<std::vector<Ipv4Prefix>> Rtnl::Addresses(const LinkInfo& link) {
  nl_cache* raw = nullptr;
  if (int rc = rtnl_addr_alloc_cache(sock_, &raw); rc < 0) return NlError(rc);
  CachePtr cache(raw);
  // Carries the index in and the results out through the callback's void pointer, because a lambda
  // passed as a C function pointer cannot capture.
  struct Filter {
    int index;
    std::vector<Ipv4Prefix> out;
  } filter{link.index, {}};
  nl_cache_foreach(
      cache.get(),
      [](nl_object* obj, void* arg) {
        auto* f = static_cast<Filter*>(arg);
        auto* a = reinterpret_cast<rtnl_addr*>(obj);
        nl_addr* local = rtnl_addr_get_local(a);
        if (rtnl_addr_get_ifindex(a) != f->index || rtnl_addr_get_family(a) != AF_INET || !local ||
            nl_addr_get_len(local) != 4) {
          return;
        }
        Ipv4Prefix p;
        std::memcpy(p.addr.data(), nl_addr_get_binary_addr(local), 4);
        p.length = rtnl_addr_get_prefixlen(a);
        f->out.push_back(p);
      },
      &filter);
  return filter.out;
}

namespace {

// Shared by adding and deleting, so both describe an address to the kernel in the same way.
Result<AddrPtr> AddressObject(const LinkInfo& link, const Ipv4Prefix& a) {
  AddrPtr addr(rtnl_addr_alloc());
  NlAddrPtr local = BuildAddr(a.addr, a.length);
  if (!addr || !local) return ErrNoMemory;
  rtnl_addr_set_ifindex(addr.get(), link.index);
  rtnl_addr_set_family(addr.get(), AF_INET);
  // libnl takes its own reference to the address, so local may be released when this function
  // returns.
  if (int rc = rtnl_addr_set_local(addr.get(), local.get()); rc < 0) return NlError(rc);
  rtnl_addr_set_prefixlen(addr.get(), a.length);
  return addr;
}

}  // namespace

Error Rtnl::AddAddress(const LinkInfo& link, const Ipv4Prefix& a) {
  if (Error e = GuardNetworkChange("the addresses of " + link.name)) return e;
  Result<AddrPtr> addr = AddressObject(link, a);
  if (!addr) return addr.error();
  if (int rc = rtnl_addr_add(sock_, addr->get(), 0); rc < 0) return NlError(rc);
  return Error();
}

Error Rtnl::DeleteAddress(const LinkInfo& link, const Ipv4Prefix& a) {
  if (Error e = GuardNetworkChange("the addresses of " + link.name)) return e;
  Result<AddrPtr> addr = AddressObject(link, a);
  if (!addr) return addr.error();
  if (int rc = rtnl_addr_delete(sock_, addr->get(), 0); rc < 0) return NlError(rc);
  return Error();
}

// Creates the route, or replaces the one the kernel already holds for the same destination in the
// main table.
Error Rtnl::ReplaceRoute(const RouteSpec& r) {
  if (Error e = GuardNetworkChange("the routes")) return e;
  RoutePtr route(rtnl_route_alloc());
  NlAddrPtr dst = BuildAddr(r.dst.addr, r.dst.length);
  NlAddrPtr src = r.prefSrc ? BuildAddr(*r.prefSrc, 32) : nullptr;
  NlAddrPtr gw = r.gateway ? BuildAddr(*r.gateway, 32) : nullptr;
  // A null src or gw is an error only if the caller asked for one: with no gateway given, gw is
  // null and the check passes.
  if (!route || !dst || (r.prefSrc && !src) || (r.gateway && !gw)) return ErrNoMemory;
  rtnl_route_set_family(route.get(), AF_INET);
  rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
  rtnl_route_set_type(route.get(), RTN_UNICAST);
  rtnl_route_set_protocol(route.get(), r.protocol);
  rtnl_route_set_scope(route.get(), r.scope);
  if (int rc = rtnl_route_set_dst(route.get(), dst.get()); rc < 0) return NlError(rc);
  if (src) {
    if (int rc = rtnl_route_set_pref_src(route.get(), src.get()); rc < 0) return NlError(rc);
  }
  // Nothing frees nh until the route takes it over, so no return may be added between here and
  // rtnl_route_add_nexthop.
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!nh) return ErrNoMemory;
  rtnl_route_nh_set_ifindex(nh, r.ifindex);
  if (gw) rtnl_route_nh_set_gateway(nh, gw.get());
  rtnl_route_add_nexthop(route.get(), nh);  // the route owns nh from here
  if (int rc = rtnl_route_add(sock_, route.get(), NLM_F_REPLACE); rc < 0) return NlError(rc);
  return Error();
}

}  // namespace hovar::platform
