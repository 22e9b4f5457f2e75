// What the parts of the HTTP layer share: the runtime, the server and the connection kinds it
// holds. Beast-heavy: include from the HTTP layer's .cpp files only.
#pragma once

#include <sys/ioctl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "components/connlimit/connection_slots.h"
#include "components/http/http_server.h"
#include "components/http/http_tls.h"
#include "components/http/http_worker_pool.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"

namespace hovar::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

inline std::string LowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether the kernel holds bytes of fd that the server has not read yet: a request on its way,
// which a crowd of newcomers must not push out before the server has read it. Any thread; a
// descriptor closed meanwhile answers false.
inline bool InputWaiting(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// An event loop whose handlers can be dropped before the loop itself goes.
class Loop : public net::io_context {
 public:
  using net::io_context::shutdown;
};

struct HttpRuntime::Impl {
  // Shared with every server, and so with every connection: a WebSocket that someone outside
  // still holds (a live viewer's writer in the mixer) may be let go after the runtime has
  // ended, and its stream then still needs the loop's services.
  std::shared_ptr<Loop> iocOwner = std::make_shared<Loop>();
  net::io_context& ioc = *iocOwner;
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::vector<Thread> ioThreads;
  std::unique_ptr<WorkerPool> pool;
};

// A connection in the server's slots: kept while it has logged in or its request is in hand.
class ConnHolder : public SlotHolder {
 public:
  virtual const std::string& Peer() const = 0;
  // The server stops: what the connection was told leaves first where it can, then it closes.
  virtual void GoAway() { Evict(); }
};

class SessionBase : public ConnHolder {
 public:
  // Called once shutdown begins: an idle connection closes, a busy one closes after its answer.
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  const std::shared_ptr<net::io_context> ioLife;  // first: the loop outlives what runs on it
  HttpRuntime::Impl& rt;
  ServerOptions options;
  Dispatcher dispatch;
  std::shared_ptr<Logger> log;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::optional<ssl::context> tls;
  int port = 0;

  ConnectionSlots slots;

  Mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<SessionBase>> sessions GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 0;
  bool shutting GUARDED_BY(mu) = false;

  Impl(HttpRuntime::Impl& r, ServerOptions o, Dispatcher d, std::shared_ptr<Logger> l)
      : ioLife(r.iocOwner),
        rt(r),
        options(std::move(o)),
        dispatch(std::move(d)),
        log(std::move(l)),
        acceptor(net::make_strand(r.ioc)),
        retry(acceptor.get_executor()),
        slots(options.maxConnections, options.maxLoosePerAddress) {}

  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);

  // Gives a new connection a slot, pushing out the oldest loose one when a bound is reached;
  // false when every connection is kept.
  bool Admit(const std::string& addr, const std::shared_ptr<ConnHolder>& conn, uint64_t* slot) {
    ConnectionSlots::Admission a = slots.Take(addr, conn);
    for (auto& e : a.evicted) {
      log->Warnf("closing http connection from %s to make room for %s",
                 std::static_pointer_cast<ConnHolder>(e)->Peer(), conn->Peer());
      e->Evict();
    }
    if (!a.id) {
      log->Warnf("refused http connection from %s: %d connections open", conn->Peer(), a.open);
      return false;
    }
    *slot = *a.id;
    return true;
  }
  // Registers a connection for the graceful shutdown; 0 when the server is closing.
  uint64_t Enter(std::weak_ptr<SessionBase> s) {
    MutexLock lock(mu);
    if (shutting) return 0;
    uint64_t id = ++nextId;
    sessions[id] = std::move(s);
    return id;
  }
  void Leave(uint64_t id) {
    {
      MutexLock lock(mu);
      sessions.erase(id);
    }
    cv.notify_all();
  }
  bool Shutting() {
    MutexLock lock(mu);
    return shutting;
  }
};

}  // namespace hovar::http
