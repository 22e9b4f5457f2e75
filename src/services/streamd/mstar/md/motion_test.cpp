#include "services/streamd/mstar/md/motion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "components/zbus/zbus.h"
#include "mi_sim.h"
#include "services/streamd/mstar/video/pipeline_test_support.h"

namespace hovar::streamd::md {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a subscriber was told. Its handler shares the record, as the registry
// may call a handler after its owner has gone.
class Subscriber {
 public:
  EventHandler Handler() {
    return [r = r_](const Args& a) {
      std::lock_guard lock(r->mu);
      r->states.push_back(a.size() == 2 && a[0].Is<bool>() && *a[0].As<bool>());
      r->cv.notify_all();
    };
  }
  // Waits until `count` events came; false after `timeout`.
  bool WaitFor(size_t count, Clock::duration timeout) {
    std::unique_lock lock(r_->mu);
    return r_->cv.wait_for(lock, timeout, [&] { return r_->states.size() >= count; });
  }
  std::vector<bool> States() {
    std::lock_guard lock(r_->mu);
    return r_->states;
  }

 private:
  struct Record {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> states;
  };
  std::shared_ptr<Record> r_ = std::make_shared<Record>();
};

// A scene with nothing but a box moving in the given region (scene fractions).
void BoxScene(bool box, double x, double y, double w, double h, double size = 0.1) {
  mi_sim::Scene s = mi_sim::MovingBoxScene(x, y, w, h, size);
  s.box = box;
  mi_sim::SetScene(s);
}

nlohmann::json VdfState() { return nlohmann::json::parse(mi_sim::StateJson())["vdf"]; }

class MotionTest : public video::RunningPipeline {
 protected:
  void TearDown() override {
    (void)Stop();
    RunningPipeline::TearDown();
  }

  VideoAttr WithMd(MdObj md) {
    VideoAttr video = v;
    video.Common.MD = std::move(md);
    return video;
  }
  static MdObj Md(std::vector<Rectangle> rect, uint32_t sensitivity = 100, int32_t hold = 0) {
    MdObj md;
    md.Enabled = true;
    md.AntiDither = hold;
    md.Rect = std::move(rect);
    md.Sensitivity = sensitivity;
    md.Threshold = 10;
    return md;
  }

  Error Start(const VideoAttr& video) {
    std::lock_guard lock(p.PipelineLock());
    return md->MdStart(log, video, bus);
  }
  Error Update(const VideoAttr& video) {
    std::lock_guard lock(p.PipelineLock());
    return md->MdUpdate(video);
  }
  Error Stop() {
    std::lock_guard lock(p.PipelineLock());
    return md->MdStop();
  }
  Result<Value> Subscribe(const std::string& name, Subscriber& s) {
    return bus->Call("MD", "AddHandle", name, s.Handler());
  }

  std::shared_ptr<ZBus> bus = zbus::New();
  std::shared_ptr<MotionDetector> md = NewMotionDetector();
};

TEST_F(MotionTest, BoxInsideAWatchedRegionIsMotionOutsideItNothing) {
  BoxScene(true, 0.5, 0.1, 0.4, 0.3);
  struct Case {
    const char* name;
    Rectangle region;
    bool motion;
  };
  const std::vector<Case> cases = {
      {"region over the box's path", {50, 10, 90, 40}, true},
      {"region elsewhere", {0, 50, 45, 100}, false},
  };
  for (const Case& c : cases) {
    Subscriber sub;
    ASSERT_FALSE(Start(WithMd(Md({c.region})))) << c.name;
    ASSERT_TRUE(Subscribe("test", sub).ok()) << c.name;
    EXPECT_EQ(sub.WaitFor(1, c.motion ? 1500ms : 2000ms), c.motion) << c.name;
    if (c.motion) {
      EXPECT_EQ(sub.States(), std::vector<bool>{true}) << c.name;
    }
    ASSERT_FALSE(Stop()) << c.name;
    // Told "motion", the subscriber hears that it ended when detection stops.
    EXPECT_EQ(sub.States(), c.motion ? std::vector<bool>({true, false}) : std::vector<bool>{})
        << c.name;
  }
}

TEST_F(MotionTest, SensitivityDecidesWhetherASmallBoxIsMotion) {
  BoxScene(true, 0.1, 0.1, 0.8, 0.8, 0.02);
  for (uint32_t sensitivity : {100u, 0u}) {
    Subscriber sub;
    ASSERT_FALSE(Start(WithMd(Md({{0, 0, 100, 100}}, sensitivity))));
    ASSERT_TRUE(Subscribe("test", sub).ok());
    EXPECT_EQ(sub.WaitFor(1, 2000ms), sensitivity == 100) << sensitivity;
    ASSERT_FALSE(Stop());
  }
}

TEST_F(MotionTest, BusCommandsExistOnlyWhileDetectionRunsAndSubscribersOutliveIt) {
  BoxScene(false, 0.5, 0.1, 0.4, 0.3);
  Subscriber sub;
  MdObj off = Md({{50, 10, 90, 40}});
  off.Enabled = false;
  ASSERT_FALSE(Start(WithMd(off)));
  EXPECT_TRUE(log->Has(Severity::Info, "MD detector disabled"));
  Result<Value> r = Subscribe("test", sub);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNotFound));

  // Switched on by a live change: the commands appear.
  ASSERT_FALSE(Update(WithMd(Md({{50, 10, 90, 40}}))));
  ASSERT_TRUE(Subscribe("test", sub).ok());
  Result<Value> unknown = bus->Call("MD", "DelHandle", std::string("nobody"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(ErrNotFound));

  // A pipeline restart keeps the subscriber; motion after it reaches it without a new
  // subscription.
  ASSERT_FALSE(Stop());
  EXPECT_TRUE(bus->Call("MD", "DelHandle", std::string("test")).error().Is(ErrNotFound));
  ASSERT_FALSE(Start(WithMd(Md({{50, 10, 90, 40}}))));
  BoxScene(true, 0.5, 0.1, 0.4, 0.3);
  EXPECT_TRUE(sub.WaitFor(1, 1500ms));
  EXPECT_TRUE(log->Has(Severity::Debug, "MD detecting"));

  // The same configuration changes nothing; a new rotation restarts detection, which says
  // "false" once and "true" again while the box still moves.
  ASSERT_FALSE(Update(WithMd(Md({{50, 10, 90, 40}}))));
  EXPECT_TRUE(log->Has(Severity::Debug, "MD: new config is equal to the previous"));
  VideoAttr turned = WithMd(Md({{0, 0, 100, 100}}));
  turned.Common.Rotation = 180;
  ASSERT_FALSE(Update(turned));
  EXPECT_TRUE(log->Has(Severity::Debug, "MD updated"));
  EXPECT_TRUE(sub.WaitFor(3, 1500ms));
  EXPECT_EQ(sub.States(), std::vector<bool>({true, false, true}));
}

