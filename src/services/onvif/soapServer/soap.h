// SOAP envelopes: the namespaces, the probe of a request envelope, and the
// rendering of replies and faults.
//
// The server speaks SOAP 1.2 on the wire while its envelope names are those
// of SOAP 1.1: the two namespace texts are swapped in the raw bytes on the
// way in and on the way out (SwapNamespace).
//
// Thread-safety: pure functions and values.
#pragma once

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "interfaces/error.h"

namespace hovar::onvif::soap {

inline constexpr std::string_view kNsSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kNsSoap12 = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kNsAddressing = "http://www.w3.org/2005/08/addressing";
inline constexpr std::string_view kNsSchema = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kNsDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kNsEvents = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr std::string_view kNsMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kNsError = "http://www.onvif.org/ver10/error";

// Every occurrence of from in bytes replaced by to.
std::string SwapNamespace(std::string_view bytes, std::string_view from, std::string_view to);

struct UsernameToken {
  std::string Username;
  std::string Password;
  std::string PasswordType;  // attribute Type of Password
  std::string Nonce;
  std::string Created;
};

// The request Header: the addressing elements (read only in their own
// namespace) and the WS-Security token (Security in any namespace).
struct Header {
  std::string Action;
  std::string MessageID;
  std::string ReplyTo;
  std::string To;
  std::optional<UsernameToken> Security;
};

// A request envelope read from bytes already in SOAP 1.1 names.
struct Envelope {
  pugi::xml_document doc;
  // The bytes were XML: Header has been read, even when Probe failed later.
  bool parsed = false;
  Header header;
  // The first element inside Body (a SOAP Fault there leaves it empty).
  pugi::xml_node content;
  std::string contentType;  // its local name; "" when Body holds none
};

// Reads the envelope: the root must be Envelope in the SOAP 1.1 namespace,
// Body may hold one element at most.
Error Probe(std::string_view bytes, Envelope& env);

// A SOAP 1.2 fault as handlers return it: Code/Value, Subcode/Value,
// Subcode/Subcode/Value, Reason/Text with xml:lang.
struct Fault {
  std::string Code;
  std::string Subcode;
  std::string SubSubcode;
  std::string Reason;
  std::string Lang = "en";
};

Fault MkFaultRespond(std::string_view code, std::string_view subcode, std::string_view subSubcode,
                     std::string_view reason);

// The Fault element (in SOAP 1.1 names; the reply swap makes them 1.2).
std::string RenderFault(const Fault& f);

// A whole reply envelope around body content (SOAP 1.1 names, unswapped):
// the Header carries the given addressing values, each only when set.
std::string RenderReply(const Header& h, std::string_view body);

// A fault envelope (with xmlns:ter) around body content, empty Header.
std::string RenderFaultEnvelope(std::string_view body);

// An early fault: SOAP 1.1 Fault with only a faultstring; never swapped.
std::string RenderEarlyFault(std::string_view faultstring);

}  // namespace hovar::onvif::soap
