// Reading and writing of ONVIF messages.
//
// Writing: a streaming writer that never self-closes an element, escapes
// quotes, apostrophes and control characters as character references,
// replaces what XML cannot carry by U+FFFD, and writes numbers the way the
// peers expect (booleans as true/false, floats in the shortest form).
//
// Reading: documents are parsed by pugixml, which expands no entities beyond
// the five predefined ones (so no external entities). Elements are matched by
// local name; the few names whose namespace counts are resolved by NamespaceOf.
//
// Thread-safety: pure functions; an XmlWriter belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/error.h"

namespace hovar::onvif::soap {

class XmlWriter {
 public:
  // Starts an element; attributes may follow until content or Close.
  XmlWriter& Open(std::string_view name);
  XmlWriter& Attr(std::string_view name, std::string_view value);
  XmlWriter& Attr(std::string_view name, bool value);
  XmlWriter& Attr(std::string_view name, int64_t value);
  XmlWriter& Text(std::string_view text);
  // A fragment rendered by another writer.
  XmlWriter& Raw(std::string_view xml);
  XmlWriter& Close();

  // <name>text</name>, with the value formatted as below.
  XmlWriter& Element(std::string_view name, std::string_view text);
  XmlWriter& Element(std::string_view name, const char* text) {
    return Element(name, std::string_view(text));
  }
  XmlWriter& Element(std::string_view name, bool value);
  XmlWriter& Element(std::string_view name, int64_t value);
  XmlWriter& Element(std::string_view name, int value) {
    return Element(name, static_cast<int64_t>(value));
  }
  XmlWriter& Element(std::string_view name, double value);

  // Closes what is still open and hands the text over.
  std::string Take();

 private:
  void EndStartTag();
  std::string out_;
  std::vector<std::string> open_;
  bool inStartTag_ = false;
};

std::string FormatBool(bool v);
// Shortest text that reads back to the same value; exponent form (1e+06,
// 1e-05) when the decimal exponent is below -4 or at least 6.
std::string FormatDouble(double v);
std::string FormatFloat(float v);

// Readers of one field's text; white space around the value is ignored and
// an empty text reads as zero or false. The error names the value.
Result<bool> ParseBool(std::string_view text);
Result<int64_t> ParseInt(std::string_view text, int bits);
Result<uint64_t> ParseUint(std::string_view text, int bits);
Result<double> ParseDouble(std::string_view text, int bits);

// Deepest element nesting a request may have: a deeper one is refused
// before anything walks it.
inline constexpr int kMaxXmlDepth = 100;

// Parses a whole document (PCDATA kept with its white space). An empty input
// fails with "EOF".
Error ParseDocument(std::string_view bytes, pugi::xml_document& doc);

std::string_view LocalName(const pugi::xml_node& n);
// The namespace of an element's name: the declaration its prefix (or the
// default) resolves to; "" for an unprefixed name without a default; an
// undeclared prefix resolves to itself.
std::string NamespaceOf(const pugi::xml_node& n);
// An attribute's value by local name (namespace declarations aside); nullopt
// when absent.
std::optional<std::string_view> FindAttr(const pugi::xml_node& n, std::string_view local);
// The same, "" when absent.
std::string_view AttrValue(const pugi::xml_node& n, std::string_view local);
// All PCDATA and CDATA children, joined; nested elements do not count.
std::string ElementText(const pugi::xml_node& n);

// The elements reached from n by a path of local names joined by ">", in
// document order.
std::vector<pugi::xml_node> FindAll(const pugi::xml_node& n, std::string_view path);

}  // namespace hovar::onvif::soap
