// The connector's HTTP client against a loopback server: what goes on the
// wire (headers, order, bodies), decoding, redirects, status errors, proxies
// and query encoding.
#include "dxtrade/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dxtrade/browser.hpp"
#include "loopback_http_server.hpp"

namespace quorell::dxtrade {
namespace {

using quorell::testing::CannedResponse;
using quorell::testing::LoopbackHttpServer;
using quorell::testing::no_proxy_env;
using quorell::testing::RecordedRequest;
using quorell::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// Compresses in one step. The output buffer is sized for the worst case beforehand, so a single
// deflate call with Z_FINISH can complete the stream and no loop is needed.
std::string gzip(const std::string& text) {
  z_stream z{};
  // The value 31 is 15 + 16: the largest window, plus zlib's switch for a gzip header and trailer.
  // With 15 alone the result would be a zlib stream, which does not fit "Content-Encoding: gzip".
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // compressBound gives the limit for zlib's own framing; the 64 additional bytes leave room for
  // the larger gzip header and trailer.
  std::string out(compressBound(text.size()) + 64, '\0');
  // zlib's input pointer is not const by default, which makes the cast necessary; deflate reads
  // the input and does not write to it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer to the bytes really written. It must happen while z still holds its totals,
  // and without it the answer would end in zero bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// To be called from a test's body, when the fixture has already set the environment, because a
// client takes its proxy from the environment.
std::shared_ptr<HttpClient> make_client() {
  auto client = HttpClient::create();
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Keeps proxy settings of the machine away from these tests, so that requests reach the loopback
// servers directly. Tests of the proxy choice stand outside this fixture and set the variables
// themselves.
class HttpClientTest : public ::testing::Test {
 protected:
  ScopedEnv env_{no_proxy_env()};
};

TEST_F(HttpClientTest, SendsTheScriptHeaderSetInOrderWithoutAnythingCurlWouldAdd) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedResponse{200, {}, "ok"}; });
  auto client = make_client();
  // A body big enough that curl would otherwise announce "Expect: 100-continue".
  std::string body(4096, 'x');
  // The empty third argument is the tracking id; the check further down shows that an empty value
  // still produces a header.
  auto headers = xhr_headers(server.base(), "tok", "", "a=1; b=2");
  auto answer = client->send(HttpMethod::Post, server.base() + "/api/x", headers, body);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/x");
  // ElementsAre fixes names, order and count together, so an "Expect" header added for the
  // 4096-byte body would fail here. Host and User-Agent precede the given list, and Content-Length
  // follows it.
  EXPECT_THAT(r.header_names(),
              ElementsAre("Host", "User-Agent", "Content-Type", "Accept", "Accept-Language",
                          "Accept-Encoding", "X-Requested-With", "X-CSRF-Token",
                          "X-Atmosphere-tracking-id", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                          "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                          "Sec-Fetch-Site", "Origin", "Referer", "Cookie", "Content-Length"));
  EXPECT_EQ(*r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(*r.header("User-Agent"), USER_AGENT);
  EXPECT_EQ(*r.header("Accept"), "*/*");
  EXPECT_EQ(*r.header("Accept-Encoding"), "gzip, deflate, br, zstd");
  // libcurl leaves out a custom header written as "Name:" with nothing behind it, so an empty
  // value needs separate handling to reach the wire. The pointer must be non-null and the value
  // empty.
  EXPECT_EQ(*r.header("X-Atmosphere-tracking-id"), "");
  EXPECT_EQ(*r.header("Sec-CH-UA"),
            "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"");
  EXPECT_EQ(*r.header("Origin"), server.base());
  EXPECT_EQ(*r.header("Referer"), server.base() + "/");
  EXPECT_EQ(*r.header("Cookie"), "a=1; b=2");
  EXPECT_EQ(*r.header("Content-Length"), "4096");
  EXPECT_EQ(r.body, body);
}

TEST_F(HttpClientTest, SendsThePageHeaderSetInOrder) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedResponse{200, {}, ""}; });
  auto client = make_client();
  // The base has no path of its own, and the request line must then ask for "/".
  ASSERT_TRUE(client->send(HttpMethod::Get, server.base(), page_headers(), std::nullopt));
  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/");
  // A page request has no Content-Type, Origin, Referer or Cookie, and without a body no
  // Content-Length either. Instead it carries Sec-Fetch-User and Upgrade-Insecure-Requests, which
  // the script set lacks.
  EXPECT_THAT(
      r.header_names(),
      ElementsAre("Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA",
                  "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                  "Sec-Fetch-Site", "Sec-Fetch-User", "Upgrade-Insecure-Requests"));
  EXPECT_EQ(*r.header("Accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
            "image/apng,*/*;q=0.8");
  EXPECT_EQ(*r.header("Sec-Fetch-Dest"), "document");
  EXPECT_EQ(*r.header("Upgrade-Insecure-Requests"), "1");
}

TEST_F(HttpClientTest, MethodsAndBodies) {
  struct Case {
    HttpMethod method;
    // No body and an empty body are different inputs. The two POST cases show that they look the
    // same on the wire, with a Content-Length of 0.
    std::optional<std::string> body;
    const char* wire_method;
    const char* content_length;  // nullptr: no Content-Length header
  };
  // GET and DELETE without a body must not state a length, while POST must even then. The PUT body
  // {"a":1} has seven characters, hence "7".
  const Case cases[] = {
      {HttpMethod::Get, std::nullopt, "GET", nullptr},
      {HttpMethod::Delete, std::nullopt, "DELETE", nullptr},
      {HttpMethod::Post, std::string(), "POST", "0"},
      {HttpMethod::Post, std::nullopt, "POST", "0"},
      {HttpMethod::Put, std::string("{\"a\":1}"), "PUT", "7"},
  };
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedResponse{}; });
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire_method);
    server.clear_requests();
    // A view into the case's own string, which outlives the send; an absent body stays nullopt and
    // is not turned into an empty view.
    std::optional<std::string_view> body;
    if (c.body) body = *c.body;
    ASSERT_TRUE(client->send(c.method, server.base() + "/p", {{"Content-Type", "x"}}, body));
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, c.wire_method);
    if (c.content_length == nullptr) {
      EXPECT_EQ(r.header("Content-Length"), nullptr);
    } else {
      // Checked before the pointer is dereferenced, so a missing header fails the test instead of
      // crashing it.
      ASSERT_NE(r.header("Content-Length"), nullptr);
      EXPECT_EQ(*r.header("Content-Length"), c.content_length);
    }
    EXPECT_EQ(r.body, c.body.value_or(""));
    // curl's own form content type must never replace ours.
    EXPECT_EQ(*r.header("Content-Type"), "x");
    EXPECT_EQ(r.header("Expect"), nullptr);
  }
}

