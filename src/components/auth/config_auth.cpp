#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "components/auth/auth.h"
#include "interfaces/fmt.h"
#include "interfaces/record.h"

namespace hovar::auth {
namespace {

constexpr std::string_view kUsersSection = "users";
constexpr std::string_view kRolesSection = "roles";

// A role's list holding only this entry allows every command.
constexpr std::string_view kAnyCommand = "*";
// Writing the whole user list is never reported to the web interface as a
// permission: it has its own page.
constexpr std::string_view kSetUsersCommand = "set_users";
constexpr std::string_view kSetCommand = "set";

// One entry of section "roles".
struct Roles {
  std::vector<std::string> Permissions;
  static constexpr std::string_view kTypeName = "auth.Roles";
  static constexpr auto Fields() {
    return std::make_tuple(Field("Permissions", "permissions", &Roles::Permissions));
  }
};

using RoleTable = std::map<std::string, Roles>;

bool AllowsEverything(const std::vector<std::string>& permissions) {
  return permissions.size() == 1 && permissions[0] == kAnyCommand;
}

// What SendPermissions writes.
struct RolePermissions {
  std::string Role;
  std::vector<std::string> Perm;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Role", "role", &RolePermissions::Role),
                           Field("Perm", "permissions", &RolePermissions::Perm));
  }
};

using UserList = std::vector<UserConfigType>;

Result<UserList> ReadUsers(const nlohmann::json& value) {
  UserList users;
  if (Error e = ReadJson(value, users, "UserConfigType")) return e;
  return users;
}

// Thread-safety: see SingleUser; only the session set changes.
class User final : public SingleUser {
 public:
  User(std::string login, UserConfigType entry, std::vector<std::string> permissions,
       std::shared_ptr<Credentials> credentials)
      : login_(std::move(login)),
        entry_(std::move(entry)),
        permissions_(std::move(permissions)),
        credentials_(std::move(credentials)) {}

  Error CheckPermissions(std::string_view command) override {
    if (AllowsEverything()) return {};
    if (std::find(permissions_.begin(), permissions_.end(), command) != permissions_.end())
      return {};
    Result<std::string> login = credentials_->UserDecrypt(entry_.User, entry_.Password);
    if (!login) return login.error();
    return Errorf("permission denied for user %s with role %s to command %s", *login, entry_.Role,
                  command);
  }

  void DelSessionID(std::string_view id) override { sessions_.erase(std::string(id)); }

  std::string GetPassword() override {
    return credentials_->PasswordDecrypt(entry_.User, entry_.Password).value_or("");
  }

  std::string GetRole() override { return entry_.Role; }

  std::string GetUser() override { return entry_.User; }

  Error SendPermissions(Writer& w) override {
    RolePermissions answer{entry_.Role, {}};
    std::copy_if(permissions_.begin(), permissions_.end(), std::back_inserter(answer.Perm),
                 [](const std::string& p) { return p != kSetUsersCommand; });
    const std::string body = ToJsonText(answer);
    Result<size_t> n = w.Write(body);
    if (!n) return n.error();
    if (*n != body.size()) return Error::New("short write");
    return {};
  }

  void SetSessionID(std::string_view id) override { sessions_.emplace(id); }

  std::string GetLogin() override { return login_; }

  bool AllowsEverything() override { return auth::AllowsEverything(permissions_); }

 private:
  // Constant after construction.
  const std::string login_;     // plain
  const UserConfigType entry_;  // login and password as stored (scrambled)
  const std::vector<std::string> permissions_;
  const std::shared_ptr<Credentials> credentials_;

  // Changed by the holder only.
  std::unordered_set<std::string> sessions_;
};

// Thread-safety: safe for concurrent use. Every call reads section "users"
// into a list of its own, so calls share nothing that changes.
class UserStore final : public ConfigAuth {
 public:
  UserStore(std::shared_ptr<Config> cfg, std::shared_ptr<Credentials> credentials, RoleTable roles)
      : cfg_(std::move(cfg)), credentials_(std::move(credentials)), roles_(std::move(roles)) {}

