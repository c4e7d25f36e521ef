// The DXtrade login: cookie jar, anti-forgery token, the login exchange and
// the account switch, against a loopback server that plays the platform.
#include "dxtrade/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "loopback_http_server.hpp"

namespace quorell::dxtrade {
namespace {

using quorell::testing::CannedResponse;
using quorell::testing::LoopbackHttpServer;
using quorell::testing::RecordedRequest;
using quorell::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The names must match as a whole list, so a missing, extra or reordered header fails the login
// test. The anti-forgery token header is absent here; the account switch sends it between
// X-Requested-With and Sec-CH-UA.
const std::vector<std::string> LOGIN_HEADER_NAMES = {"Host",
                                                     "User-Agent",
                                                     "Content-Type",
                                                     "Accept",
                                                     "Accept-Language",
                                                     "Accept-Encoding",
                                                     "X-Requested-With",
                                                     "Sec-CH-UA",
                                                     "Sec-CH-UA-Mobile",
                                                     "Sec-CH-UA-Platform",
                                                     "Sec-Fetch-Dest",
                                                     "Sec-Fetch-Mode",
                                                     "Sec-Fetch-Site",
                                                     "Origin",
                                                     "Referer",
                                                     "Cookie",
                                                     "Content-Length"};

// Every row starts with a new jar and checks two views of it: the stored pairs and the rendered
// header. The order inside a row matters, because a later cookie of the same name overwrites the
// earlier one.
TEST(CookieJar, MergesSetCookieValues) {
  struct Case {
    const char* name;
    std::vector<std::string> set_cookies;
    std::map<std::string, std::string> expected;
    const char* header;
  };
  // A cookie is cut at its first semicolon and then at its first equals sign: "tok=a=b==; Path=/"
  // becomes "tok=a=b==", then name "tok" and value "a=b==". Text without an equals sign before the
  // semicolon stores nothing. Max-Age=0 does not delete a cookie; "gone" stays with an empty value
  // and is still rendered. Rendering follows std::map order, which puts capitals before small
  // letters, so JSESSIONID comes before m.
  const Case cases[] = {
      {"empty jar", {}, {}, ""},
      {"attributes ignored", {"a=1; Path=/; HttpOnly; Secure"}, {{"a", "1"}}, "a=1"},
      {"later value of a name wins", {"a=1", "a=2"}, {{"a", "2"}}, "a=2"},
      {"bare flag ignored", {"flag; Path=/", "HttpOnly"}, {}, ""},
      {"blanks trimmed", {" b = 2 "}, {{"b", "2"}}, "b=2"},
      {"empty value kept", {"gone=; Max-Age=0"}, {{"gone", ""}}, "gone="},
      {"split at the first equals sign", {"tok=a=b==; Path=/"}, {{"tok", "a=b=="}}, "tok=a=b=="},
      {"several pairs joined in map order",
       {"z=26", "JSESSIONID=abc", "m=13"},
       {{"JSESSIONID", "abc"}, {"m", "13"}, {"z", "26"}},
       "JSESSIONID=abc; m=13; z=26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CookieJar jar;
    for (const auto& v : c.set_cookies) jar.merge_set_cookie(v);
    EXPECT_EQ(jar.entries(), c.expected);
    EXPECT_EQ(jar.to_header_string(), c.header);
  }
}

TEST(CookieJar, TakesEverySetCookieHeaderOfAnAnswerWhateverItsCase) {
  HttpResponse answer;
  // Three spellings of the header name must count, in the order received, so a=1 is replaced by
  // a=3. X-Set-Cookie only contains the name, so c must not show up in the jar.
  answer.headers = {{"Set-Cookie", "a=1; Path=/"},
                    {"Content-Type", "text/html"},
                    {"set-cookie", "b=2"},
                    {"SET-COOKIE", "a=3"},
                    {"X-Set-Cookie", "c=4"}};
  CookieJar jar;
  // A cookie stored beforehand shows that merging an answer adds to the jar instead of replacing
  // its contents.
  jar.merge_set_cookie("keep=0");
  jar.merge_from_response(answer);
  EXPECT_EQ(jar.to_header_string(), "a=3; b=2; keep=0");
}

// The search works on plain text, not on parsed HTML: it finds name="csrf", then the next
// content=" after it, and takes what stands before the closing quote. That is why a csrf tag
// without content yields "later" from the following tag, and why content placed before the name is
// not found. A missing marker, single quotes around the name or an unterminated value give an
// empty string, not an error.
TEST(ExtractCsrfToken, ReadsTheFirstContentAfterTheNameMarker) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(<meta name="csrf" content="abc-123">)", "abc-123"},
      {R"(<html><meta name="x" content="early"><meta name="csrf" content="tok"></html>)", "tok"},
      {R"(<meta name="csrf"><meta name="other" content="later">)", "later"},
      {R"(<meta content="before" name="csrf">)", ""},
      {R"(<meta name="csrf" content="">)", ""},
      {R"(<meta name="csrf" content="unterminated)", ""},
      {R"(<meta name="token" content="abc">)", ""},
      {R"(<meta name='csrf' content="abc">)", ""},
      {"", ""},
      {R"(name="csrf"content="tight")", "tight"},
  };
  for (const auto& [html, token] : cases) {
    SCOPED_TRACE(html);
    EXPECT_EQ(extract_csrf_token(html), token);
  }
}

// The bodies are compared as exact text, so key order and the lack of blanks count, not just the
// JSON meaning.
TEST(LoginBody, IsCompactWithPasswordFirstAndEscaped) {
  EXPECT_EQ(login_body("trader", "s3cret").value(), R"({"password":"s3cret","username":"trader"})");
  // The password here is p, backslash, q, newline. In the body the backslash is doubled and the
  // newline becomes the two characters \n, so four characters turn into six.
  EXPECT_EQ(login_body("a\"b", "p\\q\n").value(), R"({"password":"p\\q\n","username":"a\"b"})");
  // The byte 0xff cannot occur in UTF-8, so no JSON text can be made from this password and the
  // caller gets a login error instead of a body.
  EXPECT_EQ(login_body("u", "\xff").error(),
            Error::login("user name or password is not valid UTF-8"));
}

