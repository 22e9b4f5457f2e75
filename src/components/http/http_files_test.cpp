/*
 * Checks path cleaning, file opening, form parsing and routing, mostly with tables of inputs and
 * expected results. The file tests build a real folder tree and pass paths straight to
 * OpenFileAnswer, without the router's cleaning, so its own confinement is what gets tested. Form
 * tests compare whole field maps and exact error texts. Router tests look at the chosen pattern
 * first, then run the dispatched handler against a small recording writer, since a redirect shows
 * only once its handler has run.
 */
#include "components/http/http_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "components/http/http_form.h"
#include "components/http/http_router.h"
#include "sandbox_root.h"

namespace hovar::http {
namespace {

// A ".." at the top has nothing to remove and is dropped, so "/rec/../../etc/" becomes "/etc/"
// with its trailing slash kept. In "/a/.." the one element goes and "/" is left.
TEST(HttpFilesTest, CleanPathTable) {
  struct Case {
    std::string in, out;
  };
  for (const Case& tc : std::vector<Case>{
           {"/", "/"},
           {"", "/"},
           {"//etc/passwd", "/etc/passwd"},
           {"/../../etc/passwd", "/etc/passwd"},
           {"/rec/../../etc/", "/etc/"},
           {"/a/./b/", "/a/b/"},
           {"/a/..", "/"},
           {"/snap", "/snap"},
       }) {
    EXPECT_EQ(CleanPath(tc.in), tc.out) << tc.in;
  }
  std::string out;
  // Decoding does not clean: "%2e%2e" comes out as ".." and "%2F" as a separator, so a caller has
  // to decode first and clean after. The two failures below are an escape cut short and one with
  // digits that are not hex.
  EXPECT_TRUE(PercentDecode("/%2e%2e/a%2Fb", out));
  EXPECT_EQ(out, "/../a/b");
  EXPECT_FALSE(PercentDecode("/%2", out));
  EXPECT_FALSE(PercentDecode("/%zz", out));
}

// Run with openat2 and with the walk that stands in for it on kernels before 5.6.
class HttpFilesOpenTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ForTestOpenat2Missing(GetParam()); }
  // The switch belongs to no object and outlives the test, so it is set back for whatever runs
  // next in this process.
  void TearDown() override { ForTestOpenat2Missing(false); }
};

