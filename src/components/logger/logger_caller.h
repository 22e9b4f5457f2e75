// How a log entry names its caller, from std::source_location texts.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace hovar::logger {

// The source file's base name: "src/core/core.cpp" gives "core.cpp".
std::string_view FileBaseName(std::string_view path);

// The bare function name from a compiler's full function signature: return
// type, namespaces, classes, parameters and qualifiers go, so
// "void hovar::config::Store::SetConfig(const json&)" gives "SetConfig" and
// "bool S::operator<(const S&) const" gives "operator<". A lambda is named
// after its enclosing function ("Start::<lambda>"). Never contains a blank.
std::string BareFunctionName(std::string_view signature);

}  // namespace hovar::logger
