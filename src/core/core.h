// The service registry: constructs and starts the services in table order
// and stops them in the same order.
//
// The registry owns the thread that runs each service's Start and joins it
// once that service's Stop has returned, so the stop sequence moves on only
// when the service has ended. A service's Stop must therefore make its Start
// return, also a Start that is still starting or has not begun yet. The
// never-stopped "http" service is the exception: its thread is left to the
// process's exit.
//
// Thread-safety: StartServices runs once, on the main thread. StopServices
// and the bus command kCoreStopStreamd may run at any time and from
// any thread, also concurrently; each runs the whole stop sequence and
// returns once every stopped service's Start has returned.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"

namespace hovar::core {

struct ServiceEntry {
  std::string Name;
  ServiceConstructor Constructor;
};

// The seventeen services, in the order of construction and of stopping.
std::vector<ServiceEntry> RegistryTable();

class Core {
 public:
  Core(Components* c, std::vector<ServiceEntry> table);
  // Threads of services that were never stopped are left running; the
  // process's exit ends them.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Registers kCoreStopStreamd, then constructs each service and
  // starts its Start in a thread of its own before constructing the next.
  Error StartServices();

  // Stops every service but "http", in table order, waiting for each Stop
  // and then for the end of that service's Start.
  Error StopServices();

 private:
  // One constructed service and the thread running its Start.
  struct Running {
    std::shared_ptr<Service> service;  // constant after construction
    Mutex joinMu;                      // held while the thread is joined
    Thread thread GUARDED_BY(joinMu);  // empty once joined
  };

  // The stop sequence, also offered on the bus as kCoreStopStreamd.
  void stopAllServices();
  // Waits for r's Start to return. A concurrent caller waits for the one
  // that joins; the service's own thread (a Start that runs the stop
  // sequence) cannot wait for itself and leaves its thread to the exit.
  static void join(Running& r);

  Components* c_;
  const std::vector<ServiceEntry> table_;
  Mutex mu_;                                       // guards running_
  std::vector<std::shared_ptr<Running>> running_;  // by table index; null when not constructed
};

}  // namespace hovar::core