// A platform whose login page and login answer each test chooses.
struct FakePlatform {
  // The page sets lb=1 and the login answer sets lb=2, so a test can tell which cookies were sent
  // with the login and which were left in the jar afterwards.
  CannedResponse page{200,
                      {{"Set-Cookie", "JSESSIONID=abc; Path=/; HttpOnly"}, {"Set-Cookie", "lb=1"}},
                      R"(<html><meta name="csrf" content="tok-9"></html>)"};
  CannedResponse login{200,
                       {{"Set-Cookie", "DXT=zzz; Secure"}, {"Set-Cookie", "lb=2"}},
                       R"({"loginInfoTO":{"successful":true}})"};
  // The handler reads page and login when a request arrives, so a test may replace them after
  // construction, as long as it does so before calling run(). The server is declared last: both
  // answers exist before it starts and outlive it on destruction. The lambda keeps this, so the
  // object must stay where it was built. Every target other than the login path gets the page.
  LoopbackHttpServer server{
      [this](const RecordedRequest& r) { return r.target == "/api/auth/login" ? login : page; }};
};

class LoginTest : public ::testing::Test {
 protected:
  // EXPECT_TRUE is used because the ASSERT macros return without a value, which does not compile
  // in a function that returns a Result. The first star on agent unwraps the Result, the second
  // follows the pointer inside it.
  Result<LoginSession> run(FakePlatform& platform) {
    auto agent = HttpClient::create();
    EXPECT_TRUE(agent.has_value());
    return login(**agent, platform.server.base(), "trader", "s3cret");
  }
  // Being a member, it is in place before the test body creates a client and lasts until the body
  // has ended.
  ScopedEnv env_{quorell::testing::no_proxy_env()};
};

TEST_F(LoginTest, LoadsThePageThenPostsTheCredentialsWithThePagesCookies) {
  FakePlatform platform;
  auto session = run(platform);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(session->csrf_token, "tok-9");
  // The jar combines both answers: JSESSIONID from the page, DXT from the login, and lb
  // overwritten from 1 to 2.
  EXPECT_EQ(session->cookies.to_header_string(), "DXT=zzz; JSESSIONID=abc; lb=2");

  auto requests = platform.server.requests();
  // This one has to stop the test, since the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/");
  // A null pointer means the header was not sent at all, which differs from a header sent with an
  // empty value.
  EXPECT_EQ(requests[0].header("Cookie"), nullptr);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/auth/login");
  EXPECT_EQ(requests[1].header_names(), LOGIN_HEADER_NAMES);
  // The login carries the jar as it stood after the page, so lb is still 1 here.
  EXPECT_EQ(*requests[1].header("Cookie"), "JSESSIONID=abc; lb=1");
  EXPECT_EQ(*requests[1].header("Content-Type"), "application/json; charset=UTF-8");
  // Origin is the bare base URL, while Referer has the trailing slash of the page that was loaded.
  EXPECT_EQ(*requests[1].header("Origin"), platform.server.base());
  EXPECT_EQ(*requests[1].header("Referer"), platform.server.base() + "/");
  EXPECT_EQ(requests[1].body, R"({"password":"s3cret","username":"trader"})");
}