TEST_F(HttpClientTest, LaterRequestsReuseThePooledConnection) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedResponse{}; });
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->send(HttpMethod::Get, server.base() + "/", {}, std::nullopt));
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Connection 0 for all three requests means that the second and third did not open connections
  // of their own.
  for (const auto& r : requests) EXPECT_EQ(r.connection, 0);
}

TEST_F(HttpClientTest, DecodesGzipAnswersWhenTheRequestOffersIt) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    return CannedResponse{200, {{"Content-Encoding", "gzip"}}, gzip("{\"hello\":\"world\"}")};
  });
  auto client = make_client();
  // The page headers contain Accept-Encoding with gzip, and the client must undo the encoding
  // itself: the body below is the plain text, not the compressed bytes.
  auto answer = client->send(HttpMethod::Get, server.base(), page_headers(), std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->body, "{\"hello\":\"world\"}");
}

TEST_F(HttpClientTest, FollowsUpToFiveRedirectsAndKeepsTheFinalAnswersHeaders) {
  LoopbackHttpServer server([](const RecordedRequest& r) {
    // The target is the hop number behind the slash, "/3" giving 3; it may also be negative, which
    // the last part of this test uses.
    int hop = std::stoi(r.target.substr(1));
    if (hop < 5) {
      return CannedResponse{
          302, {{"Location", "/" + std::to_string(hop + 1)}, {"Set-Cookie", "hop=1"}}, ""};
    }
    return CannedResponse{200, {{"Set-Cookie", "final=yes"}}, "arrived"};
  });
  auto client = make_client();
  // From /0 the answers at /0 to /4 redirect and /5 arrives. That is five redirects, the most
  // allowed, and six requests.
  auto answer = client->send(HttpMethod::Get, server.base() + "/0", {}, std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "arrived");
  // Each redirect also set "hop=1". Finding "final=yes" alone shows that the headers of
  // intermediate answers are discarded and do not pile up.
  std::vector<std::pair<std::string, std::string>> cookies;
  for (const auto& h : answer->headers) {
    if (h.first == "Set-Cookie") cookies.push_back(h);
  }
  EXPECT_THAT(cookies,
              ElementsAre(std::make_pair(std::string("Set-Cookie"), std::string("final=yes"))));
  EXPECT_EQ(server.requests().size(), 6u);

  // Starting at /-1 takes one hop more, six redirects to reach /5, which is one over the limit.
  // The result is an error, not the last redirect answer.
  auto too_far = client->send(HttpMethod::Get, server.base() + "/-1", {}, std::nullopt);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().kind(), ErrorKind::Http);
  EXPECT_EQ(too_far.error().text(), "Maximum (5) redirects followed");
}

