/*
 * Runs pppd from the stored PPPoE settings and applies the connection reports that arrive on a
 * Unix socket. Each run checks the settings, writes the options file, starts the listener thread,
 * then pppd, and waits for its context to end; pppd is then stopped and the listener cancelled and
 * joined. On the listener thread, listen accepts connections one by one, serve reads and checks a
 * JSON report, and applyInfo sets the default route and the resolver file.
 */
#include "services/pppoe/pppoe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "components/net/resolv_conf.h"
#include "components/run/service_run.h"
#include "interfaces/fmt.h"
#include "interfaces/readers.h"
#include "platform/platform.h"
#include "platform/rtnl.h"

namespace hovar::pppoe {
namespace {

// A newline inside a value would start a new line, and so a new option, in the options file. The
// unsigned type keeps UTF-8 bytes from counting as negative and so below 0x20.
bool HasControl(const std::string& s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7F) return true;
  }
  return false;
}

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// Escapes what would end the quoting early: pa's becomes 'pa\'s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\\' || ch == '\'') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "'";
}

// Linux interface names: 1..15 bytes, no '/', no blank, not "." or "..".
bool ValidIfname(const std::string& n) {
  if (n.empty() || n.size() > 15 || n == "." || n == "..") return false;
  for (unsigned char ch : n) {
    if (ch <= 0x20 || ch == '/' || ch == ':' || ch == 0x7F) return false;
  }
  return true;
}

// Created afresh and never through a link someone planted in /tmp.
Error WriteOptions(const std::string& path, const std::string& text) {
  // The old file must go first, since O_EXCL below refuses an existing one; that it was never
  // there is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("remove %s: %s", path, std::strerror(errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  Error err;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errorf("write %s: %s", path, std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = Errorf("close %s: %s", path, std::strerror(errno));
  return err;
}

}  // namespace

Error CheckConfig(const nlohmann::json& requested) {
  Result<PppConfig> cfg = FromJson<PppConfig>(requested);
  if (!cfg) return cfg.error();
  for (const std::string* v : {&cfg->Peer, &cfg->Username, &cfg->Password}) {
    if (HasControl(*v)) return ErrNotSupport;
  }
  return Error();
}

// Values must have passed CheckConfig, as Quoted leaves control characters alone. nodefaultroute
// leaves the default route to applyInfo, and persist has pppd reconnect after a lost link.
std::string OptionsText(const PppConfig& cfg) {
  std::string text = "noauth\nname " + Quoted(cfg.Username) + "\npassword " + Quoted(cfg.Password) +
                     "\nnoipdefault\nhide-password\nnodefaultroute\npersist\nipcp-accept-remote\n"
                     "nodetach\nusepeerdns\nktune\nnoccp\nnodetach\nplugin rp-pppoe.so\neth0\n";
  // An option the plugin defines, so it must follow the plugin line.
  if (!cfg.Peer.empty()) text += "rp_pppoe_ac " + Quoted(cfg.Peer) + "\n";
  return text;
}

namespace {

// Thread-safety: Start, Stop and the change handler may run concurrently.
// Reports are applied one at a time on the listener thread of the run.
class Pppoe final : public Service, public std::enable_shared_from_this<Pppoe> {
 public:
  explicit Pppoe(Components* c)
      : c_(c), run_(c->Ctx, "pppoe-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); }) {}

  // Kept out of the constructor because weak_from_this yields an empty pointer until a shared_ptr
  // owns the object.
  void Init() {
    c_->Cfg->SetChecker("pppoe", CheckConfig);
    // The weak pointer lets the stored handler outlive the service; a change after that does
    // nothing and reports no error.
    std::weak_ptr<Pppoe> weak = weak_from_this();
    c_->Cfg->SetHandler("pppoe", [weak]() -> Error {
      if (auto s = weak.lock()) s->run_.Restart();
      return {};
    });
  }

  void Start() override { run_.Start(); }
  void Stop() override { run_.Stop(); }

 private:
  void Run(const Context& run);
  void listen(const Context& ctx);
  void serve(int conn);
  void applyInfo(const PppInfo& info);

  Components* c_;
  ServiceRun run_;  // last: its runs end before the rest goes
};

void Pppoe::Run(const Context& run) {
  c_->Log->Info("starting PPPoE client");
  Result<PppConfig> cfg = ReadSection<PppConfig>(*c_->Cfg, "pppoe");
  if (!cfg) {
    c_->Log->Errorf("PPPoE config error: %s", cfg.error());
    return;
  }
  if (!cfg->Enabled) {
    c_->Log->Info("PPPoE client disabled");
    return;
  }
  // Trimmed before the check, so a stored value with a trailing newline passes; the stored
  // settings stay as they are.
  cfg->Peer = Trim(cfg->Peer);
  cfg->Username = Trim(cfg->Username);
  cfg->Password = Trim(cfg->Password);
  // The checker guards changes; a stored file may still hold anything.
  if (Error e = CheckConfig(ToJson(*cfg))) {
    c_->Log->Errorf("PPPoE config error: %s", e);
    return;
  }
  if (Error e = WriteOptions(platform::MapPath(kOptionsFile), OptionsText(*cfg))) {
    c_->Log->Errorf("failed to write pppd files: %s", e);
    return;
  }

  // The listener belongs to this run: it ends with pppd, or with the run.
  auto [ctx, endListener] = Context::WithCancel(run);
  Thread listener = StartThread("pppoe-uds", [this, ctx] { listen(ctx); });

  if (Error e = c_->Utils->StartProcess(true, true, false, platform::MapPath(kPppd),
                                        {"file", platform::MapPath(kOptionsFile)})) {
    c_->Log->Errorf("failed to start pppd: %s", e);
  } else {
    // Holds the run open; without it pppd would be stopped right after its start.
    ctx.WaitDone();
    if (Error e2 = c_->Utils->StopProcess("pppd")) c_->Log->Errorf("failed stop pppd: %s", e2);
  }
  // Also reached when pppd did not start, with the run still live: the cancel is what wakes the
  // listener's poll, and join would hang without it.
  endListener();
  listener.join();
}

void Pppoe::listen(const Context& ctx) {
  const std::string path = platform::MapPath(kSocketPath);
  // A socket file left from an earlier run would make bind fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    c_->Log->Errorf("failed to delete UDS: %s", std::strerror(errno));
  }
  c_->Log->Infof("starting UDS listener on %s", kSocketPath);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path needs room for its NUL: on Linux sun_path holds 108 bytes, so at most 107 may be
  // used.
  if (fd < 0 || path.size() >= sizeof a.sun_path) {
    c_->Log->Errorf("failed to listen UDS: %s", fd < 0 ? std::strerror(errno) : "path too long");
    if (fd >= 0) ::close(fd);
    return;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // Owner only, before anyone can connect: reports come from root alone.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    c_->Log->Errorf("failed to listen UDS: %s", std::strerror(errno));
    ::close(fd);
    return;
  }
  while (!ctx.Done()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (ctx.Done()) break;
    if (!(p[0].revents & POLLIN)) continue;
    // The listening socket does not block, so a client that has gone since poll gives an error
    // instead of a hang.
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        c_->Log->Errorf("failed to accept UDS connection: %s", std::strerror(errno));
        // Errors such as running out of descriptors leave the connection pending, and poll would
        // return at once; the pause stops a busy loop.
        ctx.Wait(std::chrono::milliseconds(100));
      }
      continue;
    }
    // Runs on this thread, so a slow client delays the next one, and the join in Run, by up to the
    // report deadline.
    serve(conn);
  }
  ::close(fd);
  ::unlink(path.c_str());
}

