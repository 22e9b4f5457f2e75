// The control channel of the web front end: the WebSocket "/ws" of a logged-in page, its
// requests and their answers, and the status pushed to every such page.
#include <utility>

#include "components/auth/auth.h"
#include "components/image/image_decode.h"
#include "interfaces/base64.h"
#include "interfaces/bus_commands.h"
#include "interfaces/clock_range.h"
#include "interfaces/json_text.h"
#include "interfaces/record.h"
#include "interfaces/thread_annotations.h"
#include "services/httpd/ws_message.h"
#include "services/httpd/zweb.h"

namespace hovar::httpd {

using http::kWsUploadReadLimit;
using http::WsSession;

namespace {

// The first second the camera's clock cannot hold: 2^32 seconds after 1970.
constexpr double kCameraClockEnd = 4294967296.0;

// The status push interval.
constexpr auto kStatusPeriod = std::chrono::seconds(1);
// Requests of one connection answered at once; further reads wait.
constexpr int kWsParallelRequests = 8;
// Largest side of an on-screen picture.
constexpr int kOsdMaxSide = 500;

// The value under key, keys compared without letter case; null when absent.
const nlohmann::json* FindFold(const nlohmann::json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (record_detail::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A request's "type"; empty when it names none.
std::string TypeOf(const nlohmann::json& msg) {
  const nlohmann::json* type = FindFold(msg, "type");
  return type && type->is_string() ? type->get<std::string>() : "";
}

}  // namespace

void Zweb::SendStatus(const std::weak_ptr<Zweb>& weak, const Context& ctx) {
  while (!ctx.Wait(kStatusPeriod)) {
    auto w = weak.lock();
    if (!w) return;
    {
      MutexLock lock(w->wcMutex);
      if (w->retired_ && w->wsclients.empty()) return;
    }
    w->sendDeviceInfo();
  }
}

// One control-channel connection after its login: the messages it has in hand.
struct Zweb::WsClient {
  std::shared_ptr<WsSession> ws;
  std::string session;  // the login it was opened with
  Mutex mu;
  int running GUARDED_BY(mu) = 0;         // requests being answered
  bool readWaits GUARDED_BY(mu) = false;  // the next read waits for one of them to end
  // On the chain of reads: the firmware upload this connection started, which takes its
  // messages until it ends; it ends with the connection at the latest.
  std::unique_ptr<Upload> upload;
};

void Zweb::processWs(const std::shared_ptr<WsSession>& ws, const std::string& session) {
  {
    MutexLock lock(wcMutex);
    wsclients.insert(ws);
  }
  auto client = std::make_shared<WsClient>();
  client->ws = ws;
  client->session = session;
  ReadNext(client);
}

void Zweb::ReadNext(const std::shared_ptr<WsClient>& client) {
  std::weak_ptr<Zweb> weak = weak_from_this();
  client->ws->AsyncRead([weak, client](Result<std::string> msg, int code) {
    if (auto web = weak.lock()) return web->onWsMessage(client, std::move(msg), code);
    client->ws->Close(1011, "I'm retired");
  });
}

void Zweb::onWsMessage(const std::shared_ptr<WsClient>& client, Result<std::string> msg, int code) {
  const std::shared_ptr<WsSession>& ws = client->ws;
  if (!msg || c_->Ctx.Done()) {
    // A client that leaves, or whose connection breaks, is no fault of the camera's.
    if (!msg && code != 1001 && code != 1005) {
      c_->Log->Debugf("failed to read websocket data: %s", msg.error());
    }
    {
      MutexLock lock(wcMutex);
      wsclients.erase(ws);
    }
    client->upload.reset();
    return ws->Close(1011, "I'm retired");
  }
  if (client->upload) {
    if (!client->upload->Take(*ws, *msg)) client->upload.reset();
    return ReadNext(client);
  }
  if (upload_.Refuse(*ws)) return ReadNext(client);
  // Quiet: the parser's own text quotes the message, which may hold a password, into a log
  // that "get_log" hands out.
  Result<nlohmann::json> j = ParseJsonQuiet(*msg);
  const nlohmann::json* id = j && j->is_object() ? FindFold(*j, "id") : nullptr;
  if (j && !j->is_object()) j = Error::New("cannot unmarshal into Message");
  if (j && id != nullptr && !(id->is_number_integer() || id->is_null())) {
    j = Error::New("json: cannot unmarshal number " + id->dump() +
                   " into Go struct field Message.id of type int");
  }
  if (!j) {
    c_->Log->Errorf("failed to decode json: %s", j.error());
    return ReadNext(client);
  }
  // "update" decides where the connection's next message goes: it is answered before that
  // message is read.
  if (TypeOf(*j) == "update") {
    processWsMsg(client, std::move(*j));
    return ReadNext(client);
  }
  {
    MutexLock lock(client->mu);
    ++client->running;
  }
  // Requests of one connection are answered side by side, a few at a time, on the workers.
  std::weak_ptr<Zweb> weak = weak_from_this();
  auto answer = [weak, client, m = std::make_shared<nlohmann::json>(std::move(*j))] {
    auto web = weak.lock();
    // The request's place goes back however the answer ends, or the connection's reads stall
    // once all its places are lost.
    struct Done {
      const std::shared_ptr<WsClient>& client;
      const std::shared_ptr<Zweb>& web;
      ~Done() {
        bool resume = false;
        {
          MutexLock lock(client->mu);
          --client->running;
          resume = std::exchange(client->readWaits, false);
        }
        if (resume && web) web->ReadNext(client);
      }
    } done{client, web};
    if (web) web->processWsMsg(client, std::move(*m));
  };
  if (!ws->Run(answer)) answer();
  {
    MutexLock lock(client->mu);
    if (client->running >= kWsParallelRequests) {
      client->readWaits = true;
      return;
    }
  }
  ReadNext(client);
}

struct Zweb::WsRequest {
  const std::shared_ptr<WsClient>& client;
  const std::shared_ptr<WsSession>& ws;
  SingleUser& user;
  const nlohmann::json& id;
  const std::string& type;
  const nlohmann::json& data;
  Logger& log;

  void Send(std::string_view state, std::string_view error, nlohmann::json d) const {
    ws->Send(MessageText(Answer(id, type, state, error, std::move(d)), log));
  }
  void Fail(const Error& e) const { Send("error", e.Text(), ""); }
  // "ok" or the error, with an empty answer.
  void Done(const Error& e) const { Send(e ? "error" : "ok", e.Text(), ""); }
};

Zweb::WsAnswer Zweb::wsAnswerFor(std::string_view type) {
  static constexpr std::pair<std::string_view, WsAnswer> kTable[] = {
      {"config", &Zweb::wsConfig},
      {"set", &Zweb::wsSet},
      {"set_users", &Zweb::wsSet},
      {"get_log", &Zweb::wsGetLog},
      {"get_network_info", &Zweb::wsNetworkInfo},
      {"get_res_list", &Zweb::wsResList},
      {"format", &Zweb::wsFormat},
      {"sd_status", &Zweb::wsSdStatus},
      {"check_ftp", &Zweb::wsCheckFtp},
      {"set_time", &Zweb::wsSetTime},
      {"sd_archive", &Zweb::wsSdArchive},
      {"default", &Zweb::wsDefault},
      {"update", &Zweb::wsUpdate},
      {"osd", &Zweb::wsOsd},
      {"reboot", &Zweb::wsReboot},
  };
  for (const auto& [name, answer] : kTable) {
    if (name == type) return answer;
  }
  return nullptr;
}

void Zweb::processWsMsg(const std::shared_ptr<WsClient>& client, nlohmann::json msg) {
  // Judged by the user's account as it is now, not as it was at login.
  std::shared_ptr<SingleUser> user = UserOf(client->session);
  const nlohmann::json* idp = FindFold(msg, "id");
  nlohmann::json id = idp && idp->is_number_integer() ? *idp : nlohmann::json(0);
  std::string type = TypeOf(msg);
  const nlohmann::json* datap = FindFold(msg, "data");
  nlohmann::json data = datap ? *datap : nlohmann::json();
  if (!user) {
    client->ws->Send(MessageText(Answer(id, type, "error", kSessionEnded, ""), *c_->Log));
    return client->ws->Close(kPolicyViolation, std::string(kSessionEnded));
  }
  const WsRequest r{client, client->ws, *user, id, type, data, *c_->Log};

  if (Error e = user->CheckPermissions(type)) {
    warnRefused(*user, type);
    return r.Fail(e);
  }
  if (!data.is_object()) {
    c_->Log->Warn("got request with bad `data` object");
    return r.Fail(ErrIncorrectDataType);
  }
  WsAnswer answer = wsAnswerFor(type);
  if (!answer) return r.Send("error", ErrNotSupport.Text(), nullptr);
  (this->*answer)(r);
}

void Zweb::wsBusAnswer(const WsRequest& r, Result<Value> res, std::string_view failLog) {
  if (!res) {
    if (!failLog.empty()) c_->Log->Errorf(failLog, res.error());
    return r.Fail(res.error());
  }
  if (const auto* ni = res->As<NetInfo>()) return r.Send("ok", "", ToJson(*ni));
  if (const auto* ftp = res->As<CheckFtpAnswer>()) return r.Send("ok", "", ToJson(*ftp));
  if (const auto* s = res->As<std::string>()) return r.Send("ok", "", *s);
  if (const auto* l = res->As<std::vector<StStreamResolutions>>())
    return r.Send("ok", "", ToJson(*l));
  if (const auto* sd = res->As<SdStatus>()) return r.Send("ok", "", ToJson(*sd));
  if (const auto* l = res->As<std::vector<ArchiveVideo>>()) return r.Send("ok", "", ToJson(*l));
  r.Send("ok", "", nullptr);
}

void Zweb::wsConfig(const WsRequest& r) {
  nlohmann::json tree = c_->Cfg->GetRawConfig();
  // The users list is for those who may change it.
  if (r.user.CheckPermissions("set_users")) tree.erase("users");
  r.Send("ok", "", tree);
}

void Zweb::wsSet(const WsRequest& r) {
  if (r.type == "set_users" && (r.data.size() != 1 || !r.data.contains("users"))) {
    c_->Log->Warn("not field 'users' or has bad len");
    return r.Fail(ErrIncorrectDataType);
  }
  if (Error e = auth::CheckChangePermissions(r.user, r.data)) {
    warnRefused(r.user, r.type);
    return r.Fail(e);
  }
  r.Done(c_->Cfg->SetConfig(r.data));
}

void Zweb::wsGetLog(const WsRequest& r) {
  nlohmann::json list = nlohmann::json::array();
  for (const LogData& l : c_->Buf->Logs()) list.push_back(ToJson(l));
  r.Send("ok", "", list);
}

void Zweb::wsNetworkInfo(const WsRequest& r) {
  wsBusAnswer(r, AnyAnswer(c_->ZBus->Call(kNetGetInfo)));
}

void Zweb::wsResList(const WsRequest& r) {
  wsBusAnswer(r, AnyAnswer(c_->ZBus->Call(kStreamdGetVencRes)), "failed to call streamd: %s");
}

void Zweb::wsFormat(const WsRequest& r) {
  wsCardAnswer(r, AnyAnswer(c_->ZBus->Call(kSdcardFormat, true)));
}

void Zweb::wsSdStatus(const WsRequest& r) {
  wsCardAnswer(r, AnyAnswer(c_->ZBus->Call(kSdcardFormat, false)));
}

void Zweb::wsCardAnswer(const WsRequest& r, Result<Value> res) {
  // A failed check knows no state: its error comes with the empty status, so the page reads
  // the same record either way.
  if (!res) return r.Send("error", res.error().Text(), ToJson(SdStatus{}));
  wsBusAnswer(r, std::move(res));
}

void Zweb::wsCheckFtp(const WsRequest& r) {
  wsBusAnswer(r, AnyAnswer(c_->ZBus->Call(kFtpCheckFtp)));
}

void Zweb::wsSetTime(const WsRequest& r) {
  const nlohmann::json* t = FindFold(r.data, "time");
  std::optional<std::chrono::system_clock::time_point> at =
      t && t->is_number() ? ClockTimeFromSeconds(t->get<double>()) : std::nullopt;
  if (!at) {
    c_->Log->Warn("not field 'time' or has bad type");
    return r.Fail(ErrIncorrectDataType);
  }
  // The camera's clock counts unsigned 32-bit seconds from 1970: anything else would wrap.
  const double secs = t->get<double>();
  if (secs <= -1 || secs >= kCameraClockEnd) {
    return r.Fail(
        Error::Wrap(Sprintf("invalid 'time': %v, the clock holds 1970-01-01 to 2106-02-07", secs),
                    ErrIncorrectDataType));
  }
  r.Done(c_->Utils->SetClock(*at, ProcessZone()));
}

void Zweb::wsSdArchive(const WsRequest& r) {
  // A number, or a decimal text, which the index converts as it converts its own times.
  auto time = [](const nlohmann::json* v) -> std::optional<Value> {
    if (v && v->is_number()) return Value(v->get<double>());
    if (v && v->is_string()) return Value(v->get<std::string>());
    return std::nullopt;
  };
  std::optional<Value> from = time(FindFold(r.data, "timeStart"));
  std::optional<Value> to = time(FindFold(r.data, "timeEnd"));
  if (!from || !to) return r.Fail(ErrIncorrectDataType);
  wsBusAnswer(r, AnyAnswer(c_->ZBus->Call(kSdcardArchive, std::move(*from), std::move(*to))));
}

void Zweb::wsDefault(const WsRequest& r) {
  const nlohmann::json* network = FindFold(r.data, "network");
  if (!network || !network->is_boolean()) {
    // A refused request changes nothing: no reset and no restart.
    c_->Log->Warn("not field 'network' or has bad type");
    return r.Fail(ErrIncorrectDataType);
  }
  constexpr auto kFactoryClock = std::chrono::sys_days{std::chrono::year{2022} / 1 / 1};
  if (Error e = c_->Utils->SetClock(kFactoryClock, Zone{"UTC", 0})) c_->Log->Error(e.Text());
  // "network": true keeps the network section; false resets everything.
  r.Done(c_->Cfg->Reset(!network->get<bool>()));
  c_->Utils->StopHovar();
}

void Zweb::wsUpdate(const WsRequest& r) {
  const nlohmann::json* size = FindFold(r.data, "size");
  if (!size || !size->is_number()) {
    c_->Log->Warn("not field 'size' or has bad type");
    return r.Fail(ErrIncorrectDataType);
  }
  std::unique_ptr<Upload> upload = upload_.setUpload(r.ws);
  if (!upload) return r.Fail(ErrDataExist);
  r.client->upload = std::move(upload);
  // Raised before "ready" is queued: the browser sends the image as soon as it reads it.
  r.ws->SetReadLimit(kWsUploadReadLimit);
  r.Send("ready", "", "");
}

void Zweb::wsOsd(const WsRequest& r) {
  nlohmann::json answer = "";
  Error e = setOSD(r.data, &answer);
  r.Send(e ? "error" : "ok", e.Text(), std::move(answer));
}

void Zweb::wsReboot(const WsRequest& r) {
  r.Send("ok", "", nullptr);
  c_->Utils->StopHovar();
}

Error Zweb::setOSD(const nlohmann::json& data, nlohmann::json* answer) {
  auto fail = [this](Error e) {
    c_->Log->Error(e.Text());
    return e;
  };
  const nlohmann::json* osd = FindFold(data, "osd");
  if (!osd || !osd->is_string()) return fail(ErrIncorrectDataType);
  const std::string& url = osd->get_ref<const std::string&>();
  constexpr std::string_view kMark = "base64,";
  size_t at = url.find(kMark);
  if (at == std::string::npos) return fail(ErrNotFound);
  Result<std::vector<uint8_t>> bytes =
      image::DecodePictureText(std::string_view(url).substr(at + kMark.size()));
  if (!bytes) return fail(bytes.error());
  // The header's size is checked before any pixel is decoded.
  Result<image::RgbaImage> image = image::DecodeImage(*bytes, kOsdMaxSide);
  if (!image && !image.error().Is(ErrNotSupport)) return fail(image.error());
  c_->Log->Infof("Format osd image=%v", image::ImageFormat(*bytes));
  if (!image) return fail(image.error());
  Result<nlohmann::json> extra = c_->Cfg->GetExtraData();
  if (!extra) return fail(extra.error());
  // What the display decodes: the file's bytes as standard Base64.
  (*extra)["OsdImg"] = EncodeBase64(*bytes);
  if (Error e = c_->Cfg->SetExtraData(*extra)) return fail(e);
  Result<NoAnswer> res = c_->ZBus->Call(kOsdUpdateImage);
  *answer = nullptr;
  if (!res) return fail(res.error());
  c_->Log->Debug("OSD image update");
  return {};
}

void Zweb::sendDeviceInfo() {
  std::vector<std::shared_ptr<WsSession>> clients;
  {
    MutexLock lock(wcMutex);
    clients.assign(wsclients.begin(), wsclients.end());
  }
  if (clients.empty()) return;
  std::string msg =
      MessageText(Answer(0, "status", "ok", "", ToJson(c_->DevInfo->GetStatus())), *c_->Log);
  // Sent outside the lock: a full queue closes only that client.
  for (const auto& ws : clients) ws->Send(msg);
}

}  // namespace hovar::httpd
