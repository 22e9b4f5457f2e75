#include <gtest/gtest.h>

#include <thread>

#include "components/zbus/zbus.h"
#include "fakes.h"
#include "interfaces/bus_commands.h"
#include "recording_logger.h"
#include "services/onvif/onvif.h"
#include "services/onvif/onvif_service.h"
#include "services/onvif/soapServer/xml.h"

namespace hovar::onvif {
namespace {

using Op = soap::Reply (*)(OnvifService&, const soap::Request&);

struct IntUtils : testing::FakeSysUtils {
  Result<int32_t> GetInt(const nlohmann::json& o, std::string_view key) override {
    auto it = o.find(std::string(key));
    if (it == o.end() || !it->is_number_integer()) return ErrIncorrectDataType;
    return it->get<int32_t>();
  }
};

// Merges a change into the section as the real store does and keeps every
// change handed to it.
class MergingConfig : public testing::FakeConfig {
 public:
  using FakeConfig::FakeConfig;
  Error SetConfig(const nlohmann::json& sections) override {
    nlohmann::json merged = nlohmann::json::object();
    {
      std::lock_guard lock(mu_);
      changes.push_back(sections);
      for (const auto& [name, value] : sections.items()) {
        nlohmann::json section = GetRawConfig()[name];
        section.merge_patch(value);
        merged[name] = section;
      }
    }
    return FakeConfig::SetConfig(merged);
  }
  std::vector<nlohmann::json> Changes() {
    std::lock_guard lock(mu_);
    return changes;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> changes;
};

nlohmann::json Stream(std::string codec, int w, int h, int fps) {
  return {{"enabled", true}, {"codec", codec}, {"bitrate", 4096}, {"profile", "HIGH"},
          {"iFrame", 50},    {"fps", fps},     {"width", w},      {"height", h}};
}

StSensorInfo Imx307() {
  StSensorInfo s{.Model = "imx307", .ResList = {}, .ResListIdx = 0};
  s.ResList.push_back(StSensorResolution{.CropX = 0,
                                         .CropY = 0,
                                         .CropWidth = 1920,
                                         .CropHeight = 1080,
                                         .OutWidth = 1948,
                                         .OutHeight = 1097,
                                         .FpsMin = 1,
                                         .FpsMax = 30});
  return s;
}

std::vector<StStreamResolutions> Imx307Lists() {
  std::vector<StStreamResolutions> out;
  for (std::string name : {"main", "sub", "mob"}) {
    StStreamResolutions l{.Stream = name, .Resolutions = {}};
    for (auto [w, h] : {std::pair{320, 240}, {640, 480}, {1280, 720}, {1280, 960}, {1920, 1080}}) {
      l.Resolutions.push_back(
          StVencResolution{.ID = "", .H = h, .W = w, .MinFps = 1, .MaxFps = 30});
    }
    out.push_back(l);
  }
  return out;
}

class MediaOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.Log = std::make_shared<testing::RecordingLogger>();
    cfg = std::make_shared<MergingConfig>(
        nlohmann::json{{"onvif", {{"enabled", false}, {"port", 8000}, {"netIntf", "lo"}}},
                       {"httpd", {{"port_http", 8080}, {"port_https", 443}}},
                       {"streamd", {{"port_rtsp", 8554}}},
                       {"videod",
                        {{"common", {{"rotation", 0}, {"mirror", "disabled"}}},
                         {"streams",
                          {{"main_stream", Stream("h265", 1920, 1080, 25)},
                           {"sub_stream", Stream("h264", 1280, 720, 25)},
                           {"mob_stream", Stream("mjpeg", 640, 480, 15)}}}}},
                       {"audiod", {{"codec", "g711u"}, {"bitrate", 64}, {"clock_rate", 8000}}}});
    c.Cfg = cfg;
    c.ZBus = zbus::New();
    c.Utils = std::make_shared<IntUtils>();
    ASSERT_FALSE(c.ZBus->Register(kStreamdVideo, [this](const Args& a) -> Result<Value> {
      const std::string* cmd = a[0].As<std::string>();
      if (*cmd == kStreamdGetSensorInfo.action) return Value(sensor);
      return Value(Imx307Lists());
    }));
    service = std::dynamic_pointer_cast<OnvifService>(NewOnvif(&c));
    service->Start();
  }

