// The service object behind NewRtsp, for this folder and its tests.
//
// Thread-safety: Start, Stop and the configuration handlers may run at any
// time from any thread; one run serves at a time, and the newest request
// wins.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "components/run/service_run.h"
#include "interfaces/context.h"
#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"
#include "services/rtsp/rtsp_server.h"

namespace hovar::rtsp {

inline constexpr int kDefaultPort = 554;

// The checker of section "streamd": "port_rtsp" is a port the server can listen on.
Error CheckStreamdConfig(const nlohmann::json& requested);

class RtspService final : public Service, public std::enable_shared_from_this<RtspService> {
 public:
  RtspService(Components* c, AudioAttr audio, VideoAttr video, ServerOptions opts = {});
  ~RtspService() override;

  // Registers the configuration handlers and builds the media sessions.
  void Init();

  void Start() override;
  // Ends the running Start and every later one, and returns once they have
  // ended; open connections are not closed.
  void Stop() override;

  // Handler of "streamd": a new Start in a thread of its own, once the
  // running one has returned.
  Error restart();
  // Handler of "videod" and "audiod".
  Error update();

  std::shared_ptr<Server> ForTestServer() { return server_; }
  // The port the running listener is bound to; 0 when none runs.
  int ForTestListeningPort();

 private:
  void Run(const Context& ctx);
  int ConfiguredPort();

  Components* const c_;
  const std::shared_ptr<Server> server_;

  Mutex cfgMu_;  // serialises update
  AudioAttr audioCfg_ GUARDED_BY(cfgMu_);
  VideoAttr videoCfg_ GUARDED_BY(cfgMu_);

  Mutex mu_;
  int port_ GUARDED_BY(mu_) = 0;
  int boundPort_ GUARDED_BY(mu_) = 0;

  // Last: its runs end before what they use goes.
  ServiceRun run_;
};

}  // namespace hovar::rtsp