TEST_F(HttpClientTest, TheSessionCookieStaysOffARedirectToAnotherOrigin) {
  // Declared before the platform, whose handler refers to it, so that it is still there for as
  // long as that handler can run. Its different port is enough to make it another origin.
  LoopbackHttpServer elsewhere(
      [](const RecordedRequest&) { return CannedResponse{200, {}, "elsewhere"}; });
  LoopbackHttpServer platform([&](const RecordedRequest& r) {
    if (r.target == "/same") return CannedResponse{302, {{"Location", "/final"}}, ""};
    if (r.target == "/final") return CannedResponse{200, {}, "same origin"};
    return CannedResponse{302, {{"Location", elsewhere.base() + "/landing"}}, ""};
  });
  auto client = make_client();
  HeaderList headers = {{"Cookie", "JSESSIONID=secret"},
                        {"X-CSRF-Token", "csrf-secret"},
                        {"X-Atmosphere-tracking-id", "trk"},
                        {"Accept", "*/*"}};

  // The counterpart to the second half: on a redirect within the same origin the session cookie
  // has to be sent again, or the next page would see no session.
  ASSERT_TRUE(client->send(HttpMethod::Get, platform.base() + "/same", headers, std::nullopt));
  auto same = platform.requests();
  ASSERT_EQ(same.size(), 2u);
  ASSERT_NE(same[1].header("Cookie"), nullptr);
  EXPECT_EQ(*same[1].header("Cookie"), "JSESSIONID=secret");

  auto answer = client->send(HttpMethod::Get, platform.base() + "/away", headers, std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->body, "elsewhere");
  auto landed = elsewhere.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].target, "/landing");
  // The three headers tied to the session are missing after the change of origin, while the
  // harmless Accept is still sent. So the headers are filtered, not dropped as a whole.
  EXPECT_EQ(landed[0].header("Cookie"), nullptr);
  EXPECT_EQ(landed[0].header("X-CSRF-Token"), nullptr);
  EXPECT_EQ(landed[0].header("X-Atmosphere-tracking-id"), nullptr);
  EXPECT_EQ(*landed[0].header("Accept"), "*/*");
  // The answer reports the address where it was finally obtained, not the one asked for, which
  // lets a caller notice that it was led elsewhere.
  EXPECT_EQ(answer->final_url, elsewhere.base() + "/landing");
}

