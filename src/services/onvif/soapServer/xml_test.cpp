/*
 * Checks the XML writer, the number formatting, the scalar readers and document parsing by
 * comparing their results with literal values. The writer tests build a small tree and inspect the
 * string from Take, which also closes the elements left open. The reader tests cover accepted and
 * refused texts. The parser tests use a new document for each input and read an Error that
 * converts to true as a failure.
 */
#include "services/onvif/soapServer/xml.h"

#include <gtest/gtest.h>

namespace hovar::onvif::soap {
namespace {

TEST(XmlWriter, EscapesTextAndAttributes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"a<b", "a&lt;b"},
      {"x>y&z", "x&gt;y&amp;z"},
      {"say \"hi\" it's", "say &#34;hi&#34; it&#39;s"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"bad\xff!", "bad\xEF\xBF\xBD!"},            // invalid UTF-8
      {"ctl\x01", "ctl\xEF\xBF\xBD"},              // not an XML character
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // well-formed UTF-8 stays
  };
  for (const Case& c : cases) {
    XmlWriter w;
    w.Open("e").Attr("a", c.in).Text(c.in);
    // One expected string serves both positions, so text and attribute values must escape alike.
    EXPECT_EQ(w.Take(), "<e a=\"" + std::string(c.out) + "\">" + std::string(c.out) + "</e>")
        << c.in;
  }
}

TEST(XmlWriter, NeverSelfClosesAndFormatsValues) {
  XmlWriter w;
  w.Open("r").Element("empty", "").Element("b", true).Element("i", -7).Element("f", 0.5);
  EXPECT_EQ(w.Take(), "<r><empty></empty><b>true</b><i>-7</i><f>0.5</f></r>");
}

TEST(XmlFormat, ShortestFloats) {
  struct Case {
    double v;
    std::string_view out;
  };
  // The rows sit around the exponent limits: 123456 has decimal exponent 5 and stays plain, while
  // 2000000 has 6 and becomes 2e+06; 0.0001 has -4 and stays plain, while 1e-05 does not.
  const Case cases[] = {
      {25.0, "25"},       {0.5, "0.5"},         {2000000.0, "2e+06"},         {1e-05, "1e-05"},
      {0.0001, "0.0001"}, {123456.0, "123456"}, {1234567.5, "1.2345675e+06"}, {-3.25, "-3.25"}};
  for (const Case& c : cases) EXPECT_EQ(FormatDouble(c.v), c.out) << c.v;
  // Widened to double, 0.1f would need many more digits to read back, so floats have their own
  // formatter.
  EXPECT_EQ(FormatFloat(0.1f), "0.1");
}

TEST(XmlRead, ScalarsTable) {
  // The fallback given to value_or differs from the expected value, so a failed parse cannot pass
  // as a match.
  EXPECT_EQ(ParseBool(" true ").value_or(false), true);
  EXPECT_EQ(ParseBool("\n0\t").value_or(true), false);
  EXPECT_EQ(ParseBool("").value_or(true), false);
  EXPECT_FALSE(ParseBool("yes").ok());
  EXPECT_FALSE(ParseBool("TrUe").ok());
  EXPECT_EQ(ParseInt(" +42 ", 32).value_or(0), 42);
  EXPECT_EQ(ParseInt("-2147483648", 32).value_or(0), INT32_MIN);
  EXPECT_FALSE(ParseInt("2147483648", 32).ok());
  EXPECT_FALSE(ParseInt("12a", 32).ok());
  EXPECT_FALSE(ParseInt("-", 32).ok());
  EXPECT_FALSE(ParseUint("-1", 32).ok());
  EXPECT_EQ(ParseDouble(" 2e+06 ", 64).value_or(0), 2e6);
  // 1e99 fits a double but not a 32-bit float, whose largest value is about 3.4e38.
  EXPECT_FALSE(ParseDouble("1e99", 32).ok());
  EXPECT_FALSE(ParseDouble("1.5x", 64).ok());
}

TEST(XmlRead, TextJoinsCharacterDataAndNamespacesResolve) {
  pugi::xml_document doc;
  ASSERT_FALSE(ParseDocument(
      "<a:r xmlns:a='urn:a' xmlns='urn:d'><v>one<![CDATA[<two>]]><skip>x</skip> three</v>"
      "<b:w/></a:r>",
      doc));
  pugi::xml_node r = doc.document_element();
  EXPECT_EQ(NamespaceOf(r), "urn:a");
  EXPECT_EQ(LocalName(r), "r");
  EXPECT_EQ(ElementText(r.child("v")), "one<two> three");
  EXPECT_EQ(NamespaceOf(r.child("v")), "urn:d");
  EXPECT_EQ(NamespaceOf(r.child("b:w")), "b");  // undeclared prefix stays itself
}

TEST(XmlRead, RefusesDeepNestingEmptyInputAndBrokenXml) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    s += "x";
    for (int i = 0; i < depth; ++i) s += "</e>";
    return s;
  };
  pugi::xml_document ok;
  // The limit is inclusive: 100 nested elements parse, 101 are refused although the XML is well
  // formed.
  EXPECT_FALSE(ParseDocument(nested(kMaxXmlDepth), ok));
  pugi::xml_document deep;
  EXPECT_TRUE(ParseDocument(nested(kMaxXmlDepth + 1), deep));
  pugi::xml_document empty;
  EXPECT_EQ(ParseDocument(" \n", empty).Text(), "EOF");
  pugi::xml_document broken;
  EXPECT_TRUE(ParseDocument("<a><b></a>", broken));
}

}  // namespace
}  // namespace hovar::onvif::soap
