#include "services/snmp/snmp.h"

#include "interfaces/thread_annotations.h"

// The agent library's headers must come in this order.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/snmpUDPDomain.h>
#include <net-snmp/library/large_fd_set.h>
// clang-format on

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "components/run/service_run.h"
#include "interfaces/readers.h"
#include "platform/platform.h"

// The single MIB modules this agent serves: exported by the library, declared in
// none of its headers.
extern "C" {
void init_vacm_vars(void);
void init_system_mib(void);
void init_ifTable(void);
void init_ifXTable(void);
void init_hr_system(void);
void init_hw_mem(void);
void init_hw_fsys(void);
void init_hrh_storage(void);
void init_snmpEngine(void);
}

namespace hovar::snmp {

Oid PrivateRoot() { return {1, 3, 6, 1, 4, 1, kEnterpriseNumber}; }

std::optional<MibValue> PrivateMibLookup(const StatusInfo& s, const Oid& oid, bool next) {
  const Oid root = PrivateRoot();
  auto at = [&](uint32_t sub) {
    Oid o = root;
    o.push_back(sub);
    return o;
  };
  // In OID order; the sub-identifiers follow the status record's field order.
  const std::vector<MibValue> table = {
      {root, "Zorva Corporation"},
      {at(1), s.Dev},
      {at(2), s.SerialNum},
      {at(3), s.MacAddr},
      {at(4), std::to_string(s.Uptime)},
      {at(5), std::to_string(s.Mem)},
      {at(6), std::to_string(s.Time)},
      {at(7), s.WebHash},
      {at(8), s.WebDate},
      {at(9), s.FirmwareHash},
      {at(10), s.FirmwareDate},
  };
  for (const MibValue& v : table) {
    if (next ? std::lexicographical_compare(oid.begin(), oid.end(), v.oid.begin(), v.oid.end())
             : v.oid == oid) {
      return v;
    }
  }
  return std::nullopt;
}

namespace {

namespace fs = std::filesystem;

constexpr char kAppName[] = "hovar";
constexpr char kPublicCommunity[] = "public";
constexpr char kStdSecName[] = "stdSec";
constexpr char kUserGroup[] = "userGroup";

// Fixed access control; the names that come from settings (the standard access
// string, the v3 user) are added through the library's calls, never as text lines.
constexpr const char* kAccessLines[] = {
    "mibs :",  // no MIB modules to load
    "com2sec privSec default public",
    "group privGroup v1 privSec",
    "group privGroup v2c privSec",
    "group stdGroup v1 stdSec",
    "group stdGroup v2c stdSec",
    "view privView included .1.3.6.1.4.1.32473",
    "view stdView included .1.3.6.1.2.1.1",
    "view stdView included .1.3.6.1.2.1.2",
    "view stdView included .1.3.6.1.2.1.31.1.1",
    "view stdView included .1.3.6.1.2.1.25.1",
    "view stdView included .1.3.6.1.2.1.25.2",
    "view userView included .1.3.6.1.4.1.32473",
    "view userView included .1.3.6.1.2.1.1",
    "view userView included .1.3.6.1.2.1.2",
    "view userView included .1.3.6.1.2.1.31.1.1",
    "view userView included .1.3.6.1.2.1.25.1",
    "view userView included .1.3.6.1.2.1.25.2",
    "view userView included .1.3.6.1.6.3.10.2.1",
    "access privGroup \"\" any noauth exact privView none none",
    "access stdGroup \"\" any noauth exact stdView none none",
    "access userGroup \"\" usm priv exact userView none none",
};

std::string ErrnoText(int err) { return std::strerror(err); }

// The library's set-up is process-wide and outlives any one service, so its callbacks reach
// the serving service through these; both are read and written on the agent thread only.
DeviceInfo* g_devInfo = nullptr;
Logger* g_log = nullptr;

int LogCallback(int, int, void* serverArg, void*) {
  auto* msg = static_cast<snmp_log_message*>(serverArg);
  if (g_log == nullptr || msg == nullptr || msg->msg == nullptr) return 0;
  std::string text = msg->msg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return 0;
  Severity level = msg->priority <= LOG_ERR       ? Severity::Error
                   : msg->priority == LOG_WARNING ? Severity::Warning
                   : msg->priority == LOG_DEBUG   ? Severity::Debug
                                                  : Severity::Info;
  g_log->Log(level, "snmp-agent: " + text, std::source_location::current());
  return 0;
}

int PrivateHandler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                   netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  if (reqinfo->mode != MODE_GET && reqinfo->mode != MODE_GETNEXT) return SNMP_ERR_NOERROR;
  const bool next = reqinfo->mode == MODE_GETNEXT;
  // Read at each request, so uptime, memory and time are live.
  const StatusInfo status = g_devInfo != nullptr ? g_devInfo->GetStatus() : StatusInfo{};
  for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
    if (r->processed) continue;
    netsnmp_variable_list* vb = r->requestvb;
    Oid asked(vb->name, vb->name + vb->name_length);
    std::optional<MibValue> v = PrivateMibLookup(status, asked, next);
    if (!v) {
      // GETNEXT past the end: left unset, so the agent goes on to the next subtree.
      if (!next) netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHOBJECT);
      continue;
    }
    if (next) {
      std::vector<oid> name(v->oid.begin(), v->oid.end());
      snmp_set_var_objid(vb, name.data(), name.size());
    }
    snmp_set_var_typed_value(vb, ASN_OCTET_STR, v->text.data(), v->text.size());
  }
  return SNMP_ERR_NOERROR;
}

