/*
 * Turns a multipart body and a URL query into one map from field name to values, and prints such a
 * map for the log with secrets masked. The parser walks the body once from delimiter to delimiter,
 * using views into it, and copies a value only when it is stored. The same header splitter reads
 * the request's Content-Type and each part's Content-Disposition. A broken structure ends in an
 * error, and the fields read so far are dropped.
 */
#include "components/http/http_form.h"

#include <nlohmann/json.hpp>

#include "components/http/http_files.h"
#include "interfaces/json_text.h"
#include "interfaces/record.h"
#include "interfaces/secret_settings.h"

namespace hovar::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";
// The form API's field of settings (section name -> value).
constexpr std::string_view kConfigField = "config";

using record_detail::EqualFold;

// Strips spaces and tabs only, so a stray CR or LF still counts as content. The result is a view
// into the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "type; a=b; c=\"d\"" into the type and its parameters (names lower-cased).
std::string_view MediaType(std::string_view header, std::map<std::string, std::string>& params) {
  size_t semi = header.find(';');
  std::string_view type = Trim(header.substr(0, semi));
  while (semi != std::string_view::npos) {
    header.remove_prefix(semi + 1);
    semi = header.find(';');
    std::string_view p = Trim(header.substr(0, semi));
    size_t eq = p.find('=');
    // The header was already moved on above, so skipping a parameter without "=" cannot stall the
    // loop.
    if (eq == std::string_view::npos) continue;
    std::string name(Trim(p.substr(0, eq)));
    // The cast matters: std::tolower is undefined for a negative char other than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = Trim(p.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one,
    // which would make size() - 2 wrap around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    params[name] = std::string(value);
  }
  return type;
}

// "+" turns into a space before the escapes are decoded, so an escaped plus survives: "1+2" gives
// "1 2" and "1%2B2" gives "1+2". A malformed escape is no error; the text is kept undecoded, with
// its pluses replaced.
std::string QueryUnescape(std::string_view s) {
  std::string plus(s);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  std::string out;
  if (!PercentDecode(plus, out)) return plus;
  return out;
}

}  // namespace

// Only the first "=" splits a pair: "a=b=c" is "a" with "b=c". A name without "=" gets an empty
// value, empty pairs as in "a=1&&b=2" are skipped, and a repeated name gains a further value.
void AddQueryFields(std::string_view query, FormFields& form) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = QueryUnescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    form[key].push_back(std::move(value));
  }
}

Result<FormFields> ParseMultipartForm(std::string_view contentType, std::string_view body,
                                      std::string_view query) {
  std::map<std::string, std::string> params;
  if (!EqualFold(MediaType(contentType, params), "multipart/form-data")) {
    return Error::New("request Content-Type isn't multipart/form-data");
  }
  auto b = params.find("boundary");
  if (b == params.end() || b->second.empty())
    return Error::New("no multipart boundary param in Content-Type");
  const std::string delimiter = "--" + b->second;

  FormFields form;
  // The first delimiter may follow a preamble; later ones follow a line break.
  size_t pos = body.substr(0, delimiter.size()) == delimiter ? 0 : body.find("\r\n" + delimiter);
  if (pos == std::string_view::npos) return Error::New("multipart: NextPart: EOF");
  if (pos != 0) pos += kCrlf.size();
  size_t parts = 0;
  for (;;) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    size_t lineEnd = body.find(kCrlf, pos);
    // Only blanks may follow a delimiter on its line. With boundary "XyZ", a line "--XyZabc" is
    // therefore an error.
    if (lineEnd == std::string_view::npos || !Trim(body.substr(pos, lineEnd - pos)).empty()) {
      return Error::New("multipart: NextPart: EOF");
    }
    pos = lineEnd + kCrlf.size();
    // Counted before the part is looked at, so file parts and parts without a name use up the cap
    // too.
    if (++parts > kMaxFormParts) return Error::New("multipart: too many parts");

    std::string_view headers;
    if (body.substr(pos, 2) == kCrlf) {
      // A part without headers (RFC 2046) starts with the blank line at once.
      pos += kCrlf.size();
    } else {
      size_t headEnd = body.find("\r\n\r\n", pos);
      if (headEnd == std::string_view::npos) return Error::New("multipart: NextPart: EOF");
      if (headEnd - pos > kMaxPartHeaderBytes) {
        return Error::New("multipart: part headers too large");
      }
      // The block keeps the line break of its last header and leaves out the blank line, while pos
      // moves past both, four bytes in all.
      headers = body.substr(pos, headEnd + kCrlf.size() - pos);
      pos = headEnd + 2 * kCrlf.size();
    }

    // The line break before a delimiter belongs to the delimiter, so it is not part of the
    // content.
    size_t next = body.find("\r\n" + delimiter, pos);
    if (next == std::string_view::npos) return Error::New("multipart: NextPart: EOF");
    std::string_view content = body.substr(pos, next - pos);
    // Steps over the line break only; the top of the loop steps over the delimiter itself.
    pos = next + kCrlf.size();

    std::string name;
    bool file = false;
    while (!headers.empty()) {
      size_t e = headers.find(kCrlf);
      std::string_view line = headers.substr(0, e);
      headers = e == std::string_view::npos ? std::string_view() : headers.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!EqualFold(Trim(line.substr(0, colon)), "Content-Disposition")) continue;
      std::map<std::string, std::string> dp;
      MediaType(line.substr(colon + 1), dp);
      // A missing name reads as empty, which drops the part below. An empty filename still marks a
      // file, since only its presence counts.
      name = dp["name"];
      file = dp.count("filename") != 0;
    }
    // File parts are not kept: nothing here takes uploads through the form.
    if (name.empty() || file) continue;
    form[name].emplace_back(content);
  }
  AddQueryFields(query, form);
  return form;
}

std::string FormForLog(const FormFields& form) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, values] : form) {
    if (!first) out += ' ';
    first = false;
    out += key + ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out += ' ';
      // Tested for each value, so the log still shows how many passwords were sent.
      if (EqualFold(key, "password")) {
        out += kMaskedSecret;
        continue;
      }
      Result<nlohmann::json> j = ParseJson(values[i]);
      // A bare scalar such as 5 holds no named settings to mask, so it goes on to the branches
      // below: hidden under "config", printed as sent elsewhere.
      if (j && (j->is_object() || j->is_array())) {
        MaskSecretSettings(*j);
        out += j->dump();
      } else if (EqualFold(key, kConfigField)) {
        // Settings that do not parse may still hold a secret; nothing says where.
        out += kMaskedSecret;
      } else {
        out += values[i];
      }
    }
    out += ']';
  }
  return out + "]";
}

}  // namespace hovar::http
