// The configuration store: one JSON tree of sections, loaded from the factory
// defaults overlaid section by section with the user's file, changed through
// Config::SetConfig with per-section checkers and change handlers, and saved
// whole to the user's file after every change.
//
// Numbers in the tree are always doubles: files are normalised when parsed and
// requests when they enter SetConfig, so callers may pass integers.
//
// Thread-safety: the store is safe for concurrent use and never holds its lock
// while a checker or handler runs, so both may call the store. SaveConfig and
// the store's own saves are serialised with each other.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/logger.h"

namespace hovar::config {

// Board paths of the store's files.
inline constexpr std::string_view kDefaultsPath = "/zorva/config.json";
inline constexpr std::string_view kUserPath = "/user_data/config.json";
inline constexpr std::string_view kExtraPath = "/user_data/extra.json";

// A shape check of one section of the user file at load (the section's own
// checker, typically): a section that fails it is refused like an unreadable
// file, and the factory section stands in for it.
using LoadChecks = std::map<std::string, ConfigChecker, std::less<>>;

// Loads the tree. Fails only when the factory defaults cannot be read or are
// not a JSON object; the store logs "failed to load config: %s" then.
Result<std::shared_ptr<Config>> New(std::shared_ptr<Logger> log, const LoadChecks& checks = {});

// Every default section, each replaced whole by the user file's section of the
// same name, plus the user file's sections the defaults lack. A missing user
// file counts as empty. A user file that cannot be read or parsed, or holds a
// section that fails its check in checks, is logged at error level with the
// reason and moved aside under a new name ("config.json.unreadable-<time>")
// before anything else happens; the tree then holds the factory defaults, or
// the factory section in place of the refused one, and in that case the user
// file is written again at once without it. When the file cannot be moved
// aside, held is set to why it must never be overwritten.
Result<nlohmann::json> LoadConfig(Logger& log, const LoadChecks& checks, std::string* held);

// Writes tree to the user file (mode 0600) atomically, in the layout of
// `jq -S --indent 1 -j .`.
Error SaveConfig(const nlohmann::json& tree);

}  // namespace hovar::config
