// JSON helpers of the configuration store: the one number kind of the tree,
// the type names of its value kinds, and the layout of the files it writes.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "interfaces/error.h"

namespace hovar::config {

// Turns every integer in j (at any depth) into a double, the one number kind
// of the tree, so that values compare and merge by kind alone.
void NormalizeNumbers(nlohmann::json& j);

// Fails when arrays and objects nest deeper in j than text may
// (kMaxJsonDepth): a value built by a caller gets the same bound as a file.
Error CheckDepth(const nlohmann::json& j);

// The name of j's kind as error texts print it ("float64", "map[string]interface {}").
std::string KindTypeName(const nlohmann::json& j);

// The user file's layout: object keys in ascending byte order at every level,
// one blank of indent per level, ": " after keys, no newline at the end;
// integral numbers without a fraction. Texts are written as UTF-8 with only
// '"', '\', control characters and DEL escaped; invalid UTF-8 is replaced by
// U+FFFD. Equal to what `jq -S --indent 1 -j .` prints for the same value.
// Fails only for values JSON cannot hold (NaN, infinities, binary) and for
// nesting deeper than kMaxJsonDepth.
Result<std::string> Serialize(const nlohmann::json& j);

// The same without any whitespace.
Result<std::string> SerializeCompact(const nlohmann::json& j);

}  // namespace hovar::config