struct Settings {
  std::string user;
  std::string authPass;
  std::string privPass;
  std::string stdCommunity;
};

// Owns the agent thread; every call into the library runs there.
class Agent {
 public:
  explicit Agent(Components* c) : c_(c) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = StartThread("snmp-agent", [this] { Loop(); });
  }
  ~Agent() {
    Post([this] { quit_ = true; });
    thread_.join();
    if (wake_ >= 0) close(wake_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void Serve(Settings s) {
    Post([this, s = std::move(s)]() mutable {
      Unserve();
      DoServe(s);
      std::fill(s.authPass.begin(), s.authPass.end(), '\0');
      std::fill(s.privPass.begin(), s.privPass.end(), '\0');
    });
  }
  void Stop() {
    Post([this] { Unserve(); });
  }

 private:
  void Post(std::function<void()> fn) {
    {
      MutexLock lock(mu_);
      queue_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    if (wake_ < 0 || write(wake_, &one, sizeof one) < 0) {
      // Without a wake-up descriptor the loop polls its queue.
    }
  }

  void RunQueue() {
    std::deque<std::function<void()>> jobs;
    {
      MutexLock lock(mu_);
      jobs.swap(queue_);
    }
    for (auto& job : jobs) job();
  }

  void Loop() {
    const int ctxFd = c_->Ctx.Fd();
    bool rootDone = false;
    while (!quit_) {
      RunQueue();
      if (quit_) break;
      if (!rootDone && c_->Ctx.Done()) {
        rootDone = true;
        Unserve();
      }
      netsnmp_large_fd_set fds;
      netsnmp_large_fd_set_init(&fds, FD_SETSIZE);
      int numfds = 0;
      int block = 1;
      struct timeval tv {};
      if (serving_) snmp_select_info2(&numfds, &fds, &tv, &block);
      if (wake_ >= 0) {
        NETSNMP_LARGE_FD_SET(wake_, &fds);
        numfds = std::max(numfds, wake_ + 1);
      } else {
        // No wake-up descriptor: look at the queue every 100 ms.
        if (block || tv.tv_sec > 0 || tv.tv_usec > 100000) tv = {0, 100000};
        block = 0;
      }
      if (!rootDone && ctxFd >= 0) {
        NETSNMP_LARGE_FD_SET(ctxFd, &fds);
        numfds = std::max(numfds, ctxFd + 1);
      }
      int n = netsnmp_large_fd_set_select(numfds, &fds, nullptr, nullptr, block ? nullptr : &tv);
      if (n > 0) {
        if (wake_ >= 0 && NETSNMP_LARGE_FD_ISSET(wake_, &fds)) {
          uint64_t count = 0;
          if (read(wake_, &count, sizeof count) < 0) {
            // Nothing to drain.
          }
        }
        if (serving_) snmp_read2(&fds);
      } else if (n == 0) {
        if (serving_) snmp_timeout();
      } else if (errno != EINTR) {
        c_->Log->Errorf("snmp-agent: select: %s", ErrnoText(errno));
      }
      netsnmp_large_fd_set_cleanup(&fds);
      if (serving_) {
        run_alarms();
        netsnmp_check_outstanding_agent_requests();
      }
    }
    Unserve();
    g_log = nullptr;
  }

  // Once per process: the library cannot be set up twice.
  bool SetUpLibrary() {
    static bool done = false;
    static bool ok = false;
    if (done) return ok;
    done = true;
    g_log = c_->Log.get();
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogCallback, nullptr);
    snmp_enable_calllog();

    // Absolute paths: a relative one scatters the library's files.
    std::error_code ec;
    const fs::path state = fs::absolute(platform::MapPath(kStateFolder), ec);
    const fs::path empty = state / "empty";
    fs::create_directories(empty, ec);
    if (ec) {
      c_->Log->Errorf("snmp-agent: create %s: %s", empty.string(), ec.message());
      return false;
    }
    fs::permissions(state, fs::perms::owner_all, ec);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, state.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, empty.c_str());
    // No MIB text files are used; the default list names modules that are not there.
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, empty.c_str());
    netsnmp_set_mib_directory(empty.c_str());
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);  // master
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_MASTER, 0);
    // Not a line per request.
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID,
                           NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);

    // The SMUX module would listen on TCP port 199.
    char noSmux[] = "-smux";
    add_to_init_list(noSmux);
    init_agent(kAppName);
    init_vacm_vars();
    init_system_mib();
    init_ifTable();
    init_ifXTable();
    init_hr_system();
    // The storage table reads these; a walk crashes without them.
    init_hw_mem();
    init_hw_fsys();
    init_hrh_storage();
    init_snmpEngine();

    const Oid root = PrivateRoot();
    std::vector<oid> rootOid(root.begin(), root.end());
    netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
        "zorvaStatus", PrivateHandler, rootOid.data(), rootOid.size(), HANDLER_CAN_RONLY);
    if (reg == nullptr || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
      c_->Log->Error("snmp-agent: cannot register the private subtree");
      return false;
    }
    for (const char* line : kAccessLines) netsnmp_config_remember(const_cast<char*>(line));
    init_snmp(kAppName);
    // The boot count grows at every process start; store it now, not only at exit.
    snmp_store(kAppName);
    ok = true;
    return true;
  }

  void DoServe(const Settings& s) {
    if (!SetUpLibrary()) return;
    g_log = c_->Log.get();
    if (Error err = AddUser(s)) {
      c_->Log->Errorf("snmp-agent: %s", err.Text());
      return;
    }
    if (!s.stdCommunity.empty()) {
      in_addr any{};
      any.s_addr = htonl(INADDR_ANY);
      in_addr mask = any;
      int rc = netsnmp_udp_com2SecEntry_create(&community_, s.stdCommunity.c_str(), kStdSecName,
                                               nullptr, &any, &mask, 0);
      if (rc != C2SE_ERR_SUCCESS) {
        community_ = nullptr;
        c_->Log->Errorf("snmp-agent: standard access string refused (%d)", rc);
        RemoveUser();
        return;
      }
    }
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS,
                          ("udp:" + std::to_string(kPort)).c_str());
    if (init_master_agent() != 0) {
      c_->Log->Errorf("snmp-agent: cannot bind UDP port %d", kPort);
      shutdown_master_agent();
      RemoveAccess();
      return;
    }
    g_devInfo = c_->DevInfo.get();
    serving_ = true;
  }

  void Unserve() {
    if (!serving_) return;
    shutdown_master_agent();
    RemoveAccess();
    g_devInfo = nullptr;
    serving_ = false;
  }

  void RemoveAccess() {
    RemoveUser();
    if (community_ != nullptr) {
      netsnmp_udp_com2SecList_remove(community_);
      netsnmp_udp_com2Sec_free(community_);
      community_ = nullptr;
    }
  }

  // The one v3 user: MD5 authentication, DES privacy, keys localised to our engine.
  Error AddUser(const Settings& s) {
    if (s.user.size() > 32) return Error::New("the user name is longer than 32 characters");
    u_char engineID[SNMP_MAXBUF_SMALL];
    int idLen = snmpv3_get_engineID(engineID, sizeof engineID);
    if (idLen <= 0) return Error::New("no engine ID");
    struct usmUser* u = usm_create_user();
    if (u == nullptr) return Error::New("out of memory");
    u->name = strdup(s.user.c_str());
    u->secName = strdup(s.user.c_str());
    u->engineID = static_cast<u_char*>(netsnmp_memdup(engineID, static_cast<size_t>(idLen)));
    u->engineIDLen = static_cast<size_t>(idLen);
    SNMP_FREE(u->authProtocol);
    u->authProtocol = snmp_duplicate_objid(usmHMACMD5AuthProtocol, USM_AUTH_PROTO_MD5_LEN);
    u->authProtocolLen = USM_AUTH_PROTO_MD5_LEN;
    SNMP_FREE(u->privProtocol);
    u->privProtocol = snmp_duplicate_objid(usmDESPrivProtocol, USM_PRIV_PROTO_DES_LEN);
    u->privProtocolLen = USM_PRIV_PROTO_DES_LEN;
    u->userStorageType = ST_READONLY;  // never written to the state file
    u->userStatus = RS_ACTIVE;
    auto localKey = [&](const std::string& pass, u_char** key, size_t* keyLen) {
      u_char ku[SNMP_MAXBUF_SMALL];
      size_t kuLen = sizeof ku;
      int rc = generate_Ku(u->authProtocol, static_cast<u_int>(u->authProtocolLen),
                           reinterpret_cast<const u_char*>(pass.data()), pass.size(), ku, &kuLen);
      if (rc == SNMPERR_SUCCESS) {
        *keyLen = SNMP_MAXBUF_SMALL;
        *key = static_cast<u_char*>(malloc(*keyLen));
        rc = *key == nullptr ? SNMPERR_GENERR
                             : generate_kul(u->authProtocol, static_cast<u_int>(u->authProtocolLen),
                                            u->engineID, u->engineIDLen, ku, kuLen, *key, keyLen);
      }
      explicit_bzero(ku, sizeof ku);
      return rc == SNMPERR_SUCCESS;
    };
    if (u->name == nullptr || u->secName == nullptr || u->engineID == nullptr ||
        u->authProtocol == nullptr || u->privProtocol == nullptr ||
        !localKey(s.authPass, &u->authKey, &u->authKeyLen) ||
        !localKey(s.privPass, &u->privKey, &u->privKeyLen)) {
      usm_free_user(u);
      return Error::New("cannot make the v3 user's keys");
    }
    usm_add_user(u);
    userName_ = s.user;

    // Its access group; an entry made for an earlier name stays, harmless without its user.
    if (vacm_getGroupEntry(SNMP_SEC_MODEL_USM, s.user.c_str()) == nullptr) {
      struct vacm_groupEntry* g = vacm_createGroupEntry(SNMP_SEC_MODEL_USM, s.user.c_str());
      if (g != nullptr) {
        snprintf(g->groupName, sizeof g->groupName, "%s", kUserGroup);
        g->storageType = ST_READONLY;
        g->status = RS_ACTIVE;
      }
    }
    return Error();
  }

  void RemoveUser() {
    if (userName_.empty()) return;
    u_char engineID[SNMP_MAXBUF_SMALL];
    int idLen = snmpv3_get_engineID(engineID, sizeof engineID);
    struct usmUser* u =
        usm_get_user(engineID, static_cast<size_t>(std::max(idLen, 0)), userName_.c_str());
    if (u != nullptr) {
      usm_remove_user(u);
      usm_free_user(u);
    }
    userName_.clear();
  }

  Components* const c_;
  int wake_ = -1;
  Thread thread_;
  Mutex mu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  // The rest belongs to the agent thread.
  bool quit_ = false;
  bool serving_ = false;
  std::string userName_;
  com2SecEntry* community_ = nullptr;
};