  Result<std::vector<std::string>> GetUsers() override {
    Result<UserList> users = LoadUsers();
    if (!users) return users.error();
    std::vector<std::string> logins;
    for (const UserConfigType& u : *users) {
      if (Result<std::string> login = credentials_->UserDecrypt(u.User, u.Password))
        logins.push_back(std::move(*login));
    }
    return logins;
  }

  Result<std::shared_ptr<SingleUser>> LookupUser(std::string_view login) override {
    Result<UserList> users = LoadUsers();
    if (!users) return users.error();
    for (UserConfigType& u : *users) {
      // An entry that cannot be unscrambled ends the search: it may stand for
      // the wanted user, and then a later match would not be the first.
      Result<std::string> plain = credentials_->UserDecrypt(u.User, u.Password);
      if (!plain) return plain.error();
      if (*plain != login) continue;
      auto role = roles_.find(u.Role);
      if (role == roles_.end()) return Error::Wrap("role in config", ErrNotFound);
      return std::shared_ptr<SingleUser>(std::make_shared<User>(std::move(*plain), std::move(u),
                                                                role->second.Permissions, credentials_));
    }
    return Error::Wrap("user from config", ErrNotFound);
  }

 private:
  Result<UserList> LoadUsers() {
    Result<nlohmann::json> section = cfg_->GetConfigArray(kUsersSection);
    if (!section) return section.error();
    return ReadUsers(*section);
  }

  // Constant after construction.
  const std::shared_ptr<Config> cfg_;
  const std::shared_ptr<Credentials> credentials_;
  const RoleTable roles_;  // read once: a change of "roles" applies after a restart
};

}  // namespace

// Made on first use: ErrNotSupport belongs to another file's start-up.
const Error& ErrNoAdministrator() {
  static const Error e = Error::Wrap("users without an administrator", ErrNotSupport);
  return e;
}

// Shape only: duplicates, empty names and unknown roles are accepted.
Error CheckUsers(const nlohmann::json& requested) { return ReadUsers(requested).error(); }

namespace {

// A list without an administrator locks everyone out of the user list until a
// factory reset: nobody could log in to put one back.
Error CheckUsersKeepAdministrator(const nlohmann::json& requested, const RoleTable& roles) {
  Result<UserList> users = ReadUsers(requested);
  if (!users) return users.error();
  for (const UserConfigType& u : *users) {
    auto role = roles.find(u.Role);
    if (role != roles.end() && AllowsEverything(role->second.Permissions)) return {};
  }
  return ErrNoAdministrator();
}

}  // namespace

Error CheckChangePermissions(SingleUser& user, const nlohmann::json& change) {
  if (Error e = user.CheckPermissions(kSetCommand)) return e;
  if (change.contains(kUsersSection)) {
    if (Error e = user.CheckPermissions(kSetUsersCommand)) return e;
  }
  // Roles decide every other permission, so only an administrator sets them.
  if (change.contains(kRolesSection) && !user.AllowsEverything()) {
    return Errorf("permission denied for user %s with role %s to change section %s",
                  user.GetLogin(), user.GetRole(), kRolesSection);
  }
  return {};
}

Result<std::shared_ptr<ConfigAuth>> NewConfigAuth(std::shared_ptr<Config> cfg,
                                                  std::shared_ptr<Credentials> credentials) {
  Result<nlohmann::json> section = cfg->GetConfig(kRolesSection);
  if (!section) return Error::Wrap(Sprintf("section %s", kRolesSection), section.error());
  RoleTable roles;
  if (Error e = ReadJson(*section, roles, "Roles")) {
    return Error::Wrap(Sprintf("section %s", kRolesSection), e);
  }
  cfg->SetChecker(kUsersSection, [roles](const nlohmann::json& requested) {
    return CheckUsersKeepAdministrator(requested, roles);
  });
  return std::shared_ptr<ConfigAuth>(
      std::make_shared<UserStore>(cfg, std::move(credentials), std::move(roles)));
}

}  // namespace hovar::auth
