// The shared components of a developer harness on a sandbox board
// (HOVAR_ROOT): logger on standard error, bus, system utilities and the
// configuration store, with a patch merged into section "videod", and the
// video and audio records read from it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "components/config/config.h"
#include "components/logger/logger.h"
#include "components/sysutils/sysutils.h"
#include "components/zbus/zbus.h"
#include "interfaces/bus_commands.h"
#include "interfaces/fmt.h"
#include "interfaces/interfaces.h"
#include "interfaces/readers.h"

namespace hovar::streamd {

struct Harness {
  Components c;
  VideoAttr video;
  AudioAttr audio;
};

// root is the harness's root context, cancelRoot its cancel operation;
// videod (may be null) is merged into "videod" first, then the video and
// audio records are read.
inline Result<Harness> NewHarness(const Context& root, CancelFunc cancelRoot,
                                  const nlohmann::json* videod) {
  Harness h;
  Components& c = h.c;
  c.Ctx = root;
  c.Log = logger::New(nullptr, STDERR_FILENO);
  c.ZBus = zbus::New();
  c.Utils = sysutils::New(c.Log, std::move(cancelRoot));
  Result<std::shared_ptr<Config>> cfg = config::New(c.Log);
  if (!cfg) return cfg.error();
  c.Cfg = *cfg;
  if (videod != nullptr) {
    if (Error e = c.Cfg->SetConfig({{"videod", *videod}})) return e;
  }
  Result<VideoAttr> video = VideoConfig(*c.Cfg);
  if (!video) return video.error();
  Result<AudioAttr> audio = AudioConfig(*c.Cfg);
  if (!audio) return audio.error();
  h.video = *video;
  h.audio = *audio;
  return h;
}

// Subscribes handler to the motion detector's results under name. The detector's commands appear
// on the bus once detection runs, so this tries until they do, for at most patience. The
// detector sends changes only: a subscription during motion hands the handler its answer too.
inline Error AddMotionHandler(Components& c, const std::string& name, const EventHandler& handler,
                              std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  Result<bool> now = c.ZBus->Call(kMdAddHandle, name, handler);
  for (; !now.ok(); now = c.ZBus->Call(kMdAddHandle, name, handler)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Error::New(Sprintf("%s %s never appeared", kMdAddHandle.service, kMdAddHandle.name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (*now) handler({Value(true)});
  return {};
}

}  // namespace hovar::streamd
