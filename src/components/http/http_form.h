// Form fields of a POST: a multipart/form-data body parsed by hand, fields in memory and file
// parts dropped (nothing reaches the disk), then the URL query's fields after the body's.
//
// Thread-safety: plain functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/error.h"

namespace hovar::http {

// A form holds this many parts at most; the body cap bounds their sizes.
inline constexpr size_t kMaxFormParts = 64;
// The header block of one part.
inline constexpr size_t kMaxPartHeaderBytes = 4 * 1024;

using FormFields = std::map<std::string, std::vector<std::string>>;

// body is the whole request body; contentType the request's Content-Type; query the target's
// part after "?" (without it).
Result<FormFields> ParseMultipartForm(std::string_view contentType, std::string_view body,
                                      std::string_view query);

// Adds the fields of a URL query ("a=1&b=x+y") to form.
void AddQueryFields(std::string_view query, FormFields& form);

// The form as the log shows it ("map[config:[...] req:[set]]"): a field named "password" and
// every secret setting inside JSON values (MaskSecretSettings) read "***", and so does a
// "config" field that is no JSON.
std::string FormForLog(const FormFields& form);

}  // namespace hovar::http