TEST_F(HttpClientTest, ABodyRequestGoesOutAtMostOnceWhenAReusedConnectionDies) {
  // The platform answers the first request, then takes the second and
  // closes the connection without answering: libcurl would send it again on
  // a fresh connection.
  std::atomic<int> seen{0};
  LoopbackHttpServer server([&](const RecordedRequest&) {
    CannedResponse r{200, {}, "{}"};
    // The counter is raised first and then compared, so just the second request since the last
    // reset loses its connection; a third would be answered again.
    r.drop = ++seen == 2;
    return r;
  });
  auto client = make_client();
  const std::string url = server.base() + "/api/orders/single";
  for (HttpMethod method : {HttpMethod::Post, HttpMethod::Put, HttpMethod::Delete}) {
    SCOPED_TRACE(static_cast<int>(method));
    // Restarts the counting for this method: its first request is answered and its second dropped,
    // whatever the previous method did.
    seen = 0;
    server.clear_requests();
    // Leaves an open connection in the pool. Without this first request the second would not use a
    // reused connection, and that is the situation in which libcurl repeats a request by itself.
    ASSERT_TRUE(client->send(method, url, {}, "{}").has_value());
    SendReport report;
    auto answer = client->send(method, url, {}, "{\"order\":2}", &report);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Error::http("The connection closed before any answer; the request "
                                          "was not sent a second time"));
    // The bytes went out, so the platform may have acted on them although no answer came. A caller
    // must not read this error as "nothing happened".
    EXPECT_TRUE(report.sent);
    EXPECT_TRUE(report.resend_refused);
    auto requests = server.requests();
    // One request answered and one dropped. A silent repetition would show up as a third.
    ASSERT_EQ(requests.size(), 2u) << "the order went out twice";
    EXPECT_EQ(requests[1].body, "{\"order\":2}");
  }
  // A GET may be repeated: it changes nothing at the platform.
  seen = 0;
  server.clear_requests();
  ASSERT_TRUE(client->send(HttpMethod::Get, url, {}, std::nullopt).has_value());
  auto again = client->send(HttpMethod::Get, url, {}, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // The second GET is dropped and repeated, and the third request is answered: 1 + 1 + 1. The
  // caller sees plain success.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClientTest, ARequestThatNeverLeftIsReportedAsNotSent) {
  int port;
  {
    // Gives a port that had a listener a moment ago and has none of this test's once the block
    // ends.
    LoopbackHttpServer closed([](const RecordedRequest&) { return CannedResponse{}; });
    port = closed.port();
  }
  auto client = make_client();
  SendReport report;
  auto answer = client->send(HttpMethod::Post, "http://127.0.0.1:" + std::to_string(port), {},
                             "{}", &report);
  ASSERT_FALSE(answer.has_value());
  // Together the two flags separate the cases: here nothing left the machine, while the dropped
  // request in the test before reports both as true.
  EXPECT_FALSE(report.sent);
  EXPECT_FALSE(report.resend_refused);
}

// A request waiting on a platform that never answers ends once its
// client's cancel flag turns true (a connection attempt that quit ends); a
// client that forgot the flag (the session after its attempt) no longer
// answers to it.
TEST_F(HttpClientTest, ACancelFlagEndsARequestThatWaitsForItsAnswer) {
  // What the blocked handler waits on. It is held by shared_ptr, so the handler and the test both
  // keep it alive.
  struct Stall {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
  };
  auto stall = std::make_shared<Stall>();
  // Counts the requests that reached the server. It tells the second thread when to cancel, and
  // later proves that a refused request did not go out.
  std::atomic<int> seen{0};
  LoopbackHttpServer server([&seen, stall](const RecordedRequest& r) {
    ++seen;
    // Holds back the answer to the login alone; the later requests for /next are answered at once.
    if (r.target == "/api/auth/login") {
      std::unique_lock lock(stall->mutex);
      stall->cv.wait(lock, [&] { return stall->release; });
    }
    return CannedResponse{200, {}, "{}"};
  });
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  HttpOptions options;
  options.cancel = cancel;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.has_value());
  // Waits until the server has the request before it sets the flag. Setting it earlier would test
  // the refusal before sending, not the end of a request already under way.
  std::thread canceller([&] {
    while (seen.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel->store(true);
  });
  auto answer = (*client)->send(HttpMethod::Post, server.base() + "/api/auth/login", {}, "{}");
  canceller.join();
  {
    // Lets the handler go before the first ASSERT, since leaving the test with it still waiting
    // would keep the server from finishing. The flag is changed under the mutex so that the
    // waiting thread cannot miss the change.
    std::lock_guard lock(stall->mutex);
    stall->release = true;
  }
  stall->cv.notify_all();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), Error::http("connection attempt cancelled"));
  // With the flag still set, nothing more goes out.
  auto refused = (*client)->send(HttpMethod::Get, server.base() + "/next", {}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::http("connection attempt cancelled"));
  // Still 1: the login is the one request that arrived, so the refused one was stopped on the
  // client's side.
  EXPECT_EQ(seen.load(), 1);
  (*client)->forget_cancel();
  // The flag is still true at this point. The request succeeds because the client no longer looks
  // at it, not because it was reset.
  auto after = (*client)->send(HttpMethod::Get, server.base() + "/next", {}, std::nullopt);
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(after->status, 200);
}

