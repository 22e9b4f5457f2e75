/*
 * Keeps a name-to-handler table and the last motion state under one mutex, and passes each state
 * on from a copy of the handlers made under that lock. Subscribers come and go directly or through
 * the argument-checked bus forms. Both ways change the same table, and the bus form of adding also
 * answers with the stored state.
 */
#include "services/streamd/mstar/md/md_registry.h"

#include <vector>

#include "interfaces/thread_annotations.h"

namespace hovar::streamd::md {

void MdRegistry::Add(const std::string& name, EventHandler handler) {
  MutexLock lock(mu_);
  clients_[name] = std::move(handler);
}

Error MdRegistry::Del(const std::string& name) {
  MutexLock lock(mu_);
  if (clients_.erase(name) == 0) return ErrNotFound;
  return {};
}

void MdRegistry::Notify(bool state) {
  std::vector<EventHandler> handlers;
  {
    MutexLock lock(mu_);
    // With the handlers taken in the same step: a subscriber added after this learns the
    // state from its AddHandle, one added before gets this call.
    state_ = state;
    handlers.reserve(clients_.size());
    for (const auto& [name, handler] : clients_) handlers.push_back(handler);
  }
  // The lock is released by now, so a handler may call back into the registry; one deleted since
  // the copy still gets this call.
  const Args args{Value(state), Value()};
  for (const EventHandler& h : handlers) {
    if (h) h(args);
  }
}

size_t MdRegistry::Size() const {
  MutexLock lock(mu_);
  return clients_.size();
}

Result<Value> MdRegistry::AddHandle(const Args& args) {
  if (args.size() != 2) return ErrNotAllArguments;
  const std::string* name = args[0].As<std::string>();
  const EventHandler* handler = args[1].As<EventHandler>();
  if (name == nullptr || handler == nullptr) return ErrIncorrectDataType;
  MutexLock lock(mu_);
  clients_[*name] = *handler;
  return Value(state_);
}

Result<Value> MdRegistry::DelHandle(const Args& args) {
  if (args.size() != 1) return ErrNotAllArguments;
  const std::string* name = args[0].As<std::string>();
  if (name == nullptr) return ErrIncorrectDataType;
  if (Error e = Del(*name)) return e;
  return Value();
}

}  // namespace hovar::streamd::md