TEST_P(HttpFilesOpenTest, NothingOutsideTheRoot) {
  testing::SandboxRoot root;
  testing::WriteWholeFile(root / "/web/in.txt", "inside");
  testing::WriteWholeFile(root / "/web/sub/deep.txt", "deep");
  testing::WriteWholeFile(root / "/web/dir/index.html", "<p>index</p>");
  testing::WriteWholeFile(root / "/secret.txt", "secret");
  testing::WriteWholeFile(root / "/outside/index.html", "secret");
  // A relative link target counts from the link's own folder, so "../secret.txt" in /web reaches
  // the file beside /web. All four links point at things that exist; their 404 therefore comes
  // from confinement and not from a missing target.
  std::filesystem::create_symlink("../secret.txt", root / "/web/up.txt");
  std::filesystem::create_symlink(root / "/secret.txt", root / "/web/abs.txt");
  std::filesystem::create_symlink("../outside", root / "/web/out");
  std::filesystem::create_symlink(root / "/outside", root / "/web/absout");
  HttpRequest get;
  get.method = "GET";
  struct Case {
    std::string rel;
    int status;
  };
  // "/" gives 200 although /web has no index.html, because the folder is listed. "/sub" is a
  // folder named without its slash and gets a redirect. The two ".." paths arrive here uncleaned
  // on purpose.
  for (const Case& tc : std::vector<Case>{
           {"/in.txt", 200},
           {"/sub/deep.txt", 200},
           {"/dir/", 200},
           {"/", 200},
           {"/sub", 301},
           {"/missing.txt", 404},
           {"/sub/missing/x.txt", 404},
           {"/up.txt", 404},
           {"/abs.txt", 404},
           {"/../secret.txt", 404},
           {"/sub/../../secret.txt", 404},
           {"/out/index.html", 404},
           {"/out/", 404},
           {"/absout/index.html", 404},
       }) {
    FileAnswer a = OpenFileAnswer(root / "/web", tc.rel, get);
    EXPECT_EQ(a.status, tc.status) << tc.rel;
    // A 200 is left out of this check because its content may be in body, as for the listing of
    // "/", with file null.
    if (tc.status != 200) {
      EXPECT_EQ(a.file, nullptr) << tc.rel;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OpenPaths, HttpFilesOpenTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST(HttpFormTest, MultipartFieldsInMemoryFilesDropped) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"req\"\r\n\r\nset\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nBYTES\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"config\"\r\n\r\n{\"a\":\r\n1}\r\n"
      "--XyZ--\r\n";
  // The query's "q" must land after the body's "set" under the same name, and "1+2" must read "1
  // 2". The line break inside the config value stays, as only a line break followed by the
  // delimiter ends a part. Field "f" has a filename and must be absent.
  Result<FormFields> form = ParseMultipartForm(type, body, "req=q&x=1+2");
  ASSERT_TRUE(form.ok()) << form.error().Text();
  EXPECT_EQ(*form,
            (FormFields{{"req", {"set", "q"}}, {"config", {"{\"a\":\r\n1}"}}, {"x", {"1 2"}}}));

  struct Bad {
    std::string type, body, error;
  };
  std::string many;
  // The "<=" makes kMaxFormParts + 1 parts, 65 with the cap at 64, so the last one is the first to
  // be refused.
  for (size_t i = 0; i <= kMaxFormParts; ++i) {
    many += "--XyZ\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n";
  }
  // The second body is valid up to its end but has no closing delimiter. In the last one the
  // padding alone fills kMaxPartHeaderBytes, and the "X-Pad: " in front pushes the block over it.
  for (const Bad& tc : std::vector<Bad>{
           {"application/x-www-form-urlencoded", "req=set",
            "request Content-Type isn't multipart/form-data"},
           {type, "--XyZ\r\nContent-Disposition: form-data; name=\"req\"\r\n\r\nset",
            "multipart: NextPart: EOF"},
           {type, many + "--XyZ--", "multipart: too many parts"},
           {type,
            "--XyZ\r\nX-Pad: " + std::string(kMaxPartHeaderBytes, 'p') + "\r\n\r\nv\r\n--XyZ--",
            "multipart: part headers too large"},
       }) {
    Result<FormFields> f = ParseMultipartForm(tc.type, tc.body, "");
    ASSERT_FALSE(f.ok()) << tc.error;
    EXPECT_EQ(f.error().Text(), tc.error);
  }
  // The map sorts its keys, so config is printed before password. The nested "PassWord" shows that
  // masking reaches into arrays and ignores case, while "x" beside it stays readable.
  EXPECT_EQ(FormForLog({{"password", {"p1"}}, {"config", {R"({"u":[{"PassWord":"p2","x":1}]})"}}}),
            R"(map[config:[{"u":[{"PassWord":"***","x":1}]}] password:[***]])");
}

// A part may have no headers at all (RFC 2046): it names no field and is skipped.
TEST(HttpFormTest, PartWithoutHeadersIsSkipped) {
  const std::string type = "multipart/form-data; boundary=B";
  const std::string req = "--B\r\nContent-Disposition: form-data; name=\"req\"\r\n\r\nset\r\n";
  struct Case {
    std::string body;
    FormFields want;
  };
  // The headerless part stands alone, before a named part and after one; in the last case its
  // content is empty too. The named field must survive in both orders.
  for (const Case& tc : std::vector<Case>{
           {"--B\r\n\r\nvalue\r\n--B--", {}},
           {"--B\r\n\r\nvalue\r\n" + req + "--B--", {{"req", {"set"}}}},
           {req + "--B\r\n\r\n\r\n--B--\r\n", {{"req", {"set"}}}},
       }) {
    Result<FormFields> f = ParseMultipartForm(type, tc.body, "");
    ASSERT_TRUE(f.ok()) << tc.body << ": " << f.error().Text();
    EXPECT_EQ(*f, tc.want) << tc.body;
  }
}

TEST(HttpRouterTest, LongestPatternWinsAndSubtreesRedirect) {
  Router r;
  for (std::string p : {"/", "/snap/", "/api", "/rec/", "/rec/deep/"}) {
    r.Handle(p, RouteAuth{}, [](const HttpRequest&, const std::string&, const RouteLogin&) {
      return RouteAction{};
    });
  }
  struct Case {
    std::string path, pattern;
  };
  // "/api" has no trailing slash and matches only itself, so "/api/x" falls to "/". "/snap" also
  // falls to "/" here, because Match knows nothing of the redirect that Dispatch adds.
  for (const Case& tc : std::vector<Case>{
           {"/", "/"},
           {"/index.html", "/"},
           {"/api", "/api"},
           {"/api/x", "/"},
           {"/snap/main", "/snap/"},
           {"/rec/deep/a.mp4", "/rec/deep/"},
           {"/rec/a.mp4", "/rec/"},
           {"/snap", "/"},
       }) {
    EXPECT_EQ(r.Match(tc.path), tc.pattern) << tc.path;
  }
  // "/snap" and unclean paths answer with a redirect (run the handler to see it).
  class Capture : public HttpResponseWriter {
   public:
    void SetHeader(std::string n, std::string v) override { headers[n] = v; }
    void WriteHeader(int s) override { status = s; }
    void Write(std::string_view) override {}
    int status = 0;
    std::map<std::string, std::string> headers;
  };
  struct Redirect {
    std::string target, location;
  };
  // The query must follow the new path unchanged. In the last target "%2f" decodes to "/", giving
  // "/../../etc/passwd", which is then cleaned like the plain form above it.
  for (const Redirect& tc : std::vector<Redirect>{
           {"/snap", "/snap/"},
           {"/snap?x=1", "/snap/?x=1"},
           {"//etc/passwd", "/etc/passwd"},
           {"/rec/../../etc/passwd", "/etc/passwd"},
           {"/..%2f..%2fetc/passwd", "/etc/passwd"},
       }) {
    HttpRequest h;
    h.method = "GET";
    h.target = tc.target;
    RouteAction a = r.Dispatch(h);
    ASSERT_EQ(a.kind, RouteAction::Kind::kExchange) << tc.target;
    auto w = std::make_shared<Capture>();
    a.handler(w, std::make_shared<const HttpRequest>(h));
    EXPECT_EQ(w->status, 301) << tc.target;
    EXPECT_EQ(w->headers["Location"], tc.location) << tc.target;
  }
}

}  // namespace
}  // namespace hovar::http
