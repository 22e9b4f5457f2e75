/*
 * Turns request bytes into an Envelope and builds the reply and fault envelopes. Probe parses into
 * env.doc, checks the root, then reads the header parts and the single Body element; content is a
 * handle into env.doc and is valid only as long as the Envelope lives. The renderers share one
 * XmlWriter pattern: elements still open at the end are closed by Take.
 */
#include "services/onvif/soapServer/soap.h"

#include "interfaces/fmt.h"
#include "services/onvif/soapServer/xml.h"

namespace hovar::onvif::soap {
namespace {

// ParseDocument keeps whitespace between tags as text nodes, so loops over children need this
// filter.
bool IsElement(const pugi::xml_node& n) { return n.type() == pugi::node_element; }

// Single-valued fields keep the last occurrence.
void ReadToken(const pugi::xml_node& token, UsernameToken& t) {
  for (pugi::xml_node c : token.children()) {
    if (!IsElement(c)) continue;
    std::string_view name = LocalName(c);
    if (name == "Username") {
      t.Username = ElementText(c);
    } else if (name == "Password") {
      t.Password = ElementText(c);
      // Type is overwritten along with the text, so a last Password without it clears the type of
      // an earlier one.
      t.PasswordType = AttrValue(c, "Type");
    } else if (name == "Nonce") {
      t.Nonce = ElementText(c);
    } else if (name == "Created") {
      t.Created = ElementText(c);
    }
  }
}

void ReadHeader(const pugi::xml_node& header, Header& h) {
  for (pugi::xml_node c : header.children()) {
    if (!IsElement(c)) continue;
    std::string_view name = LocalName(c);
    if (name == "Security") {
      // Created once: several Security elements fill the same token field by field, and one
      // without a UsernameToken still leaves Security set, with empty fields.
      if (!h.Security) h.Security.emplace();
      for (pugi::xml_node t : c.children()) {
        if (IsElement(t) && LocalName(t) == "UsernameToken") ReadToken(t, *h.Security);
      }
      continue;
    }
    std::string* field = name == "Action"      ? &h.Action
                         : name == "MessageID" ? &h.MessageID
                         : name == "ReplyTo"   ? &h.ReplyTo
                         : name == "To"        ? &h.To
                                               : nullptr;
    if (field && NamespaceOf(c) == kNsAddressing) *field = ElementText(c);
  }
}

Error ReadBody(const pugi::xml_node& body, Envelope& env) {
  bool seen = false;
  for (pugi::xml_node c : body.children()) {
    if (!IsElement(c)) continue;
    if (seen) {
      return Error::New(
          "Found multiple elements inside SOAP body; not wrapped-document/literal WS-I compliant");
    }
    seen = true;
    // After the swap on the way in, a SOAP 1.2 Fault matches here too. It counts as the one
    // allowed element but names no operation.
    if (LocalName(c) == "Fault" && NamespaceOf(c) == kNsSoap11) {
      env.content = {};
      env.contentType.clear();
      continue;
    }
    env.content = c;
    env.contentType = LocalName(c);
  }
  return {};
}

void OpenEnvelopePart(XmlWriter& w, std::string_view name) {
  w.Open(name).Attr("xmlns", kNsSoap11);
}

// An envelope with an empty Header around body; fault envelopes declare ter.
std::string EmptyHeaderEnvelope(bool declareErrors, std::string_view body) {
  XmlWriter w;
  OpenEnvelopePart(w, "Envelope");
  // Must come before the Header is opened, while the Envelope start tag can still take attributes.
  if (declareErrors) w.Attr("xmlns:ter", kNsError);
  OpenEnvelopePart(w, "Header");
  w.Close();
  OpenEnvelopePart(w, "Body");
  w.Raw(body);
  return w.Take();
}

}  // namespace

// Works on plain bytes, so a match in text content changes too. The search resumes after the hit
// and never rescans inserted text; from must not be empty, or pos would stand still and the loop
// never end.
std::string SwapNamespace(std::string_view bytes, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  for (size_t hit; (hit = bytes.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(bytes.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(bytes.substr(pos));
  return out;
}

Error Probe(std::string_view bytes, Envelope& env) {
  if (Error e = ParseDocument(bytes, env.doc)) return e;
  env.parsed = true;
  pugi::xml_node root = env.doc.document_element();
  if (LocalName(root) != "Envelope") {
    return Errorf("expected element type <Envelope> but have <%s>", LocalName(root));
  }
  if (std::string ns = NamespaceOf(root); ns != kNsSoap11) {
    return Errorf("expected element <Envelope> in name space %s but have %s", kNsSoap11,
                  ns.empty() ? "no name space" : ns);
  }
  // The header first: who is asking counts even when the body is refused.
  for (std::string_view part : {"Header", "Body"}) {
    // A pass per part, so a Header placed after the Body is still read before ReadBody can fail.
    // Without a Body the probe succeeds with an empty contentType.
    for (pugi::xml_node c : root.children()) {
      if (!IsElement(c) || NamespaceOf(c) != kNsSoap11 || LocalName(c) != part) continue;
      if (part == "Header") {
        ReadHeader(c, env.header);
      } else if (Error e = ReadBody(c, env)) {
        return e;
      }
    }
  }
  return {};
}

Fault MkFaultRespond(std::string_view code, std::string_view subcode, std::string_view subSubcode,
                     std::string_view reason) {
  return Fault{std::string(code), std::string(subcode), std::string(subSubcode),
               std::string(reason), "en"};
}

std::string RenderFault(const Fault& f) {
  XmlWriter w;
  w.Open("Fault").Open("Code").Element("Value", f.Code);
  w.Open("Subcode").Element("Value", f.Subcode);
  // The three closes end the inner Subcode, the outer one and Code, leaving Fault open for Reason.
  // Fault has no xmlns and takes the default namespace of the Body it is put in.
  w.Open("Subcode").Element("Value", f.SubSubcode).Close().Close().Close();
  w.Open("Reason").Open("Text").Attr("xml:lang", f.Lang).Text(f.Reason);
  return w.Take();
}

std::string RenderReply(const Header& h, std::string_view body) {
  XmlWriter w;
  OpenEnvelopePart(w, "Envelope");
  // Handlers' markup goes in raw, so the prefixes it may use are declared on the root.
  w.Attr("xmlns:tt", kNsSchema)
      .Attr("xmlns:tds", kNsDevice)
      .Attr("xmlns:tev", kNsEvents)
      .Attr("xmlns:trt", kNsMedia);
  OpenEnvelopePart(w, "Header");
  for (auto [name, value] : {std::pair<std::string_view, const std::string&>{"Action", h.Action},
                             {"MessageID", h.MessageID},
                             {"ReplyTo", h.ReplyTo},
                             {"To", h.To}}) {
    if (!value.empty()) w.Open(name).Attr("xmlns", kNsAddressing).Text(value).Close();
  }
  w.Close();
  OpenEnvelopePart(w, "Body");
  w.Raw(body);
  return w.Take();
}

std::string RenderFaultEnvelope(std::string_view body) { return EmptyHeaderEnvelope(true, body); }

std::string RenderEarlyFault(std::string_view faultstring) {
  XmlWriter w;
  OpenEnvelopePart(w, "Fault");
  w.Element("faultstring", faultstring);
  return EmptyHeaderEnvelope(false, w.Take());
}

}  // namespace hovar::onvif::soap
