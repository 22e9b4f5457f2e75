/*
 * Exercises Server::ServeHTTP in memory, with no socket: a test builds an HttpRequest, the server
 * answers into a RecordingWriter, and the assertions read its status, headers and body. The
 * fixture registers handlers on two paths before a test runs; the ones made by record log their
 * tag in served and the text of Value in last, so a test can tell a handled request from one
 * refused earlier. Post passes null users and digest, which keeps authorization out of these
 * tests.
 */
#include "services/onvif/soapServer/server.h"

#include <gtest/gtest.h>

#include <map>

#include "services/onvif/soapServer/access.h"
#include "services/onvif/soapServer/xml.h"

namespace hovar::onvif::soap {
namespace {

constexpr std::string_view kS12 = "http://www.w3.org/2003/05/soap-envelope";

struct RecordingWriter : HttpResponseWriter {
  void SetHeader(std::string name, std::string value) override { headers[name] = value; }
  void WriteHeader(int s) override { status = s; }
  void Write(std::string_view data) override {
    // Body bytes without an earlier WriteHeader imply 200, as in HTTP servers; a status set before
    // is kept.
    if (status == 0) status = 200;
    body += data;
  }
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// header and body go in unescaped, so that callers can pass markup. Passing another ns changes
// only the envelope's own namespace, which is how a SOAP 1.1 request is made.
std::string Envelope12(std::string_view header, std::string_view body, std::string_view ns = kS12) {
  return "<s:Envelope xmlns:s=\"" + std::string(ns) + "\"><s:Header>" + std::string(header) +
         "</s:Header><s:Body>" + std::string(body) + "</s:Body></s:Envelope>";
}

class SoapServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](std::string tag) {
      // tag is copied into the handler because the parameter of record is gone by the time a
      // request runs; this stays valid since server is a member of the fixture.
      return [this, tag](const Request& req, ResponseWriter&, const HttpRequest&) {
        served.push_back(tag);
        // A dash marks a request without Value, which an empty string could not tell from an empty
        // element.
        last = req.Text("Value").value_or("-");
        return Reply::Ok("<tds:" + tag + "Response></tds:" + tag + "Response>");
      };
    };
    server.RegisterHandler("/onvif/device_service", "GetScopes", {}, record("GetScopes"),
                           kAccessAnyone);
    // GetServices is the operation here with a typed path, so a bad IncludeCapability is refused
    // before the handler, which never looks at it.
    server.RegisterHandler("/onvif/device_service", "GetServices",
                           {{"IncludeCapability", FieldKind::Bool}}, record("GetServices"),
                           kAccessAnyone);
    server.RegisterHandler("/onvif/media_service", "GetProfiles", {}, record("GetProfiles"),
                           kAccessAnyone);
    server.RegisterHandler(
        "/onvif/device_service", "Fails", {},
        [](const Request&, ResponseWriter&, const HttpRequest&) {
          return Reply::Failed(MkFaultRespond("Sender", "ter:InvalidArgVal", "", "bad \"value\""),
                               Error::New("bad"));
        },
        kAccessAnyone);
  }

  RecordingWriter Post(std::string_view target, std::string body, std::string method = "POST") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = target;
    r.body = std::move(body);
    RecordingWriter w;
    server.ServeHTTP(w, r, nullptr, nullptr);
    return w;
  }

  // The faultstring of an early fault; "" for anything else.
  static std::string FaultString(const RecordingWriter& w) {
    // An operation fault carries Reason and Text in place of faultstring, so it gives an empty
    // string here, as does a body that is not XML.
    pugi::xml_document doc;
    if (ParseDocument(w.body, doc)) return "";
    auto all = FindAll(doc.document_element(), "Body>Fault>faultstring");
    return all.empty() ? "" : ElementText(all[0]);
  }

  Server server{std::make_shared<TokenCache>()};
  std::vector<std::string> served;
  std::string last;
};

