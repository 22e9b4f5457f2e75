// The agent module: everything that calls into the SNMP agent library. The
// library keeps global state and is not thread-safe; every call here runs on the
// service's one agent thread.
#include "services/snmp/agent_module.h"

// The agent library's headers must come in this order.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/snmpUDPDomain.h>
#include <net-snmp/library/large_fd_set.h>
// clang-format on

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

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
namespace {

namespace fs = std::filesystem;

constexpr char kAppName[] = "hovar";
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

// The library's set-up is process-wide and outlives any one engine, so its callbacks
// reach the current engine's host through this; read and written on the agent thread only.
AgentHost* g_host = nullptr;
// Whether the private subtree may be answered: only while serving.
bool g_serving = false;

void Say(Severity level, const std::string& text) {
  if (g_host != nullptr) g_host->Log(level, "snmp-agent: " + text);
}

int LogCallback(int, int, void* serverArg, void*) {
  auto* msg = static_cast<snmp_log_message*>(serverArg);
  if (msg == nullptr || msg->msg == nullptr) return 0;
  std::string text = msg->msg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return 0;
  Severity level = msg->priority <= LOG_ERR       ? Severity::Error
                   : msg->priority == LOG_WARNING ? Severity::Warning
                   : msg->priority == LOG_DEBUG   ? Severity::Debug
                                                  : Severity::Info;
  Say(level, text);
  return 0;
}

int PrivateHandler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                   netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  if (reqinfo->mode != MODE_GET && reqinfo->mode != MODE_GETNEXT) return SNMP_ERR_NOERROR;
  const bool next = reqinfo->mode == MODE_GETNEXT;
  for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
    if (r->processed) continue;
    netsnmp_variable_list* vb = r->requestvb;
    Oid asked(vb->name, vb->name + vb->name_length);
    // Read at each request, so uptime, memory and time are live.
    std::optional<MibValue> v =
        g_host != nullptr && g_serving ? g_host->Lookup(asked, next) : std::nullopt;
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

// Once per process: the library cannot be set up twice.
bool SetUpLibrary(const fs::path& state) {
  static bool done = false;
  static bool ok = false;
  if (done) return ok;
  done = true;
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogCallback, nullptr);
  snmp_enable_calllog();

  std::error_code ec;
  const fs::path empty = state / "empty";
  fs::create_directories(empty, ec);
  if (ec) {
    Say(Severity::Error, "create " + empty.string() + ": " + ec.message());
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
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS,
                         1);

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
    Say(Severity::Error, "cannot register the private subtree");
    return false;
  }
  for (const char* line : kAccessLines) netsnmp_config_remember(const_cast<char*>(line));
  init_snmp(kAppName);
  // The boot count grows at every process start; store it now, not only at exit.
  snmp_store(kAppName);
  ok = true;
  return true;
}

class Engine final : public AgentEngine {
 public:
  Engine(AgentHost* host, fs::path state) : state_(std::move(state)) { g_host = host; }
  ~Engine() override {
    Unserve();
    g_host = nullptr;
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Serve(const AgentSettings& s) override {
    Unserve();
    if (!SetUpLibrary(state_)) return;
    if (!AddUser(s)) return;
    if (!s.stdCommunity.empty()) {
      in_addr any{};
      any.s_addr = htonl(INADDR_ANY);
      in_addr mask = any;
      int rc = netsnmp_udp_com2SecEntry_create(&community_, s.stdCommunity.c_str(), kStdSecName,
                                               nullptr, &any, &mask, 0);
      if (rc != C2SE_ERR_SUCCESS) {
        community_ = nullptr;
        Say(Severity::Error, "standard access string refused (" + std::to_string(rc) + ")");
        RemoveUser();
        return;
      }
    }
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS,
                          ("udp:" + std::to_string(kPort)).c_str());
    if (init_master_agent() != 0) {
      Say(Severity::Error, "cannot bind UDP port " + std::to_string(kPort));
      shutdown_master_agent();
      RemoveAccess();
      return;
    }
    g_serving = true;
  }

  void Unserve() override {
    if (!g_serving) return;
    shutdown_master_agent();
    RemoveAccess();
    g_serving = false;
  }

  void Wait(std::span<const int> also, int maxWaitMs) override {
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, FD_SETSIZE);
    int numfds = 0;
    int block = 1;
    struct timeval tv {};
    if (g_serving) snmp_select_info2(&numfds, &fds, &tv, &block);
    for (int fd : also) {
      NETSNMP_LARGE_FD_SET(fd, &fds);
      numfds = std::max(numfds, fd + 1);
    }
    if (maxWaitMs >= 0) {
      const long maxUs = 1000L * maxWaitMs;
      if (block || tv.tv_sec * 1000000L + tv.tv_usec > maxUs)
        tv = {maxUs / 1000000, maxUs % 1000000};
      block = 0;
    }
    int n = netsnmp_large_fd_set_select(numfds, &fds, nullptr, nullptr, block ? nullptr : &tv);
    if (n > 0) {
      if (g_serving) snmp_read2(&fds);
    } else if (n == 0) {
      if (g_serving) snmp_timeout();
    } else if (errno != EINTR) {
      Say(Severity::Error, std::string("select: ") + std::strerror(errno));
    }
    netsnmp_large_fd_set_cleanup(&fds);
    if (g_serving) {
      run_alarms();
      netsnmp_check_outstanding_agent_requests();
    }
  }

 private:
  void RemoveAccess() {
    RemoveUser();
    if (community_ != nullptr) {
      netsnmp_udp_com2SecList_remove(community_);
      netsnmp_udp_com2Sec_free(community_);
      community_ = nullptr;
    }
  }

  // The one v3 user: MD5 authentication, DES privacy, keys localised to our engine.
  bool AddUser(const AgentSettings& s) {
    auto refuse = [](const std::string& why) {
      Say(Severity::Error, why);
      return false;
    };
    if (s.user.size() > 32) return refuse("the user name is longer than 32 characters");
    u_char engineID[SNMP_MAXBUF_SMALL];
    int idLen = snmpv3_get_engineID(engineID, sizeof engineID);
    if (idLen <= 0) return refuse("no engine ID");
    struct usmUser* u = usm_create_user();
    if (u == nullptr) return refuse("out of memory");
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
      return refuse("cannot make the v3 user's keys");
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
    return true;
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

  const fs::path state_;
  std::string userName_;
  com2SecEntry* community_ = nullptr;
};

}  // namespace
}  // namespace hovar::snmp

// The module's one export (the rest is hidden), checked against AgentEntry.
extern "C" __attribute__((visibility("default"))) hovar::snmp::AgentEngine* hovar_snmp_agent_new_v1(
    hovar::snmp::AgentHost* host, const char* stateFolder) {
  static_assert(std::is_same_v<decltype(&hovar_snmp_agent_new_v1), hovar::snmp::AgentEntry>);
  return new hovar::snmp::Engine(host, stateFolder);
}