Error CheckConfig(const nlohmann::json& requested) {
  Result<SnmpConfig> cfg = FromJson<SnmpConfig>(requested);
  if (!cfg) return cfg.error();
  for (const auto& [key, value] :
       {std::pair{"authpass", &cfg->AuthPass}, std::pair{"privpass", &cfg->PrivacyPass}}) {
    if (!value->empty() && value->size() < kMinPassPhrase) {
      return Errorf("%s: a pass phrase needs at least %d characters", key,
                    static_cast<int>(kMinPassPhrase));
    }
  }
  return Error();
}

// Thread-safety: Start, Stop and the change handler may run concurrently; the
// runs, one at a time, belong to run_ and only post to the agent thread, which
// runs the posts in order.
class Snmp final : public Service {
 public:
  explicit Snmp(Components* c)
      : c_(c),
        agent_(c),
        run_(
            c->Ctx, "snmp-restart", [this](const ServiceRun::Run&) { Run(); },
            [this] { agent_.Stop(); }) {}

  void Start() override { run_.Start(); }

  // No Serve is posted after the run has ended, so the agent stays stopped.
  void Stop() override {
    run_.Stop();
    agent_.Stop();
    c_->Log->Debug("SNMP service stop");
  }

  // The change handler: the agent stops and serves the new settings; the caller is
  // answered at once.
  Error Restart() {
    run_.Restart();
    return Error();
  }

