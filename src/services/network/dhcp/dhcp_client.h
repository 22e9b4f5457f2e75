// The DHCP client of one Ethernet interface: discovery, request, renewal
// and expiry on a thread of its own, over a raw packet socket, reported
// through callbacks. It knows nothing of routes or DNS.
//
// Thread-safety: Start, Stop and the option setters are for the owner's
// thread; Stop may also run on two threads at once. Callbacks run on the
// client's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"
#include "services/network/dhcp/dhcp_frame.h"

namespace hovar::network::dhcp {

using Clock = std::chrono::steady_clock;

// What the client waits for a reply, pauses after a failed attempt, and
// tries for before it gives up.
inline constexpr auto kReplyWait = std::chrono::seconds(5);
inline constexpr auto kRetryPause = std::chrono::seconds(1);
inline constexpr auto kDiscoveryLimit = std::chrono::seconds(300);
// A read buffer takes a whole Ethernet frame (1514 bytes and more on the wire).
inline constexpr size_t kReadBufferSize = 2048;

struct Lease {
  std::optional<Ipv4> ServerID;
  Ipv4 FixedAddress{};
  std::optional<Ipv4> Netmask;
  std::optional<Ipv4> NextServer;  // never filled
  std::optional<Ipv4> Broadcast;
  std::vector<Ipv4> Router;
  std::vector<Ipv4> DNS;
  std::vector<Ipv4> TimeServer;
  std::string DomainName;
  std::vector<Option> OtherOptions;
  Clock::time_point Bound;
  std::optional<Clock::time_point> Renew, Rebind, Expire;
};

// The %+v text of a lease (the debug log of the network service).
std::string LeaseText(const Lease& l);

// A lease from a reply; the message type (option 53) through type, 0 when absent.
Lease NewLease(const Message& m, Clock::time_point now, uint8_t* type);

using Callback = std::function<void(const std::optional<Lease>&)>;

// One exchange's socket: bound to the interface, for IPv4 frames.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Error Send(std::span<const uint8_t> frame, const Mac& dst) = 0;
  // One frame into buf, waiting until deadline (then ErrDeadlineExceeded) or
  // until stop ends (then ErrCanceled).
  virtual Result<size_t> Recv(std::span<uint8_t> buf, Clock::time_point deadline,
                              const Context& stop) = 0;
};

// The machine as the client sees it: sockets and the monotonic clock.
class PacketIo {
 public:
  virtual ~PacketIo() = default;
  virtual Result<std::unique_ptr<PacketConn>> Open(int ifindex) = 0;
  virtual Clock::time_point Now() = 0;
  // Waits until the time; true when stop ended first.
  virtual bool Sleep(Clock::time_point until, const Context& stop) = 0;
  virtual uint32_t NewXid() = 0;
};

// Raw packet sockets (opened behind the namespace guard) and the real clock.
std::shared_ptr<PacketIo> NewPacketIo();

struct Interface {
  std::string name;
  int index = 0;
  Mac mac{};
};

class DhcpClient {
 public:
  DhcpClient(std::shared_ptr<Logger> log, Interface iface, std::string hostname,
             std::shared_ptr<PacketIo> io = NewPacketIo());
  ~DhcpClient();  // stops the client
  DhcpClient(const DhcpClient&) = delete;
  DhcpClient& operator=(const DhcpClient&) = delete;

  Callback OnBound;
  Callback OnExpire;
  Callback OnLeaseFail;

  void AddOption(uint8_t type, std::vector<uint8_t> data);
  void AddParamRequest(uint8_t code);

  void Start();
  void Stop();

  // 0 initial, 1 bound, 2 renewing, 3 rebinding.
  int State() const { return state_.load(); }

 private:
  void run(const Context& stop);
  // One cycle; false once the client is to end.
  bool cycle(const Context& stop);
  Error discover(const Context& stop);
  Error renew(const Context& stop);
  Error request(PacketConn& conn, const Lease& offer, const Context& stop);
  Result<Lease> waitFor(PacketConn& conn, std::initializer_list<uint8_t> types, uint8_t* type,
                        const Context& stop);
  Error send(PacketConn& conn, uint8_t type, const std::vector<Option>& extra);

  const std::shared_ptr<Logger> log_;
  const Interface iface_;
  const std::string hostname_;
  const std::shared_ptr<PacketIo> io_;

  // Client thread only, once started.
  std::vector<Option> options_;
  std::optional<Lease> lease_;
  Mac serverHwAddr_{};
  uint32_t xid_ = 0;
  std::atomic<int> state_{0};

  Mutex mu_;  // serialises Start and Stop
  CancelFunc cancel_ GUARDED_BY(mu_);
  Thread thread_ GUARDED_BY(mu_);
};

}  // namespace hovar::network::dhcp
