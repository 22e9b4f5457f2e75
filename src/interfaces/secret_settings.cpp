#include "interfaces/secret_settings.h"

#include <array>
#include <string_view>

#include "interfaces/record.h"

namespace hovar {
namespace {

struct SecretSetting {
  std::string_view section;
  std::string_view key;
};

// Kept beside the records' own field tables: a secret field added there belongs here too.
constexpr std::array kSecretSettings = {
    SecretSetting{"snmp", "authpass"},
    SecretSetting{"snmp", "privpass"},
    SecretSetting{"snmp", "std_community"},
    SecretSetting{"ftp", "password"},
    SecretSetting{"pppoe", "password"},
    SecretSetting{"ddns", "password"},
    // The stored login is scrambled with the password mixed in: it tells of the password.
    SecretSetting{"users", "login"},
    SecretSetting{"users", "password"},
};

constexpr std::string_view kAnySectionSecret = "password";

bool IsSecret(std::string_view section, std::string_view key) {
  if (record_detail::EqualFold(key, kAnySectionSecret)) return true;
  for (const SecretSetting& s : kSecretSettings) {
    if (record_detail::EqualFold(section, s.section) && record_detail::EqualFold(key, s.key)) {
      return true;
    }
  }
  return false;
}

void MaskIn(std::string_view section, nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, v] : value.items()) {
      if (IsSecret(section, key)) {
        v = kMaskedSecret;
      } else {
        MaskIn(section, v);
      }
    }
  } else if (value.is_array()) {
    for (nlohmann::json& v : value) MaskIn(section, v);
  }
}

}  // namespace

void MaskSecretSettings(nlohmann::json& sections) {
  if (!sections.is_object()) return MaskIn("", sections);
  for (auto& [name, value] : sections.items()) {
    if (IsSecret("", name)) {
      value = kMaskedSecret;
    } else {
      MaskIn(name, value);
    }
  }
}

}  // namespace hovar
