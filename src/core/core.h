// The service registry: constructs and starts the services in table order
// and stops them in the same order.
//
// Thread-safety: StartServices runs once, on the main thread. StopServices
// and the bus command ("core", "stopStreamd") may run at any time and from
// any thread, also concurrently; each runs the whole stop sequence.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/interfaces.h"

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

  // Registers ("core", "stopStreamd"), then constructs each service and
  // starts its Start in a thread of its own before constructing the next.
  Error StartServices();

  // Stops every service but "http", in table order, waiting for each.
  Error StopServices();

 private:
  void stopStreamd();

  Components* c_;
  const std::vector<ServiceEntry> table_;
  std::mutex mu_;                                   // guards services_
  std::vector<std::shared_ptr<Service>> services_;  // by table index; null when not constructed
};

// A minimal service for a registry entry whose real service is not built
// yet: its Start logs that it is starting and returns once it is stopped.
ServiceConstructor NewPlaceholder(std::string name);

}  // namespace hovar::core