TEST_F(MotionTest, FailedBindLeavesNothingAndAFailedUnbindStillDestroysTheChannel) {
  BoxScene(false, 0.5, 0.1, 0.4, 0.3);
  mi_sim::InjectFault({"MI_SYS_BindChnPort", 0, -1, 0, 1});
  Error e = Start(WithMd(Md({{0, 0, 100, 100}})));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(ErrSdkCall));
  EXPECT_EQ(e.Text().rfind("MI_SYS_BindChnPort", 0), 0u) << e.Text();
  nlohmann::json vdf = VdfState();
  EXPECT_TRUE(vdf["channels"].empty()) << vdf;
  EXPECT_FALSE(vdf["initialized"].get<bool>());
  EXPECT_TRUE(
      bus->Call("MD", "AddHandle", std::string("x"), EventHandler()).error().Is(ErrNotFound));

  // The next start (a changed "md") succeeds.
  ASSERT_FALSE(Update(WithMd(Md({{0, 0, 50, 50}}))));
  vdf = VdfState();
  ASSERT_EQ(vdf["channels"].size(), 1u) << vdf;
  EXPECT_EQ(vdf["channels"][0]["md_thr"], 10);
  EXPECT_EQ(vdf["channels"][0]["sensitivity"], 100);
  bool bound = false;
  const nlohmann::json state = nlohmann::json::parse(mi_sim::StateJson());
  for (const auto& b : state["bindings"]) {
    if (b["dst"] == "VDF:0:0:0") bound = b["src"] == "VPE:0:0:2" && b["dst_fps"] == 3;
  }
  EXPECT_TRUE(bound) << state["bindings"];

  mi_sim::InjectFault({"MI_SYS_UnBindChnPort", 0, -1, 0, 1});
  e = Stop();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(ErrSdkCall));
  EXPECT_TRUE(log->Has(Severity::Error, "MI_SYS_UnBindChnPort: media SDK call failed"));
  vdf = VdfState();
  EXPECT_TRUE(vdf["channels"].empty()) << vdf;
  ASSERT_FALSE(Start(WithMd(Md({{0, 0, 100, 100}}))));
}

TEST_F(MotionTest, SensitivityAboveTheScaleIsTheMostSensitive) {
  BoxScene(false, 0.5, 0.1, 0.4, 0.3);
  MdObj md = Md({{0, 0, 100, 100}}, 300);
  md.Threshold = 1;
  ASSERT_FALSE(Start(WithMd(md)));
  const nlohmann::json ch = VdfState()["channels"][0];
  EXPECT_EQ(ch["sensitivity"], 100);
  EXPECT_EQ(ch["md_thr"], 3);
  EXPECT_EQ(ch["learn_rate"], 1000);
  EXPECT_EQ(ch["buf_cnt"], 4);
  EXPECT_EQ(ch["width"], 640);
  EXPECT_EQ(ch["height"], 480);
}

// Results come three times a second; the result thread waits on the channel's descriptor for
// each, so every call for a result finds one (a thread that looked every 100 ms asks about ten
// times a second and mostly finds nothing).
TEST_F(MotionTest, ResultsAreTakenWhenTheyComeNotPolledFor) {
  BoxScene(true, 0.5, 0.1, 0.4, 0.3);
  mi_sim::Scene traced = mi_sim::GetScene();
  traced.trace_frames = true;  // the calls that find nothing are traced too
  mi_sim::SetScene(traced);
  ASSERT_FALSE(Start(WithMd(Md({{0, 0, 100, 100}}))));
  const uint64_t from = mi_sim::LastTraceSeq();
  // Wait for a few results rather than a fixed time: a loaded machine delivers them late.
  const auto deadline = Clock::now() + 10s;
  while (mi_sim::CountCalls("MI_VDF_GetResult", from, true) < 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const int taken = mi_sim::CountCalls("MI_VDF_GetResult", from, true);
  const int asked = mi_sim::CountCalls("MI_VDF_GetResult", from);
  ASSERT_GE(taken, 4);
  EXPECT_LE(asked - taken, 1) << asked << " calls for " << taken << " results";
}

}  // namespace
}  // namespace hovar::streamd::md
