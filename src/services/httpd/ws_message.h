// The control channel's message record as it goes out, and its text.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "interfaces/interfaces.h"

namespace hovar::httpd {

// An answer: the request's id and type, an empty session, the state, the error text (empty
// without one) and the data.
nlohmann::json Answer(const nlohmann::json& id, std::string_view type, std::string_view state,
                      std::string_view error, nlohmann::json data);

// The text of a message as the configuration is written: whole numbers without a fraction,
// bytes that are not UTF-8 (stored text passed through from outside) replaced by U+FFFD. A value
// JSON cannot hold (NaN) is logged and gives an empty text.
std::string MessageText(const nlohmann::json& msg, Logger& log);

}  // namespace hovar::httpd