 private:
  void Run() {
    c_->Log->Info("starting SNMP service");
    Result<SnmpConfig> cfg = ReadSection<SnmpConfig>(*c_->Cfg, "snmp");
    if (!cfg) {
      c_->Log->Errorf("snmp-agent: %s", cfg.error().Text());
      return;
    }
    bool enabled = cfg->Enabled;
    if (enabled && (cfg->Username.empty() || cfg->AuthPass.empty() || cfg->PrivacyPass.empty())) {
      c_->Log->Error("no SNMP security settings are set");
      enabled = false;
    }
    if (!enabled) {
      c_->Log->Info("SNMP disabled");
      return;
    }
    agent_.Serve({cfg->Username, cfg->AuthPass, cfg->PrivacyPass, cfg->StdCommunity});
  }

  Components* const c_;
  Agent agent_;
  // Last: its runs end before the agent goes.
  ServiceRun run_;
};

}  // namespace

std::shared_ptr<Service> NewSnmp(Components* c) {
  auto service = std::make_shared<Snmp>(c);
  std::weak_ptr<Snmp> weak = service;
  c->Cfg->SetChecker("snmp", CheckConfig);
  c->Cfg->SetHandler("snmp", [weak]() -> Error {
    auto s = weak.lock();
    return s ? s->Restart() : Error();
  });
  return service;
}

}  // namespace hovar::snmp