// The after-sent work (the order's log lines) runs exactly once on the
// sending thread whatever happens to the request: answered, refused by the
// platform, never connected, or taken and never answered.
TEST_F(HttpClientTest, AfterSentWorkRunsOnceOnTheSendingThreadWhateverTheOutcome) {
  int closed_port;
  {
    LoopbackHttpServer closed([](const RecordedRequest&) { return CannedResponse{}; });
    closed_port = closed.port();
  }
  LoopbackHttpServer server([](const RecordedRequest& r) {
    if (r.target == "/dropped") {
      CannedResponse dropped;
      dropped.drop = true;
      return dropped;
    }
    if (r.target == "/refused") return CannedResponse{409, {}, "no"};
    return CannedResponse{200, {}, "{\"orderId\":1}"};
  });
  auto client = make_client();
  // Checked and prepared once, then used for all the addresses below, including the one on the
  // closed port.
  auto headers = PreparedHeaders::make(xhr_headers(server.base(), "tok", "trk", "a=1"));
  ASSERT_TRUE(headers.has_value()) << headers.error().text();
  struct Case {
    std::string url;
    // Whether send returns an answer at all. A 409 counts as one, because send itself does not
    // judge the status.
    bool answered;
    bool sent;
  };
  // The pairs differ in purpose: the closed port gives neither an answer nor a sent request, and
  // the dropped request was sent but has no answer.
  const std::vector<Case> cases = {
      {server.base() + "/api/orders/single", true, true},
      {server.base() + "/refused", true, true},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/api/orders/single", false, false},
      {server.base() + "/dropped", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    int runs = 0;
    std::thread::id ran_on;
    SendReport report;
    // The work is handed over as the last argument. It refers to local variables, which is fine
    // because it has run by the time send returns.
    auto answer = client->send(HttpMethod::Post, c.url, **headers, "{\"order\":1}", &report,
                                  [&] {
                                    ++runs;
                                    ran_on = std::this_thread::get_id();
                                  });
    EXPECT_EQ(answer.has_value(), c.answered);
    EXPECT_EQ(report.sent, c.sent);
    // Zero would mean a lost log line, for instance on the closed port where nothing is ever sent,
    // and two a doubled one.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }
}

// Prepared headers go out byte for byte as the same list given per request,
// and are checked the same way.
TEST_F(HttpClientTest, PreparedHeadersSendWhatTheListSendsAndRefuseWhatItRefuses) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedResponse{200, {}, "{}"}; });
  auto client = make_client();
  const auto list = xhr_headers(server.base(), "tok", "trk", "JSESSIONID=abc; acct=ACC2");
  auto prepared = PreparedHeaders::make(list);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  const std::string url = server.base() + "/api/orders/single";
  // The first request takes the list as it is, the second the prepared form of the same list;
  // address and body are equal, so a difference could come from the headers alone.
  ASSERT_TRUE(client->send(HttpMethod::Post, url, list, "{\"a\":1}").has_value());
  ASSERT_TRUE(client->send(HttpMethod::Post, url, **prepared, "{\"a\":1}", nullptr, {}).has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Compares the headers as the server received them, so those added by the client are included as
  // well.
  EXPECT_EQ(requests[0].headers, requests[1].headers);
  EXPECT_EQ(requests[0].body, requests[1].body);

  // Faulty headers are refused when they are prepared, before there is a request. The error texts
  // are the same as those of a send with a plain list.
  auto bad_value = PreparedHeaders::make({{"Cookie", "a=1\r\nX-Evil: 1"}});
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_EQ(bad_value.error(), Error::http("invalid value for HTTP header Cookie"));
  auto bad_name = PreparedHeaders::make({{"Bad Name", "1"}});
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error(), Error::http("invalid HTTP header name: Bad Name"));
}

