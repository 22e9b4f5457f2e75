#include "components/zbus/zbus.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "interfaces/thread_annotations.h"

namespace hovar::zbus {
namespace {

class Bus final : public ZBus {
 public:
  Result<Value> CallArgs(std::string_view service, std::string_view command,
                         const Args& args) override {
    std::shared_ptr<const ZBusHandler> handler;
    {
      ReaderLock lock(mu_);
      auto svc = handlers_.find(service);
      if (svc == handlers_.end()) return ErrNotFound;
      auto cmd = svc->second.find(command);
      if (cmd == svc->second.end()) return ErrNotFound;
      handler = cmd->second;
    }
    // Run without the lock: the handler may use the bus, and holding a
    // reference keeps it alive if it is unregistered meanwhile.
    return (*handler)(args);
  }

  Error Register(std::string_view service, std::string_view command, ZBusHandler handler) override {
    auto shared = std::make_shared<const ZBusHandler>(std::move(handler));
    WriterLock lock(mu_);
    Commands& commands = handlers_.try_emplace(std::string(service)).first->second;
    if (commands.contains(command)) {
      return Error::Wrap(Sprintf("'%s' already registered for service '%s'", command, service),
                         ErrDataExist);
    }
    commands.emplace(std::string(command), std::move(shared));
    return {};
  }

  Error Unregister(std::string_view service, const std::vector<std::string>& commands) override {
    // Declared before the lock, so removed handlers are destroyed after it is
    // released: destroying one runs its captures' destructors.
    Commands removed;
    WriterLock lock(mu_);
    auto svc = handlers_.find(service);
    if (svc == handlers_.end()) return {};
    if (commands.empty()) {
      removed = std::move(svc->second);
      handlers_.erase(svc);
    } else {
      for (const std::string& name : commands) {
        if (auto node = svc->second.extract(name)) removed.insert(std::move(node));
      }
    }
    return {};
  }

 private:
  using Commands = std::map<std::string, std::shared_ptr<const ZBusHandler>, std::less<>>;

  SharedMutex mu_;
  std::map<std::string, Commands, std::less<>> handlers_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<ZBus> New() { return std::make_shared<Bus>(); }

}  // namespace hovar::zbus
