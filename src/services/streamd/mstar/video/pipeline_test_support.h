// A video pipeline on the simulated chip with recording seams, for tests.
//
// Thread-safety: the helpers take the pipeline lock themselves.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "recording_logger.h"
#include "services/streamd/mstar/video/pipeline.h"
#include "services/streamd/streamd_test_support.h"

namespace hovar::streamd::video {

// Drives a VideoPipeline through bring-up, restart and tear-down against SDK state that is reset
// before each test. Each helper returns the pipeline's Error, which tests true on failure, so a
// sequence stops at its first failing step. The derived fixture passes its own settings to the
// same helpers, so a test body starts with streams already running.
class PipelineFixture : public ::testing::Test {
 protected:
  void SetUp() override { streamd::testing::ResetSdk(); }

  Error Up(const VideoAttr& v) {
    std::lock_guard lock(p.PipelineLock());
    if (Error e = p.InitVideo(Context(), v)) return e;
    return p.StartStreams(v);
  }
  Error Down() {
    std::lock_guard lock(p.PipelineLock());
    return p.DeinitVideo();
  }
  // Down and Up each lock and unlock, so the lock is taken here only once both have returned.
  Error Restart(const VideoAttr& v) {
    if (Error e = Down()) return e;
    if (Error e = Up(v)) return e;
    std::lock_guard lock(p.PipelineLock());
    return p.VencStatusRestore();
  }
  Error Start(StreamType t) {
    std::lock_guard lock(p.PipelineLock());
    return p.VencStreamStart(t);
  }
  Error Update(const VideoAttr& v) {
    std::lock_guard lock(p.PipelineLock());
    return p.Update(v);
  }

  std::shared_ptr<hovar::testing::RecordingLogger> log =
      std::make_shared<hovar::testing::RecordingLogger>();
  std::shared_ptr<streamd::testing::TestUtils> utils =
      std::make_shared<streamd::testing::TestUtils>();
  std::shared_ptr<streamd::testing::RecordingTuner> isp =
      std::make_shared<streamd::testing::RecordingTuner>();
  std::shared_ptr<streamd::testing::RecordingDayNight> dayNight =
      std::make_shared<streamd::testing::RecordingDayNight>();
  // Declared last because its initializer reads the four pointers above.
  VideoPipeline p{log, utils, isp, dayNight};
};

// The same, brought up with TestVideo() for each test and down after it.
class RunningPipeline : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    ASSERT_FALSE(Up(v));
  }
  // GoogleTest calls this even when the assertion in SetUp failed, so Down also runs after a
  // failed Up.
  void TearDown() override { EXPECT_FALSE(Down()); }

  VideoAttr v = streamd::testing::TestVideo();
};

}  // namespace hovar::streamd::video