TEST_F(HttpClientTest, BodyRequestsFollowNoRedirect) {
  LoopbackHttpServer server([](const RecordedRequest& r) {
    if (r.target == "/api/orders/single") return CannedResponse{302, {{"Location", "/login"}}, ""};
    return CannedResponse{200, {}, "<!DOCTYPE html>"};
  });
  auto client = make_client();
  for (HttpMethod method : {HttpMethod::Post, HttpMethod::Put, HttpMethod::Delete}) {
    SCOPED_TRACE(static_cast<int>(method));
    server.clear_requests();
    auto answer = client->send(method, server.base() + "/api/orders/single", {}, "{}");
    // The redirect is handed back as an ordinary answer with status 302 and not as an error;
    // turning it into one is left to the caller or to send_checked.
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->redirects, 0);
    // A second request here would be the login page, whose 200 could be mistaken for an accepted
    // order.
    EXPECT_EQ(server.requests().size(), 1u) << "the login page was fetched";
  }
  // The same address asked with GET is followed, which shows that the method makes the difference
  // and not the answer.
  auto page = client->send(HttpMethod::Get, server.base() + "/api/orders/single", {}, std::nullopt);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->redirects, 1);
  EXPECT_EQ(page->final_url, server.base() + "/login");
}

TEST_F(HttpClientTest, AnswerHeadersAreBounded) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    CannedResponse r{200, {}, "{}"};
    // One hundred headers with values of 100 characters come to more than 10000 bytes, well above
    // the limit of 4096 set below. The body is tiny, so the headers alone cause the refusal.
    for (int i = 0; i < 100; ++i) r.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(100, 'x'));
    return r;
  });
  HttpOptions options;
  // The limit is an option of the client, and the error message repeats the configured number.
  options.max_header_bytes = 4096;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.has_value());
  auto answer = (*client)->send(HttpMethod::Get, server.base(), {}, std::nullopt);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            Error::http("The answer's headers are larger than 4096 bytes; refused"));
}

TEST_F(HttpClientTest, ARedirectNeverLeavesHttpsForHttp) {
  LoopbackHttpServer platform([](const RecordedRequest&) {
    // The exchange starts on http and the answer points to ftp, a scheme the client must not
    // change to.
    return CannedResponse{302, {{"Location", "ftp://127.0.0.1/x"}}, ""};
  });
  auto client = make_client();
  auto answer = client->send(HttpMethod::Get, platform.base() + "/", {}, std::nullopt);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), Error::http("redirect from http to ftp refused"));
  // The refusal concerns the second step; the first request was sent and answered normally.
  EXPECT_EQ(platform.requests().size(), 1u);
}

TEST_F(HttpClientTest, StatusErrorsCarryStatusUrlAndBody) {
  struct Case {
    int status;
    const char* body;
    bool is_error;
  };
  // Of these statuses 200 and 204 pass. The 302 and 399 count as errors too, so an unfollowed
  // redirect of an order is not taken for success.
  const Case cases[] = {{200, "fine", false},
                        {204, "", false},
                        {302, "moved", true},
                        {399, "odd", true},
                        {400, "bad", true},
                        {401, "", true},
                        {500, "{\"error\":\"boom\"}", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackHttpServer server([&](const RecordedRequest&) {
      return CannedResponse{c.status, {}, c.body};
    });
    auto client = make_client();
    std::string url = server.base() + "/api/orders/single";
    // send_checked is the variant that judges the status. A plain send returns the same answers as
    // values, as the 302 in the redirect test for body requests shows.
    auto answer = send_checked(*client, HttpMethod::Post, url, {}, "{}");
    if (!c.is_error) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->body, c.body);
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    // The separator stays even when the body is empty: for the 401 the text ends in ": ".
    EXPECT_EQ(answer.error(),
              Error::http("HTTP " + std::to_string(c.status) + " from " + url + ": " + c.body));
  }
}

