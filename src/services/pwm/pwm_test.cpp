/*
 * Runs the pwm service against a fake sysfs and compares the writes it makes, in order. Fixture
 * puts a fake config, a recording logger and RecordingSysUtils into one Components, which NewPwm
 * takes by pointer. The expectations read the writes right after Start, so they rely on the
 * settings being applied on the calling thread. The range checks call CheckConfig directly.
 */
#include "services/pwm/pwm.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "recording_logger.h"

namespace hovar::pwm {
namespace {

// Records sysfs writes; the period file refuses a value once when told to, as the kernel
// refuses a period below the current duty cycle.
class RecordingSysUtils : public testing::FakeSysUtils {
 public:
  bool FileExists(std::string_view) override { return channelExported; }
  Error WriteToSysfs(std::string_view path, std::string_view text) override {
    // Recorded before the refusal, so a refused attempt shows up in writes too.
    writes.push_back(std::string(path) + "=" + std::string(text));
    if (refusePeriodOnce && path.ends_with("/period")) {
      refusePeriodOnce = false;
      // Wrapped with the path, so the service's retry depends on Is finding ErrInvalidArgument
      // inside the wrap.
      return Error::Wrap("write " + std::string(path), ErrInvalidArgument);
    }
    return Error();
  }
  bool channelExported = true;
  bool refusePeriodOnce = false;
  std::vector<std::string> writes;
};

struct Fixture {
  explicit Fixture(nlohmann::json pwm) {
    c.Log = log;
    c.Cfg = std::make_shared<testing::FakeConfig>(nlohmann::json{{"pwm", std::move(pwm)}});
    c.Utils = utils;
  }
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<RecordingSysUtils> utils = std::make_shared<RecordingSysUtils>();
  Components c;
};

TEST(PwmTest, WritesPeriodBeforeDutyAndLowersDutyFirstWhenThePeriodIsRefused) {
  const std::string period = "/sys/class/pwm/pwmchip0/pwm0/period";
  const std::string duty = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";
  {
    // Fractions are cut, not rounded: 50.9 is written as 50.
    Fixture f({{"enabled", true}, {"duty", 50.9}, {"period", 1000}});
    NewPwm(&f.c)->Start();
    EXPECT_EQ(f.utils->writes, (std::vector<std::string>{period + "=1000", duty + "=50"}));
  }
  {
    Fixture f({{"enabled", true}, {"duty", 5}, {"period", 10}});
    f.utils->refusePeriodOnce = true;
    NewPwm(&f.c)->Start();
    // The refused period, the duty cycle, then the period again: three writes for two settings.
    EXPECT_EQ(f.utils->writes,
              (std::vector<std::string>{period + "=10", duty + "=5", period + "=10"}));
    EXPECT_TRUE(f.log->Has(Severity::Error, "failed to write to " + period));
  }
  {
    Fixture f({{"enabled", true}, {"duty", 5}, {"period", 10}});
    f.utils->channelExported = false;
    NewPwm(&f.c)->Start();
    // Without the enable file the export has to come before the period and duty writes.
    EXPECT_EQ(f.utils->writes.front(), "/sys/class/pwm/pwmchip0/export=0");
  }
  {
    Fixture f({{"enabled", false}, {"duty", 5}, {"period", 10}});
    NewPwm(&f.c)->Start();
    EXPECT_TRUE(f.utils->writes.empty());
    EXPECT_TRUE(f.log->Has(Severity::Info, "pwm disabled"));
  }
}

TEST(PwmTest, CheckerRefusesOutOfRangeValues) {
  struct Case {
    nlohmann::json section;
    bool ok;
  };
  // Both ends of the duty range are strict about what lies outside: -1 and 150 fail, 100 passes. A
  // period of 0 passes, and missing numbers fall back to 0.
  for (const Case& tc : {Case{{{"enabled", true}, {"duty", 150}, {"period", 1000}}, false},
                         Case{{{"enabled", true}, {"duty", -1}, {"period", 1000}}, false},
                         Case{{{"enabled", true}, {"duty", 50}, {"period", -5}}, false},
                         Case{{{"enabled", true}, {"duty", 100}, {"period", 0}}, true},
                         Case{{{"enabled", true}}, true}, Case{{{"enabled", "yes"}}, false}}) {
    SCOPED_TRACE(tc.section.dump());
    Error err = CheckConfig(tc.section);
    EXPECT_EQ(err.ok(), tc.ok) << err.Text();
    // Only the range failures must be ErrNotSupport; the mistyped "enabled" fails while the record
    // is read. The const lookup needs the key to exist, so each row has to name "enabled".
    if (!tc.ok && tc.section["enabled"] == true) {
      EXPECT_TRUE(err.Is(ErrNotSupport));
    }
  }
}

}  // namespace
}  // namespace hovar::pwm
