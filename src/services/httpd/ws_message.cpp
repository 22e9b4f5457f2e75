/*
 * Builds the control channel's outgoing records and turns them into text, logging a record that
 * cannot be serialized.
 */
#include "services/httpd/ws_message.h"

#include <utility>

#include "components/config/config_json.h"

namespace hovar::httpd {

nlohmann::json Answer(const nlohmann::json& id, std::string_view type, std::string_view state,
                      std::string_view error, nlohmann::json data) {
  return {{"id", id},       {"session", ""},  {"type", type},
          {"state", state}, {"error", error}, {"data", std::move(data)}};
}

std::string MessageText(const nlohmann::json& msg, Logger& log) {
  Result<std::string> text = config::SerializeCompact(msg);
  if (!text) {
    log.Errorf("failed generate reply answer json marshal err: %s", text.error());
    return "";
  }
  // Moves the string out of the Result, so a long answer such as a log list is not copied.
  return std::move(*text);
}

}  // namespace hovar::httpd