TEST_F(LoginTest, APageWithoutTokenGivesAnEmptyTokenAndTheLoginProceeds) {
  FakePlatform platform;
  // No cookies are set either, so the login is sent from an empty jar.
  platform.page = CannedResponse{200, {}, "<html>no token here</html>"};
  auto session = run(platform);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(session->csrf_token, "");
  auto requests = platform.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // With an empty jar the POST still carries a Cookie header with an empty value, unlike the page
  // request, which leaves the header out.
  EXPECT_EQ(*requests[1].header("Cookie"), "");
}

TEST_F(LoginTest, FailuresBecomeTheirErrors) {
  struct Case {
    const char* name;
    CannedResponse page;
    CannedResponse login;
    // "{base}" in the text stands for the server's base URL.
    ErrorKind kind;
    std::string text;
    // A count of 1 means the attempt ended at the page and no credentials were posted; 2 means the
    // login request went out.
    size_t requests;
  };
  const CannedResponse good_page{200, {}, R"(<meta name="csrf" content="t">)"};
  // The status is judged before the body: "nope" is not JSON, yet the 401 row gives an Http error
  // and no parse error. Success needs the boolean true inside an object, so the text "true" is
  // refused. The quoted answer is written anew from the parsed JSON, hence the sorted keys. The
  // long row shows the cut: 41 characters up to the opening quote of z plus 159 x make 200,
  // followed by an ellipsis.
  const Case cases[] = {
      {"page refused",
       {503, {}, "down for maintenance"},
       {},
       ErrorKind::Http,
       "HTTP 503 from {base}: down for maintenance",
       1},
      {"login refused",
       good_page,
       {401, {}, "nope"},
       ErrorKind::Http,
       "HTTP 401 from {base}/api/auth/login: nope",
       2},
      {"login answer not JSON",
       good_page,
       {200, {}, "<html>"},
       ErrorKind::Io,
       "Failed to read JSON: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<'",
       2},
      {"success flag as text",
       good_page,
       {200, {}, R"({"loginInfoTO":{"successful":"true"}})"},
       ErrorKind::Login,
       R"(Login failed: {"loginInfoTO":{"successful":"true"}})",
       2},
      {"success flag false, keys sorted in the text",
       good_page,
       {200, {}, R"({"loginInfoTO":{"successful":false,"message":"Bad credentials"},"a":[1,2.5]})"},
       ErrorKind::Login,
       R"(Login failed: {"a":[1,2.5],"loginInfoTO":{"message":"Bad credentials","successful":false}})",
       2},
      {"no login info", good_page, {200, {}, "{}"}, ErrorKind::Login, "Login failed: {}", 2},
      {"login info not an object",
       good_page,
       {200, {}, R"({"loginInfoTO":true})"},
       ErrorKind::Login,
       R"(Login failed: {"loginInfoTO":true})",
       2},
      {"an array",
       good_page,
       {200, {}, "[true]"},
       ErrorKind::Login,
       "Login failed: [true]",
       2},
      {"a long answer is quoted, not printed whole",
       good_page,
       {200, {}, R"({"loginInfoTO":{"successful":false},"z":")" + std::string(300, 'x') + "\"}"},
       ErrorKind::Login,
       R"(Login failed: {"loginInfoTO":{"successful":false},"z":")" + std::string(159, 'x') +
           "\u2026",
       2},
      {"a deeply nested answer is refused, not recursed into",
       good_page,
       {200, {}, std::string(100000, '[') + std::string(100000, ']')},
       ErrorKind::Io,
       "Failed to read JSON: recursion limit exceeded",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.page = c.page;
    platform.login = c.login;
    auto session = run(platform);
    ASSERT_FALSE(session.has_value());
    std::string text = c.text;
    // The base URL is known only once this row's server exists, so the table holds a placeholder.
    // It is six characters long, and replacing the first occurrence is enough because no row has
    // two.
    if (auto at = text.find("{base}"); at != std::string::npos) {
      text.replace(at, 6, platform.server.base());
    }
    EXPECT_EQ(session.error().kind(), c.kind);
    EXPECT_EQ(session.error().text(), text);
    EXPECT_EQ(platform.server.requests().size(), c.requests);
  }
}

