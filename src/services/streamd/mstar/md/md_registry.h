// The subscribers of motion events: the table behind kMdAddHandle and
// kMdDelHandle. It lives as long as the process (beside the media
// service), so subscriptions survive detection restarts and pipeline
// restarts; the bus commands themselves exist only while detection runs.
//
// Contract for handlers: a handler is called as handler({state, Value()})
// with state true when motion starts and false when it has ended, on the
// motion sender's thread, and may outlive whoever registered it (a
// kMdDelHandle while detection is off cannot remove it). So a handler holds
// what it touches by shared ownership (or a weak reference it checks) and
// hands the event off without blocking: it queues the event to its owner,
// and drops it when the owner is gone or its queue is full. A handler may
// call the bus, this registry included.
//
// Thread-safety: safe for concurrent use; handlers are called outside the
// table's lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "interfaces/error.h"
#include "interfaces/thread_annotations.h"
#include "interfaces/value.h"

namespace hovar::streamd::md {

class MdRegistry {
 public:
  // Adds a subscriber; the same name replaces its handler.
  void Add(const std::string& name, EventHandler handler);
  // ErrNotFound for a name not in the table.
  Error Del(const std::string& name);
  // Calls every subscriber with state, one after another, in no set order.
  void Notify(bool state);
  size_t Size() const;

  // The bus commands: exactly (name, EventHandler) and (name); a wrong count
  // answers "not all arguments", a wrong type "incorrect data type". AddHandle
  // answers the state last sent to the subscribers (false before any), so that a
  // newcomer that joins during motion knows of it; a state sent after that
  // reaches the new handler too.
  Result<Value> AddHandle(const Args& args);
  Result<Value> DelHandle(const Args& args);

 private:
  mutable Mutex mu_;
  std::map<std::string, EventHandler> clients_ GUARDED_BY(mu_);
  bool state_ GUARDED_BY(mu_) = false;
};

}  // namespace hovar::streamd::md
