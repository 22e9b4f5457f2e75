// WS-Discovery (2005/04): the Hello announcement, the Probe listener and the
// process-wide message counter.
//
// Thread-safety: the counter is atomic; the message builders are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/logger.h"

namespace hovar::onvif {

class OnvifService;

inline constexpr std::string_view kDiscoveryGroup = "239.255.255.250";
inline constexpr int kDiscoveryPort = 3702;
// A whole UDP datagram fits.
inline constexpr size_t kProbeBufferBytes = 64 * 1024;
// Every message the camera sends fits one datagram on an Ethernet link unfragmented: a
// fragment of a multicast datagram is often dropped, and with it the whole message.
inline constexpr size_t kEthernetMtu = 1500;
inline constexpr size_t kMaxDatagramBytes = kEthernetMtu - 20 - 8;  // less IPv4 and UDP headers
static_assert(kMaxDatagramBytes == 1472);
// Answers to one source address within a second, at most: a probe is small and its answer
// large, so a forged source would otherwise aim the camera's answers at someone else.
inline constexpr int kMaxRepliesPerSource = 5;
// Sources counted at once: when all of them are within their second, a new one gets no
// answer, so a flood from forged addresses gets few answers in all.
inline constexpr size_t kMaxCountedSources = 64;
// While the group cannot be joined (no address or route yet), it is tried again this often.
inline constexpr std::chrono::milliseconds kJoinRetry{500};

// Increases the message counter and returns its new value.
uint64_t NextMessageNumber();
// A random (version 4) UUID, lower-case with hyphens.
std::string NewUuid();

// What the messages say about this device.
struct DiscoveryIdentity {
  std::string endpoint;  // devUUID
  std::string xaddr;     // the device-service address
};

// The Hello on one line, without declaration.
std::string BuildHello(const DiscoveryIdentity& id, std::string_view uuid, uint64_t number);
// The ProbeMatches on one line after the XML declaration.
std::string BuildProbeMatches(const DiscoveryIdentity& id, std::string_view uuid,
                              std::string_view relatesTo, std::string_view types);

// The text up to the end of its first root element (the whole text when the
// root never ends).
std::string_view CutAtRootEnd(std::string_view text);

// The answer to one received datagram (already cut to the buffer), or
// nullopt when it is dropped. Parse failures, and a probe whose answer would
// not fit one datagram (its MessageID comes back in it), are returned as
// errors so the caller can log them.
struct ProbeOutcome {
  std::optional<std::string> reply;
  Error err;
  bool disabled = false;  // a probe that would have been answered
};
ProbeOutcome AnswerProbe(std::string datagram, bool bufferFilled, bool discoveryEnabled,
                         const DiscoveryIdentity& id);

// Counts the answers to each source address within a second (kMaxRepliesPerSource).
// Belongs to one thread.
class ReplyLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether one more answer may go to source (an IPv4 address) at now; counts it when so.
  bool Allow(uint32_t source, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    int replies = 0;
  };
  std::unordered_map<uint32_t, Window> windows_;
};

// Keeps the listening socket a member of the group on the default multicast
// interface. The network may come up after the listener (a DHCP lease) and may
// change under it: the join is tried until it holds, and again after every
// network change.
//
// Thread-safety: NetChanged may be called from any thread; everything else
// belongs to the listener's thread.
class GroupKeeper {
 public:
  // join makes the socket a member (already a member counts as one); joined
  // runs once, after the first join that holds following a failed one.
  GroupKeeper(Logger& log, std::function<Error()> join, std::function<void()> joined);
  ~GroupKeeper();
  GroupKeeper(const GroupKeeper&) = delete;
  GroupKeeper& operator=(const GroupKeeper&) = delete;

  // Tries to join now; true when it holds.
  bool JoinNow();
  // The network's address or routes changed: join again.
  void NetChanged();
  // Readable after NetChanged.
  int Fd() const { return wake_; }
  // Joins when due (not a member, or the network changed); how long the
  // listener may wait before the next call.
  std::chrono::milliseconds Keep();

 private:
  Logger& log_;
  const std::function<Error()> join_;
  std::function<void()> joined_;
  const int wake_;
  bool member_ = false;
  bool failing_ = false;     // the last try failed
  bool joinedOnce_ = false;  // some try held
};

// What the listener reads when a probe arrives.
struct ProbeSettings {
  bool enabled = false;
  DiscoveryIdentity id;
};

// Answers probes arriving on fd, from fd to their sender, until ctx ends
// (noticed within 3 seconds at the latest); with group, keeps fd in the group.
void probeListener(Logger& log, int fd, const Context& ctx,
                   const std::function<ProbeSettings()>& current, GroupKeeper* group = nullptr);

// A discovery socket not yet in the group: UDP, port 3702 on all addresses
// with address reuse, multicast loopback off.
Result<int> BindDiscoverySocket();
// Makes fd a member of the group on the default multicast interface; already
// being one there is no error.
Error JoinGroup(int fd);
// A discovery socket that is a member of the group.
Result<int> OpenDiscoverySocket();

// Sends one Hello for the service's current run.
Error sendHello(OnvifService& s);

// Opens the socket, answers probes until ctx ends, keeps the socket in the
// group as the network comes and changes (through the "net" service's change
// notices), and announces the device once the group is first joined. Returns
// only after the listener has ended; an error means discovery never started.
Error beDiscovered(OnvifService& s, const Context& ctx);

}  // namespace hovar::onvif