TEST_F(HttpClientTest, ConnectionFailureIsHttpWithCurlsDescription) {
  int port;
  {
    LoopbackHttpServer closed([](const RecordedRequest&) { return CannedResponse{}; });
    port = closed.port();
  }
  auto client = make_client();
  auto answer =
      client->send(HttpMethod::Get, "http://127.0.0.1:" + std::to_string(port), {}, std::nullopt);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), ErrorKind::Http);
  // The text is curl's own with the measured time in it, so the milliseconds are matched by a
  // pattern, and so is the reason behind the colon.
  EXPECT_THAT(answer.error().text(), MatchesRegex("Failed to connect to 127\\.0\\.0\\.1 port " +
                                                  std::to_string(port) + " after [0-9]+ ms: .*"));
}

TEST_F(HttpClientTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedResponse{}; });
  auto client = make_client();
  // Covers CR LF, a lone LF and a NUL in a value, then a space in a name and an empty name. The
  // NUL string is built with its length, since it would otherwise end after "a". The messages name
  // the header and leave out its value, which may be a session secret.
  const std::pair<HeaderList, std::string> cases[] = {
      {{{"X-CSRF-Token", "abc\r\nX-Evil: 1"}}, "invalid value for HTTP header X-CSRF-Token"},
      {{{"Cookie", std::string("a=1\nb", 5)}}, "invalid value for HTTP header Cookie"},
      {{{"Cookie", std::string("a\0b", 3)}}, "invalid value for HTTP header Cookie"},
      {{{"Bad Name", "v"}}, "invalid HTTP header name: Bad Name"},
      {{{"", "v"}}, "invalid HTTP header name: "},
  };
  for (const auto& [headers, text] : cases) {
    SCOPED_TRACE(text);
    auto answer = client->send(HttpMethod::Get, server.base(), headers, std::nullopt);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Error::http(text));
  }
  // Not one of the cases reached the server, so the check comes before the request is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ProxyFromEnvironment, TakesTheFirstUsableVariableInItsOrder) {
  struct Case {
    const char* name;
    // The variables for one case. Their order in this list does not decide anything; the fixed
    // order of names in proxy_from_environment does.
    std::vector<std::pair<std::string, std::optional<std::string>>> set;
    std::optional<std::string> expected;
  };
  // The order is ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy. An
  // unusable value does not end the search: an unsupported scheme, an empty string, an unclosed
  // bracket and a space in the host are all passed over. "proxy.local:3128" without a scheme is
  // accepted and returned as written.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"ALL_PROXY wins over everything",
       {{"ALL_PROXY", "http://a:1"},
        {"all_proxy", "http://b:2"},
        {"HTTPS_PROXY", "http://c:3"},
        {"http_proxy", "http://d:4"}},
       "http://a:1"},
      {"lower-case all_proxy before HTTPS_PROXY",
       {{"all_proxy", "socks5h://u:p@b:2"}, {"HTTPS_PROXY", "http://c:3"}},
       "socks5h://u:p@b:2"},
      {"HTTPS before https before HTTP",
       {{"HTTPS_PROXY", "http://c:3"}, {"https_proxy", "http://e:5"}, {"HTTP_PROXY", "http://f:6"}},
       "http://c:3"},
      {"https_proxy before HTTP_PROXY",
       {{"https_proxy", "http://e:5"}, {"HTTP_PROXY", "http://f:6"}},
       "http://e:5"},
      {"HTTP_PROXY before http_proxy",
       {{"HTTP_PROXY", "http://f:6"}, {"http_proxy", "http://g:7"}},
       "http://f:6"},
      {"http_proxy last", {{"http_proxy", "http://g:7"}}, "http://g:7"},
      {"unparsable values are skipped",
       {{"ALL_PROXY", "ftp://nope:21"},
        {"all_proxy", ""},
        {"HTTPS_PROXY", "http://[::1"},
        {"https_proxy", "http://bad host:1"},
        {"HTTP_PROXY", "proxy.local:3128"}},
       "proxy.local:3128"},
      {"all unusable means direct",
       {{"ALL_PROXY", "gopher://x"}, {"http_proxy", ""}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the next line: it removes what the machine has set, and in the opposite
    // order it could remove the case's own variables.
    ScopedEnv clear(no_proxy_env());
    ScopedEnv set(c.set);
    EXPECT_EQ(proxy_from_environment(), c.expected);
  }
}