TEST_F(SoapServerTest, EarlyFaultGoldenBytes) {
  // A GET with an empty body: the method is judged before the body, or the fault would speak of
  // EOF.
  RecordingWriter w = Post("/onvif/device_service", "", "GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers["Content-Type"], "application/soap+xml; charset=utf-8");
  const std::string golden =
      "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<Header xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"></Header>"
      "<Body xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<Fault xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<faultstring>this is a soap service - you have to POST soap requests</faultstring>"
      "</Fault></Body></Envelope>";
  EXPECT_EQ(w.body, golden);
  EXPECT_EQ(w.headers["Content-Length"], std::to_string(golden.size()));
}

TEST_F(SoapServerTest, OperationFaultGoldenBytes) {
  // The renderers write SOAP 1.1 names; the expected bytes have 1.2 ones because operation faults
  // are swapped on the way out, unlike the early fault above. The quotes come out as numeric
  // references and the empty inner Value stays.
  RecordingWriter w = Post("/onvif/device_service", Envelope12("", "<Fails/>"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body,
            "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:ter=\"http://www.onvif.org/ver10/error\">"
            "<Header xmlns=\"http://www.w3.org/2003/05/soap-envelope\"></Header>"
            "<Body xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Fault><Code>"
            "<Value>Sender</Value><Subcode><Value>ter:InvalidArgVal</Value>"
            "<Subcode><Value></Value></Subcode></Subcode></Code>"
            "<Reason><Text xml:lang=\"en\">bad &#34;value&#34;</Text></Reason></Fault>"
            "</Body></Envelope>");
}

TEST_F(SoapServerTest, EarlyFaultsByPathAndBody) {
  struct Case {
    std::string_view target;
    std::string body;
    std::string fault;  // faultstring, or "" when served
  };
  const std::string scopes = Envelope12("", "<GetScopes/>");
  // Path rows: the query is dropped and one more segment after media_service still reaches its
  // handler, but two segments or a bare trailing slash are unknown paths. Body rows: GetProfiles
  // is registered on the media path alone, so the device path has no handler for it.
  const Case cases[] = {
      {"/onvif/other", scopes, "unknown path \"/onvif/other\""},
      {"/onvif/device_service/", scopes, "unknown path \"/onvif/device_service/\""},
      {"/onvif/media_service/x", Envelope12("", "<GetProfiles/>"), ""},
      {"/onvif/device_service?x=1", scopes, ""},
      {"/onvif/media_service/a/b", Envelope12("", "<GetProfiles/>"),
       "unknown path \"/onvif/media_service/a/b\""},
      {"/onvif/device_service", Envelope12("", "<GetScopes/><GetScopes/>"),
       "could not probe soap body content:: Found multiple elements inside SOAP body; not "
       "wrapped-document/literal WS-I compliant"},
      {"/onvif/device_service", "", "could not probe soap body content:: EOF"},
      {"/onvif/device_service", "<Envelope><Body><GetScopes/></Body></Envelope>",
       "could not probe soap body content:: expected element <Envelope> in name space "
       "http://schemas.xmlsoap.org/soap/envelope/ but have no name space"},
      {"/onvif/device_service", Envelope12("", ""), "no action handler for content type: \"\""},
      {"/onvif/device_service", Envelope12("", "<GetProfiles/>"),
       "no action handler for content type: \"GetProfiles\""},
      {"/onvif/device_service",
       Envelope12("", "<GetServices><IncludeCapability>yes</IncludeCapability></GetServices>"),
       "could not unmarshal request:: cannot read \"yes\" as boolean: invalid syntax"},
  };
  for (const Case& c : cases) {
    served.clear();
    RecordingWriter w = Post(c.target, c.body);
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_EQ(FaultString(w), c.fault) << c.target << " " << c.body;
    // The count proves whether the handler ran, since an empty faultstring alone does not.
    EXPECT_EQ(served.size(), c.fault.empty() ? 1u : 0u) << c.target << " " << c.body;
  }
}

TEST_F(SoapServerTest, OperationMatchedByLocalNameInAnyNamespace) {
  const std::string bodies[] = {
      "<tds:GetScopes xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>",
      "<GetScopes xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>",
      "<q:GetScopes xmlns:q=\"urn:elsewhere\"/>",
  };
  for (const std::string& b : bodies) {
    served.clear();
    RecordingWriter w = Post("/onvif/device_service", Envelope12("", b));
    EXPECT_EQ(served, std::vector<std::string>{"GetScopes"}) << b;
  }
}

TEST_F(SoapServerTest, LastValueWinsAndTypedFieldsAcceptSpaces) {
  // Value occurs twice around the typed field: Text takes the last one, and the boolean check
  // trims the spaces around true.
  RecordingWriter w = Post("/onvif/device_service",
                           Envelope12("",
                                      "<GetServices><Value>first</Value><IncludeCapability> true "
                                      "</IncludeCapability><Value>second</Value></GetServices>"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(last, "second");
}

TEST_F(SoapServerTest, Soap11RequestGetsSoap12ReplyWithAddressingButNoSecurity) {
  // MessageID is in the addressing namespace and is echoed; To is in another one and is dropped.
  // Security is read in any namespace but not written to the reply, so the password must not
  // reappear.
  const std::string header =
      "<a:MessageID xmlns:a=\"http://www.w3.org/2005/08/addressing\">m1</a:MessageID>"
      "<a:To xmlns:a=\"urn:other\">not-addressing</a:To>"
      "<w:Security xmlns:w=\"urn:wsse\"><w:UsernameToken><w:Username>admin</w:Username>"
      "<w:Password>secret</w:Password></w:UsernameToken></w:Security>";
  RecordingWriter w =
      Post("/onvif/device_service",
           Envelope12(header, "<GetScopes/>", "http://schemas.xmlsoap.org/soap/envelope/"));
  EXPECT_EQ(w.status, 200);
  pugi::xml_document doc;
  ASSERT_FALSE(ParseDocument(w.body, doc));
  EXPECT_EQ(NamespaceOf(doc.document_element()), kS12);
  EXPECT_EQ(w.body.find("secret"), std::string::npos);
  EXPECT_EQ(w.body.find("Security"), std::string::npos);
  EXPECT_EQ(w.body.find("not-addressing"), std::string::npos);
  EXPECT_NE(w.body.find("<MessageID xmlns=\"http://www.w3.org/2005/08/addressing\">m1</MessageID>"),
            std::string::npos);
}

TEST_F(SoapServerTest, OversizedBodyRefusedUnread) {
  HttpRequest r;
  r.method = "POST";
  r.target = "/onvif/device_service";
  // The body is also cut-off XML, which would fail the probe; the expected POST prefix shows that
  // body_over_cap is judged before parsing.
  r.body = "<s:Envelope";
  r.body_over_cap = true;
  RecordingWriter w;
  server.ServeHTTP(w, r, nullptr, nullptr);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(FaultString(w).rfind("could not read POST:: ", 0), 0u) << w.body;
  EXPECT_TRUE(served.empty());
}

TEST_F(SoapServerTest, DeepNestingRefusedAtProbe) {
  std::string deep;
  // Envelope, Body and GetScopes are levels 1 to 3, so the innermost x sits at level 203, past the
  // limit of ParseDocument.
  for (int i = 0; i < 200; ++i) deep += "<x>";
  for (int i = 0; i < 200; ++i) deep += "</x>";
  RecordingWriter w =
      Post("/onvif/device_service", Envelope12("", "<GetScopes>" + deep + "</GetScopes>"));
  EXPECT_EQ(FaultString(w).rfind("could not probe soap body content:: ", 0), 0u);
  EXPECT_TRUE(served.empty());
}

}  // namespace
}  // namespace hovar::onvif::soap
