// The settings that hold secrets, for every line that logs settings: a log ring is handed to
// any user permitted to read it.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

namespace hovar {

// Replaces, in sections (section name -> value, as the configuration store takes them), the value
// of every secret setting with "***": the keys the sections' records hold secrets under (SNMP
// passphrases and community, the passwords of the FTP, PPPoE and DDNS accounts, the stored
// logins and passwords of the users), and a key named "password" in any section and at any
// depth. Names compare without letter case, as the records read them. A value that is not an
// object is searched for "password" keys only.
void MaskSecretSettings(nlohmann::json& sections);

inline constexpr const char* kMaskedSecret = "***";

}  // namespace hovar