class SwitchAccountTest : public ::testing::Test {
 protected:
  ScopedEnv env_{quorell::testing::no_proxy_env()};
};

// The jar is both input and output: its cookies go out with the request, and the answer's cookies
// are merged into it afterwards.
TEST_F(SwitchAccountTest, PostsTheSwitchWithTokenAndCookiesAndMergesTheAnswersCookies) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    // The blank inside the value must survive, since only blanks at the ends are trimmed.
    return CannedResponse{200, {{"Set-Cookie", "acct=ACC 2; Path=/"}}, "{}"};
  });
  auto agent = HttpClient::create();
  ASSERT_TRUE(agent.has_value());
  CookieJar jar;
  jar.merge_set_cookie("JSESSIONID=abc");
  ::testing::internal::CaptureStderr();
  auto result = switch_account(**agent, server.base(), "tok", "ACC 2/x", jar);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The capital J sorts before the small a, so the new cookie comes second.
  EXPECT_EQ(jar.to_header_string(), "JSESSIONID=abc; acct=ACC 2");

  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  // The account id is percent-encoded: the blank becomes %20 and the slash %2F, so neither can
  // break up the target.
  EXPECT_EQ(r.target, "/api/accounts/switch?accountId=ACC%202%2Fx");
  EXPECT_THAT(
      r.header_names(),
      ElementsAre("Host", "User-Agent", "Content-Type", "Accept", "Accept-Language",
                  "Accept-Encoding", "X-Requested-With", "X-CSRF-Token", "Sec-CH-UA",
                  "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                  "Sec-Fetch-Site", "Origin", "Referer", "Cookie", "Content-Length"));
  EXPECT_EQ(*r.header("X-CSRF-Token"), "tok");
  // The acct cookie is missing here because it arrives only with the answer to this request.
  EXPECT_EQ(*r.header("Cookie"), "JSESSIONID=abc");
  // A POST without a body still states its length as zero.
  EXPECT_EQ(*r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST_F(SwitchAccountTest, AnErrorStatusIsReportedOnStandardErrorAndIsARefusal) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    return CannedResponse{403, {{"Set-Cookie", "after=1"}}, "{\"error\":\"forbidden\"}"};
  });
  auto agent = HttpClient::create();
  ASSERT_TRUE(agent.has_value());
  CookieJar jar;
  ::testing::internal::CaptureStderr();
  auto result = switch_account(**agent, server.base(), "", "ACC1", jar);
  // The refusal is told twice: as this line on standard error and as the returned error, which
  // adds the full URL.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[auth] switch_account got 403 for account ACC1: {\"error\":\"forbidden\"}\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            Error::http("switch to ACC1 refused: HTTP 403 from " + server.base() +
                        "/api/accounts/switch?accountId=ACC1: {\"error\":\"forbidden\"}"));
  // Cookies of a refused switch are merged too, so the jar changes even though the call fails.
  EXPECT_EQ(jar.to_header_string(), "after=1");
  // An empty token is sent as an empty header and does not suppress it.
  EXPECT_EQ(*server.requests().at(0).header("X-CSRF-Token"), "");
}

TEST_F(SwitchAccountTest, ARequestWithoutAnswerFailsWithTheClientsText) {
  std::string base;
  {
    // The server lives only in this block. Its address is kept, but nothing listens there once the
    // block ends, so the connection is refused.
    LoopbackHttpServer gone([](const RecordedRequest&) { return CannedResponse{}; });
    base = gone.base();
  }
  auto agent = HttpClient::create();
  ASSERT_TRUE(agent.has_value());
  CookieJar jar;
  jar.merge_set_cookie("a=1");
  auto result = switch_account(**agent, base, "tok", "ACC1", jar);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Http);
  // The pattern leaves the end open because the port differs between runs; MatchesRegex must match
  // the whole text, hence the closing wildcard.
  EXPECT_THAT(result.error().text(), MatchesRegex("Failed to connect to 127\\.0\\.0\\.1 .*"));
  // Without an answer there is nothing to merge, so the jar keeps what it had.
  EXPECT_EQ(jar.to_header_string(), "a=1");
}

}  // namespace
}  // namespace quorell::dxtrade
