// User accounts (section "users"), reboot and factory default.
#include "services/onvif/srv_users.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "components/auth/auth.h"
#include "interfaces/record.h"
#include "platform/platform.h"
#include "services/onvif/srv_reply.h"
#include "services/onvif/ws_discovery.h"

namespace hovar::onvif {
namespace {

using soap::Reply;
using soap::Request;
using soap::XmlWriter;
using UserList = std::vector<UserConfigType>;

constexpr std::string_view kUsersSection = "users";

std::string RoleOfLevel(std::string_view level) {
  if (level == "Administrator") return "admin";
  if (level == "Operator") return "operator";
  return "user";
}

std::string_view LevelOfRole(std::string_view role) {
  if (role == "admin") return "Administrator";
  if (role == "operator") return "Operator";
  return "User";
}

Reply Refuse(std::string_view subcode, std::string_view subSubcode, std::string_view reason) {
  return Reply::Failed(soap::MkFaultRespond("Sender", subcode, subSubcode, reason),
                       Error::New(std::string(reason)));
}

Reply UsernameMissing() {
  return Refuse("ter:InvalidArgVal", "ter:UsernameMissing", "username not recognized");
}

// The text of a field of one request entry (the last match); nullopt when absent.
std::optional<std::string> Field(const pugi::xml_node& entry, std::string_view name) {
  std::vector<pugi::xml_node> found = soap::FindAll(entry, name);
  if (found.empty()) return std::nullopt;
  return soap::ElementText(found.back());
}

// What a change of the list gives: whether it changed anything, or the
// refusal that ends the request with nothing stored.
using Change = std::variant<bool, Reply>;

// Reads the list, lets change work on it and stores it when changed, in one
// update of the store, so that concurrent changes (a web "set_users" too) lose nothing.
Reply ChangeUsers(OnvifService& s, const Request& req, std::string_view response,
                  const std::function<Change(UserList&)>& change) {
  Components& c = s.components();
  // The access class admits a role by its name; what it may change is in its permissions.
  if (!req.caller() ||
      auth::CheckChangePermissions(*req.caller(), {{std::string(kUsersSection), nullptr}})) {
    return Refuse("ter:OperationProhibited", "", "Operation not Permitted");
  }
  std::optional<Reply> failed =
      UpdateSection(c, kUsersSection, [&](const nlohmann::json& section) -> SectionEdit {
        if (!section.is_array()) return Reply::Failed(Errorf("%s is not array", kUsersSection));
        UserList users;
        if (Error e = ReadJson(section, users, "UserConfigType")) return Reply::Failed(e);
        Change result = change(users);
        if (Reply* refused = std::get_if<Reply>(&result)) return std::move(*refused);
        if (!std::get<bool>(result)) return nlohmann::json();
        return nlohmann::json(ToJson(users));
      });
  if (failed) {
    // The store keeps an administrator in the list; the client learns why it was refused.
    if (failed->err.Is(auth::ErrNoAdministrator())) {
      return Refuse("ter:InvalidArgVal", "ter:FixedUser",
                    "the last administrator cannot be deleted or demoted");
    }
    return std::move(*failed);
  }
  XmlWriter w;
  OpenResponse(w, response);
  return Reply::Ok(w.Take());
}

// The plain login of a stored entry; nullopt when it cannot be unscrambled.
std::optional<std::string> PlainLogin(Components& c, const UserConfigType& u) {
  Result<std::string> login = c.Utils->UserDecrypt(u.User, u.Password);
  if (!login) return std::nullopt;
  return std::move(*login);
}

// Whether some entry of the list is the named user. The list is the one
// being changed, so a name is found even when its role is missing from
// "roles" or it was added earlier in the same request.
bool Holds(Components& c, const UserList& users, std::string_view name) {
  for (const UserConfigType& u : users) {
    if (PlainLogin(c, u) == name) return true;
  }
  return false;
}

}  // namespace

Reply fGetUsers(OnvifService& s, const Request&) {
  Components& c = s.components();
  Result<std::vector<std::string>> logins = c.ConfigAuth->GetUsers();
  if (!logins) return Reply::Failed(logins.error());
  XmlWriter w;
  OpenResponse(w, "tds:GetUsersResponse");
  for (const std::string& login : *logins) {
    Result<std::shared_ptr<SingleUser>> user = c.ConfigAuth->LookupUser(login);
    if (!user) continue;
    w.Open("tds:User").Element("Username", login);
    w.Element("UserLevel", LevelOfRole((*user)->GetRole())).Close();
  }
  return Reply::Ok(w.Take());
}

Reply fCreateUsers(OnvifService& s, const Request& req) {
  Components& c = s.components();
  return ChangeUsers(s, req, "tds:CreateUsersResponse", [&](UserList& users) -> Change {
    bool added = false;
    for (const pugi::xml_node& entry : soap::FindAll(req.content(), "User")) {
      std::optional<std::string> name = Field(entry, "Username");
      std::optional<std::string> password = Field(entry, "Password");
      // An account without a name or password could never log in, or would
      // log in with nothing.
      if (!name || name->empty()) return InvalidArg(Error::New("User without Username"));
      if (!password || password->empty()) return InvalidArg(Error::New("User without Password"));
      if (Holds(c, users, *name)) {
        return Refuse("ter:OperationProhibited", "ter:UsernameClash", "Username already exists");
      }
      if (users.size() >= kMaxUsers) {
        return Refuse("ter:Action", "ter:TooManyUsers",
                      "maximum number of supported users exceeded");
      }
      if (name->size() > kMaxUsernameBytes) {
        return Refuse("ter:OperationProhibited", "ter:UsernameTooLong", "the username is too long");
      }
      if (password->size() > kMaxPasswordBytes) {
        return Refuse("ter:OperationProhibited", "ter:PasswordTooLong", "the password is too long");
      }
      Result<std::string> login = c.Utils->UserEncrypt(*name, *password);
      Result<std::string> scrambled = c.Utils->PasswordEncrypt(*name, *password);
      if (!login || !scrambled) continue;
      users.push_back({*login, *scrambled, RoleOfLevel(Field(entry, "UserLevel").value_or(""))});
      added = true;
    }
    return added;
  });
}

Reply fDeleteUsers(OnvifService& s, const Request& req) {
  Components& c = s.components();
  return ChangeUsers(s, req, "tds:DeleteUsersResponse", [&](UserList& users) -> Change {
    std::vector<bool> marked(users.size(), false);
    bool any = false;
    for (const std::string& name : req.Texts("Username")) {
      if (!Holds(c, users, name)) return UsernameMissing();
      for (size_t i = 0; i < users.size(); ++i) {
        if (PlainLogin(c, users[i]) == name) marked[i] = any = true;
      }
    }
    UserList kept;
    for (size_t i = 0; i < users.size(); ++i) {
      if (!marked[i]) kept.push_back(std::move(users[i]));
    }
    users = std::move(kept);
    return any;
  });
}

Reply fSetUser(OnvifService& s, const Request& req) {
  Components& c = s.components();
  return ChangeUsers(s, req, "tds:SetUserResponse", [&](UserList& users) -> Change {
    bool changed = false;
    for (const pugi::xml_node& entry : soap::FindAll(req.content(), "User")) {
      std::optional<std::string> name = Field(entry, "Username");
      if (!name || name->empty()) return InvalidArg(Error::New("User without Username"));
      if (!Holds(c, users, *name)) return UsernameMissing();
      std::optional<std::string> password = Field(entry, "Password");
      std::optional<std::string> level = Field(entry, "UserLevel");
      for (UserConfigType& u : users) {
        if (PlainLogin(c, u) != *name) continue;
        Result<std::string> current = c.Utils->PasswordDecrypt(u.User, u.Password);
        if (current && password && *password != *current) {
          if (password->empty()) return InvalidArg(Error::New("empty Password"));
          if (password->size() > kMaxPasswordBytes) {
            return Refuse("ter:OperationProhibited", "ter:PasswordTooLong",
                          "the password is too long");
          }
          // Each field is the other's key: both change or neither, or the
          // entry could no longer be unscrambled.
          Result<std::string> scrambled = c.Utils->PasswordEncrypt(*name, *password);
          Result<std::string> login = c.Utils->UserEncrypt(*name, *password);
          if (scrambled && login) {
            u.Password = std::move(*scrambled);
            u.User = std::move(*login);
            changed = true;
          }
        }
        if (level && RoleOfLevel(*level) != u.Role) {
          u.Role = RoleOfLevel(*level);
          changed = true;
        }
      }
    }
    return changed;
  });
}

Reply fSystemReboot(OnvifService& s, const Request&) {
  Components* c = &s.components();
  if (c->Utils->PlatformIs() != 0) {
    c->Log->Warn("reboot requested by ONVIF");
    s.netWriter().Later(kRebootDelay, [c] {
      if (Error e = platform::Reboot()) c->Log->Error(e.Text());
    });
  } else {
    s.netWriter().Later(kRebootHelloDelay, [&s] {
      if (Error e = sendHello(s)) s.components().Log->Error(e.Text());
    });
  }
  return Reply::Ok("<SystemRebootResponse xmlns=\"" + std::string(soap::kNsDevice) +
                   "\"><Message>Rebooting</Message></SystemRebootResponse>");
}

Reply fSetSystemFactoryDefault(OnvifService& s, const Request& req) {
  // Only the exact "Hard" drops the user's file; anything else keeps the network.
  const bool hard = req.Text("FactoryDefault") == "Hard";
  if (Error e = s.components().Cfg->Reset(hard)) return Reply::Failed(e);
  return Reply::Ok("<tds:SetSystemFactoryDefaultResponse></tds:SetSystemFactoryDefaultResponse>");
}

}  // namespace hovar::onvif