// Owns conn and closes it on each path, before the report is applied.
void Pppoe::serve(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0) {
    c_->Log->Errorf("pppoe report refused from uid %d", static_cast<int>(peer.uid));
    ::close(conn);
    return;
  }
  // One object, read until it is whole, the peer closes, the cap or the deadline.
  std::string data;
  nlohmann::json j = nlohmann::json::value_t::discarded;
  const auto deadline = std::chrono::steady_clock::now() + kReportDeadline;
  Error readErr;
  for (;;) {
    // Worked out anew each round, so data arriving in small pieces does not extend the deadline.
    // The test below also keeps a negative timeout, which means no limit, from reaching poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      readErr = Error::New("read deadline exceeded");
      break;
    }
    pollfd p{conn, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[1024];
    ssize_t got = ::recv(conn, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data.append(buf, static_cast<size_t>(got));
    if (data.size() > kMaxReportSize) {
      readErr = Errorf("report longer than %d bytes", kMaxReportSize);
      break;
    }
    // The whole text is parsed again after each piece, without exceptions: {"a": is discarded and
    // waits for more, while {"a":1} ends the read although the peer keeps the socket open.
    j = nlohmann::json::parse(data, nullptr, false);
    if (!j.is_discarded()) break;
  }
  ::close(conn);
  if (!readErr && j.is_discarded()) j = nlohmann::json::parse(data, nullptr, false);
  Result<PppInfo> info = readErr ? Result<PppInfo>(readErr)
                         : j.is_discarded()
                             ? Result<PppInfo>(Error::New("invalid character in JSON input"))
                             : FromJson<PppInfo>(j);
  if (!info) {
    c_->Log->Errorf("failed to decode json: %s", info.error());
    return;
  }
  c_->Log->Infof("got pppoe connection: %v", *info);
  // Every value ends up in the kernel or the resolver file: checked first.
  if (!ValidIfname(info->Ifname) || (!info->Dns1.empty() && !platform::ParseIpv4(info->Dns1)) ||
      (!info->Dns2.empty() && !platform::ParseIpv4(info->Dns2))) {
    c_->Log->Errorf("invalid pppoe report: %q %q %q", info->Ifname, info->Dns1, info->Dns2);
    return;
  }
  applyInfo(*info);
}

void Pppoe::applyInfo(const PppInfo& info) {
  Result<std::unique_ptr<platform::Rtnl>> nl = platform::Rtnl::Open();
  if (!nl) {
    c_->Log->Errorf("failed to open netlink socket: %v", nl.error());
    return;
  }
  Result<platform::LinkInfo> link = (*nl)->LinkByName(info.Ifname);
  if (!link) {
    c_->Log->Errorf("failed to get interface %s: %s", info.Ifname, link.error());
    return;
  }
  platform::RouteSpec def;
  def.ifindex = link->index;
  def.dst = {{0, 0, 0, 0}, 0};
  def.scope = platform::kScopeLink;
  if (Error e = (*nl)->ReplaceRoute(def)) {
    c_->Log->Errorf("failed to add default route: %v", e);
    return;
  }
  std::vector<std::string> dns;
  for (const std::string* d : {&info.Dns1, &info.Dns2}) {
    if (!d->empty()) dns.push_back(*d);
  }
  // A report without DNS servers leaves the resolver file as it is.
  if (dns.empty()) return;
  if (Error e = net::WriteResolvConf(*c_->Log, dns)) {
    c_->Log->Errorf("failed to open /etc/resolv.conf: %v", e);
  }
}

}  // namespace

// The service comes back registered with the configuration but not yet started.
std::shared_ptr<Service> NewPppoe(Components* c) {
  auto s = std::make_shared<Pppoe>(c);
  s->Init();
  return s;
}

}  // namespace hovar::pppoe
