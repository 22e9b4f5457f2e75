// The service object behind NewRtsp, for this folder and its tests.
//
// Thread-safety: Start, Stop and the configuration handlers may run at any
// time from any thread; one run of Start serves at a time, and the newest
// request wins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "interfaces/context.h"
#include "interfaces/interfaces.h"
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
  // Cancels the running Start and returns once it has ended (unless a newer
  // restart comes meanwhile); open connections are not closed.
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
  void Run(uint64_t generation);
  int ConfiguredPort();

  Components* const c_;
  const std::shared_ptr<Server> server_;

  std::mutex cfgMu_;    // serialises update
  AudioAttr audioCfg_;  // guarded by cfgMu_
  VideoAttr videoCfg_;  // guarded by cfgMu_

  std::mutex mu_;
  std::condition_variable runEnded_;
  uint64_t wanted_ = 0;   // guarded by mu_: the newest run asked for
  bool running_ = false;  // guarded by mu_
  CancelFunc cancel_;     // guarded by mu_: of the running run
  int port_ = 0;          // guarded by mu_
  int boundPort_ = 0;     // guarded by mu_
  Thread restartThread_;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_; set by Stop, cleared by a restart
};

}  // namespace hovar::rtsp
