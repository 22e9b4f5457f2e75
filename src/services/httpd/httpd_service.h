// The web service object: configuration, the wait for an address, and the two servers of the
// current front end.
//
// Thread-safety: Start, Stop and the change handlers may run concurrently. Runs of
// httpStarter are serialised by run_ (a restart ends and joins the run before); the fields
// they share are guarded by mu_.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/http/http_server.h"
#include "components/run/service_run.h"
#include "components/run/thread_group.h"
#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"
#include "services/httpd/zweb.h"

namespace hovar::httpd {

inline constexpr std::string_view kCertFile = "/user_data/server.crt";
inline constexpr std::string_view kKeyFile = "/user_data/server.key";

// The checker of "httpd": both ports in 1..65535 and different.
Error CheckConfig(const nlohmann::json& requested);

class Httpd : public Service, public std::enable_shared_from_this<Httpd> {
 public:
  explicit Httpd(Components* c);
  // Ends the waits of httpStarter runs and the current servers, and joins their threads.
  ~Httpd() override;

  // Registers the checker and change handlers.
  void Init();

  void Start() override;
  void Stop() override;

  // The front end now serving; null before the first servers opened.
  std::shared_ptr<Zweb> WebForTest();

 private:
  Result<HttpdConfigObj> readConfig();
  // Reads section "httpd" for the next run; false when it cannot be read.
  bool ReadSettings();
  // The change handler of "httpd": the servers reopen with the new settings.
  void Reconfigure();
  // One run: waits for an address, then replaces the servers. A burst of
  // network changes restarts it, so the listeners reopen once, not once per event.
  void httpStarter(const Context& run);
  void startHTTP(bool tls, HttpdConfigObj cfg, std::shared_ptr<Zweb> web, Context ctx);
  Error onOnvifConfigUpdate();
  Error logConfigUpdate();
  // Cancels the current servers and joins their threads.
  void EndServers();

  Components* c_;
  http::HttpRuntime rt_;

  Mutex mu_;
  HttpdConfigObj config_ GUARDED_BY(mu_);    // as read at Start
  bool configured_ GUARDED_BY(mu_) = false;  // Start read the section
  std::optional<int> currentOnvifPort_ GUARDED_BY(mu_);
  CancelFunc httpCancel_ GUARDED_BY(mu_);  // ends the current servers
  std::shared_ptr<Zweb> web_ GUARDED_BY(mu_);
  std::string ethIP_ GUARDED_BY(mu_);
  std::vector<Thread> serverThreads_ GUARDED_BY(mu_);  // the current and ended servers

  // The status senders of the front ends, current and retired; they end with
  // life_, which Stop ends.
  Context life_;
  CancelFunc endLife_;
  ThreadGroup statusSenders_;
  // Last: its runs end before what they use goes.
  ServiceRun run_;
};

}  // namespace hovar::httpd