  soap::Reply Run(Op op, const std::string& body) {
    soap::Envelope env;
    EXPECT_FALSE(soap::Probe("<s:Envelope xmlns:s=\"" + std::string(soap::kNsSoap11) +
                                 "\"><s:Body>" + body + "</s:Body></s:Envelope>",
                             env));
    return op(*service, soap::Request(env));
  }

  // The texts at path of a reply.
  static std::vector<std::string> Texts(const std::string& xml, std::string_view path) {
    pugi::xml_document doc;
    EXPECT_FALSE(soap::ParseDocument(xml, doc)) << xml;
    std::vector<std::string> out;
    for (const pugi::xml_node& n : soap::FindAll(doc.document_element(), path)) {
      out.push_back(soap::ElementText(n));
    }
    return out;
  }

  static std::string SetVenc(std::string_view token, std::string_view inner) {
    return Sprintf(
        "<SetVideoEncoderConfiguration><Configuration token=\"%s\">%s</Configuration>"
        "<ForcePersistence>true</ForcePersistence></SetVideoEncoderConfiguration>",
        token, inner);
  }

  nlohmann::json Stored(std::string_view stream) {
    return cfg->GetRawConfig()["videod"]["streams"][std::string(stream)];
  }

  Components c;
  std::shared_ptr<MergingConfig> cfg;
  StSensorInfo sensor = Imx307();
  std::shared_ptr<OnvifService> service;
};

TEST_F(MediaOpsTest, TokenFaults) {
  struct Case {
    Op op;
    std::string body;
    std::string subSubcode, reason;  // empty: answered
  };
  const Case cases[] = {
      {fGetVideoEncoderConfiguration,
       "<GetVideoEncoderConfiguration><ConfigurationToken>VideoEncoderToken3</ConfigurationToken>"
       "</GetVideoEncoderConfiguration>",
       "ter:NoConfig", "unknown configuration token 'VideoEncoderToken3'"},
      {fGetVideoEncoderConfiguration,
       "<GetVideoEncoderConfiguration><ConfigurationToken>VideoEncoderConfigurationToken3"
       "</ConfigurationToken></GetVideoEncoderConfiguration>",
       "", ""},
      {fGetVideoEncoderConfiguration, "<GetVideoEncoderConfiguration/>", "ter:NoConfig",
       "configuration token is nil"},
      {fGetProfile, "<GetProfile/>", "ter:NoProfile", "profile token is nil"},
      {fGetProfile, "<GetProfile><ProfileToken>P9</ProfileToken></GetProfile>", "ter:NoProfile",
       "profile 'P9' not found"},
      {fGetVideoSourceConfiguration,
       "<GetVideoSourceConfiguration><ConfigurationToken>X</ConfigurationToken>"
       "</GetVideoSourceConfiguration>",
       "ter:NoConfig", "configuration 'X' not found"},
      {fGetAudioSourceConfiguration,
       "<GetAudioSourceConfiguration><ConfigurationToken>VideoSourceConfigurationToken1"
       "</ConfigurationToken></GetAudioSourceConfiguration>",
       "ter:NoConfig", "unknown configuration token 'VideoSourceConfigurationToken1'"},
      {fGetAudioEncoderConfigurationOptions, "<GetAudioEncoderConfigurationOptions/>", "", ""},
      {fGetAudioEncoderConfigurationOptions,
       "<GetAudioEncoderConfigurationOptions><ConfigurationToken>AudioSourceConfigurationToken1"
       "</ConfigurationToken></GetAudioEncoderConfigurationOptions>",
       "ter:NoConfig", "configuration 'AudioSourceConfigurationToken1' not found"},
      {fGetGuaranteedNumberOfVideoEncoderInstances, "<GetGuaranteedNumberOfVideoEncoderInstances/>",
       "ter:NoConfig", "configuration '' not found"},
      {fGetStreamUri,
       "<GetStreamUri><StreamSetup><Transport><Protocol>HTTP</Protocol></Transport></StreamSetup>"
       "<ProfileToken>ProfileToken1</ProfileToken></GetStreamUri>",
       "ter:InvalidStreamSetup", "transport not supported"},
  };
  for (const Case& cs : cases) {
    soap::Reply r = Run(cs.op, cs.body);
    if (cs.reason.empty()) {
      EXPECT_FALSE(r.err) << cs.body << ": " << r.err.Text();
      continue;
    }
    EXPECT_EQ(r.err.Text(), cs.reason) << cs.body;
    EXPECT_NE(r.body.find("<Value>" + cs.subSubcode + "</Value>"), std::string::npos) << r.body;
  }
}

TEST_F(MediaOpsTest, ProfilesAndConfigurationsFromTheStore) {
  soap::Reply profiles = Run(fGetProfiles, "<GetProfiles/>");
  ASSERT_FALSE(profiles.err);
  EXPECT_EQ(Texts(profiles.body, "Profiles>Name"),
            (std::vector<std::string>{"Profile1", "Profile2", "Profile3"}));
  EXPECT_EQ(Texts(profiles.body, "Profiles>VideoEncoderConfiguration>Encoding"),
            (std::vector<std::string>{"H264", "H264", "JPEG"}));
  // h265 with "HIGH" reads as H264 / High, the mjpeg stream has no H264 block.
  EXPECT_EQ(Texts(profiles.body, "Profiles>VideoEncoderConfiguration>H264>H264Profile"),
            (std::vector<std::string>{"High", "High"}));
  EXPECT_EQ(Texts(profiles.body, "Profiles>VideoEncoderConfiguration>H264>GovLength"),
            (std::vector<std::string>{"50", "50"}));
  EXPECT_NE(profiles.body.find("<Bounds x=\"0\" y=\"0\" width=\"1948\" height=\"1097\">"),
            std::string::npos);
  EXPECT_NE(profiles.body.find("<SourceToken>VideoSource1</SourceToken>"), std::string::npos);

  soap::Reply sources = Run(fGetVideoSources, "<GetVideoSources/>");
  EXPECT_EQ(Texts(sources.body, "VideoSources>Resolution>Width"), std::vector<std::string>{"1948"});

  soap::Reply options =
      Run(fGetVideoEncoderConfigurationOptions, "<GetVideoEncoderConfigurationOptions/>");
  EXPECT_EQ(Texts(options.body, "Options>JPEG>ResolutionsAvailable>Width").size(), 15u);
  EXPECT_EQ(Texts(options.body, "Options>H264>ResolutionsAvailable>Height").size(), 15u);

  // An empty mode table: Bounds without attributes, the options fail.
  sensor.ResList.clear();
  soap::Reply conf = Run(fGetVideoSourceConfigurations, "<GetVideoSourceConfigurations/>");
  EXPECT_NE(conf.body.find("<Bounds></Bounds>"), std::string::npos) << conf.body;
  EXPECT_TRUE(Run(fGetVideoSourceConfigurationOptions,
                  "<GetVideoSourceConfigurationOptions><ProfileToken>ProfileToken1</ProfileToken>"
                  "</GetVideoSourceConfigurationOptions>")
                  .err);
}

TEST_F(MediaOpsTest, Addresses) {
  soap::Reply uri = Run(fGetStreamUri,
                        "<GetStreamUri><StreamSetup><Transport><Protocol>UDP</Protocol></Transport>"
                        "</StreamSetup><ProfileToken>ProfileToken2</ProfileToken></GetStreamUri>");
  ASSERT_FALSE(uri.err);
  std::string ip = GetIP().first;
  EXPECT_EQ(Texts(uri.body, "MediaUri>Uri"),
            std::vector<std::string>{"rtsp://" + ip + ":8554/sub"});
  EXPECT_EQ(Texts(uri.body, "MediaUri>Timeout"), std::vector<std::string>{"PT60S"});
  for (auto [body, stream] :
       {std::pair{"<GetSnapshotUri/>", "main"},
        {"<GetSnapshotUri><ProfileToken>ProfileToken3</ProfileToken></GetSnapshotUri>", "mob"},
        {"<GetSnapshotUri><ProfileToken>Nope</ProfileToken></GetSnapshotUri>", "main"}}) {
    soap::Reply snap = Run(fGetSnapshotUri, body);
    EXPECT_EQ(Texts(snap.body, "MediaUri>Uri"),
              std::vector<std::string>{"http://" + ip + ":8080/snap/" + stream});
  }
}

TEST_F(MediaOpsTest, RefusedVideoChangesStoreNothing) {
  const std::string refused[] = {
      "<Resolution><Width>1000</Width><Height>1000</Height></Resolution>",
      "<Resolution><Width>640</Width></Resolution>",
      "<RateControl><BitrateLimit>0</BitrateLimit></RateControl>",
      "<RateControl><FrameRateLimit>31</FrameRateLimit></RateControl>",
      // a good value next to a bad one: nothing of it is stored
      "<Resolution><Width>640</Width><Height>480</Height></Resolution><Encoding>MPEG4</Encoding>",
  };
  for (const std::string& inner : refused) {
    EXPECT_TRUE(
        Run(fSetVideoEncoderConfiguration, SetVenc("VideoEncoderConfigurationToken2", inner)).err)
        << inner;
  }
  soap::Reply mpeg4 = Run(fSetVideoEncoderConfiguration,
                          SetVenc("VideoEncoderConfigurationToken1", "<Encoding>MPEG4</Encoding>"));
  EXPECT_NE(mpeg4.body.find("ter:ConfigurationConflict"), std::string::npos);
  EXPECT_EQ(Run(fSetVideoEncoderConfiguration, SetVenc("VideoEncoderToken1", "")).err.Text(),
            "configuration token 'VideoEncoderToken1' not found");
  EXPECT_TRUE(Run(fSetVideoEncoderConfiguration, "<SetVideoEncoderConfiguration/>").err);
  EXPECT_TRUE(cfg->Changes().empty());
}

TEST_F(MediaOpsTest, AcceptedVideoChangesHoldOnlyChangedKeys) {
  // A read configuration written back unchanged stores nothing (h265 stays h265).
  soap::Reply read = Run(fGetVideoEncoderConfiguration,
                         "<GetVideoEncoderConfiguration><ConfigurationToken>"
                         "VideoEncoderConfigurationToken1</ConfigurationToken>"
                         "</GetVideoEncoderConfiguration>");
  std::string conf = read.body.substr(read.body.find("<Configuration"));
  conf = conf.substr(0, conf.find("</Configuration>") + 16);
  ASSERT_FALSE(Run(fSetVideoEncoderConfiguration,
                   "<SetVideoEncoderConfiguration>" + conf + "</SetVideoEncoderConfiguration>")
                   .err);
  EXPECT_TRUE(cfg->Changes().empty());

  ASSERT_FALSE(Run(fSetVideoEncoderConfiguration,
                   SetVenc("VideoEncoderConfigurationToken2",
                           "<Encoding>H264</Encoding><Resolution><Width>640</Width><Height>480"
                           "</Height></Resolution><RateControl><FrameRateLimit>15</FrameRateLimit>"
                           "<BitrateLimit>4096</BitrateLimit></RateControl>"))
                   .err);
  ASSERT_EQ(cfg->Changes().size(), 1u);
  EXPECT_EQ(
      cfg->Changes()[0],
      (nlohmann::json{
          {"videod",
           {{"streams", {{"sub_stream", {{"width", 640}, {"height", 480}, {"fps", 15}}}}}}}}));
  EXPECT_EQ(Stored("sub_stream")["codec"], "h264");

  // Rotated by 90: the reported size is kept, a new one is stored unrotated.
  cfg->Put("videod", [&] {
    nlohmann::json v = cfg->GetRawConfig()["videod"];
    v["common"]["rotation"] = 90;
    return v;
  }());
  ASSERT_FALSE(Run(fSetVideoEncoderConfiguration,
                   SetVenc("VideoEncoderConfigurationToken1",
                           "<Resolution><Width>1056</Width><Height>1920</Height></Resolution>"))
                   .err);
  EXPECT_EQ(cfg->Changes().size(), 1u);
  ASSERT_FALSE(Run(fSetVideoEncoderConfiguration,
                   SetVenc("VideoEncoderConfigurationToken1",
                           "<Resolution><Width>1280</Width><Height>720</Height></Resolution>"))
                   .err);
  EXPECT_EQ(Stored("main_stream")["width"], 720);
  EXPECT_EQ(Stored("main_stream")["height"], 1280);
}

TEST_F(MediaOpsTest, StoreRefusalIsAFault) {
  cfg->SetChecker("videod", [](const nlohmann::json&) { return Error::New("checker says no"); });
  soap::Reply r = Run(fSetVideoEncoderConfiguration,
                      SetVenc("VideoEncoderConfigurationToken3",
                              "<RateControl><BitrateLimit>512</BitrateLimit></RateControl>"));
  EXPECT_EQ(r.err.Text(), "checker says no");
}

TEST_F(MediaOpsTest, AudioEncoder) {
  auto set = [&](std::string inner) {
    return Run(
        fSetAudioEncoderConfiguration,
        "<SetAudioEncoderConfiguration><Configuration token=\"AudioEncoderConfigurationToken1\">" +
            inner + "</Configuration></SetAudioEncoderConfiguration>");
  };
  // Like the store's checker, judge the section handed over as a whole.
  cfg->SetChecker("audiod", [](const nlohmann::json& a) {
    return a.contains("codec") && a.contains("bitrate") ? Error{} : Error::New("partial audiod");
  });
  EXPECT_TRUE(set("<SampleRate>44</SampleRate>").err);
  EXPECT_NE(set("<Encoding>AAC</Encoding>").body.find("ter:ConfModify"), std::string::npos);
  EXPECT_TRUE(cfg->Changes().empty());
  // What the read side reports (G711, 64, 8) changes nothing: g711u stays.
  ASSERT_FALSE(set("<Encoding>G711</Encoding><Bitrate>64</Bitrate><SampleRate>8</SampleRate>").err);
  EXPECT_TRUE(cfg->Changes().empty());
  ASSERT_FALSE(set("<Encoding>G711</Encoding><SampleRate>16</SampleRate>").err);
  // Only the changed key goes to the store: a key another client changes
  // meanwhile is not written back with its old value.
  ASSERT_EQ(cfg->Changes().size(), 1u);
  EXPECT_EQ(cfg->Changes()[0], (nlohmann::json{{"audiod", {{"clock_rate", 16000}}}}));
  EXPECT_EQ(cfg->GetRawConfig()["audiod"]["clock_rate"], 16000);
  EXPECT_EQ(cfg->GetRawConfig()["audiod"]["codec"], "g711u");
  soap::Reply read = Run(fGetAudioEncoderConfigurations, "<GetAudioEncoderConfigurations/>");
  EXPECT_EQ(Texts(read.body, "Configurations>SampleRate"), std::vector<std::string>{"16"});
}

TEST_F(MediaOpsTest, ConcurrentSetsLoseNothing) {
  std::thread a([&] {
    Run(fSetVideoEncoderConfiguration,
        SetVenc("VideoEncoderConfigurationToken1",
                "<RateControl><BitrateLimit>1000</BitrateLimit></RateControl>"));
  });
  std::thread b([&] {
    Run(fSetVideoEncoderConfiguration,
        SetVenc("VideoEncoderConfigurationToken2",
                "<RateControl><BitrateLimit>2000</BitrateLimit></RateControl>"));
  });
  a.join();
  b.join();
  EXPECT_EQ(Stored("main_stream")["bitrate"], 1000);
  EXPECT_EQ(Stored("sub_stream")["bitrate"], 2000);
}

}  // namespace
}  // namespace hovar::onvif