TEST(ProxyFromEnvironment, RequestsGoThroughTheChosenProxy) {
  LoopbackHttpServer proxy([](const RecordedRequest&) {
    return CannedResponse{200, {}, "via proxy"};
  });
  ScopedEnv clear(no_proxy_env());
  // The higher-ranking variable is unusable, so the client must go on to http_proxy; the value is
  // the loopback server's own address.
  ScopedEnv set({{"HTTPS_PROXY", "not a proxy"}, {"http_proxy", proxy.base()}});
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE((*client)->uses_proxy());
  // Names under .invalid are reserved and do not resolve, so an answer can be had through the
  // proxy alone.
  auto answer = (*client)->send(HttpMethod::Get, "http://platform.invalid/api/suggest?text=A",
                                {{"Accept", "*/*"}}, std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->body, "via proxy");
  auto r = proxy.requests().at(0);
  // A proxy is asked with the complete URL in the request line, while Host names the platform and
  // not the proxy.
  EXPECT_EQ(r.target, "http://platform.invalid/api/suggest?text=A");
  EXPECT_EQ(*r.header("Host"), "platform.invalid");
}

TEST(ProxyFromEnvironment, HostsOnTheNoProxyListAreReachedDirectly) {
  LoopbackHttpServer proxy([](const RecordedRequest&) {
    return CannedResponse{200, {}, "via proxy"};
  });
  LoopbackHttpServer server([](const RecordedRequest&) {
    return CannedResponse{200, {}, "direct"};
  });
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(name);
    ScopedEnv clear(no_proxy_env());
    // The entry for the loopback address comes second and after a space, so the list has to be
    // split at the comma and the space ignored.
    ScopedEnv set({{"http_proxy", proxy.base()}, {name, "example.org, 127.0.0.1"}});
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    auto answer = (*client)->send(HttpMethod::Get, server.base() + "/x", {}, std::nullopt);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->body, "direct");
  }
  // The proxy was configured in both rounds, and still no request went to it.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(ProxyFromEnvironment, WithoutProxyVariablesConnectionsAreDirect) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    return CannedResponse{200, {}, "direct"};
  });
  ScopedEnv clear(no_proxy_env());
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE((*client)->uses_proxy());
  auto answer = (*client)->send(HttpMethod::Get, server.base() + "/x", {}, std::nullopt);
  ASSERT_TRUE(answer.has_value());
  // The target is the bare path. Through a proxy it would be the complete URL, as in the proxy
  // test above.
  EXPECT_EQ(server.requests().at(0).target, "/x");
}

TEST(EncodeQueryValue, KeepsOrdinaryIdsAndEscapesEverythingElse) {
  // Letters, digits and - . _ ~ stay; the rest is escaped byte by byte with upper-case digits. So
  // "é", two bytes in UTF-8, becomes %C3%A9, and a percent sign becomes %25. The last case gives
  // its length explicitly to include the NUL, and checks that bytes above 127 are not treated as
  // negative numbers.
  const std::pair<std::string, std::string> cases[] = {
      {"ACC-1_a.b~9", "ACC-1_a.b~9"},
      {"", ""},
      {"BRK.B", "BRK.B"},
      {"a b", "a%20b"},
      {"a&b=c", "a%26b%3Dc"},
      {"x+y/z?#", "x%2By%2Fz%3F%23"},
      {"100%", "100%25"},
      {"é", "%C3%A9"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(encode_query_value(in), out);
  }
}

}  // namespace
}  // namespace quorell::dxtrade
