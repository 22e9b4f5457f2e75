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

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/logger.h"

namespace hovar::config {

// Board paths of the store's files.
inline constexpr std::string_view kDefaultsPath = "/zorva/config.json";
inline constexpr std::string_view kUserPath = "/user_data/config.json";
inline constexpr std::string_view kExtraPath = "/user_data/extra.json";

// Loads the tree. Fails only when the factory defaults cannot be read or are
// not a JSON object; the store logs "failed to load config: %s" then.
Result<std::shared_ptr<Config>> New(std::shared_ptr<Logger> log);

// Every default section, each replaced whole by the user file's section of the
// same name, plus the user file's sections the defaults lack. A missing or
// invalid user file counts as empty.
Result<nlohmann::json> LoadConfig();

// Writes tree to the user file (mode 0600) atomically, in the layout of
// `jq -S --indent 1 -j .`.
Error SaveConfig(const nlohmann::json& tree);

}  // namespace hovar::config
