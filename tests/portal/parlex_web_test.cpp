/*
 * Tests how the chat tools reach the web: which URLs the guard lets through, how pages are fetched
 * by the curl program or by the client in the process, how search results are read and how a page
 * is reduced to text. A ScopedWebPolicy puts in a resolver and an address check of the tests' own,
 * and the ParlexWeb fixture serves pages from a loopback server under a made-up name. The server's
 * thread shares the page text, the request log and a release flag with the test, and its handlers
 * touch them under a mutex. each_transport repeats a test body with and without curl and empties
 * the log before each run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/http.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/utils/project.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
namespace detail = qel::portal::parlex::detail;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::refusal;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

const std::string REFUSED = "local and private-network URLs are refused";

// Names of the tests' own: public ones, private ones, and the loopback name of the test server.
std::vector<std::string> test_resolver(const std::string& host) {
  static const std::map<std::string, std::string> names = {{"example.com", "203.0.113.7"},
                                                           {"printer", "203.0.113.8"},
                                                           {"sneaky.test", "127.0.0.1"},
                                                           {"intranet.test", "10.0.0.5"},
                                                           {"loopback.test", "127.0.0.1"}};
  if (const auto it = names.find(host); it != names.end()) return {it->second};
  return detail::system_resolve(host);  // numeric forms only: no test looks a name up
}

// The loopback test server is admitted; nothing else private is.
bool admit_loopback(const std::string& address) { return address == "127.0.0.1" || detail::is_public_address(address); }

TEST(ParlexWebGuard, RefusesOtherSchemesAndLocalOrPrivateHostsBeforeAnyConnection) {
  // This is the strict policy, which does not admit loopback; the ParlexWeb fixture uses a looser
  // one. It holds while the object lives, here for the whole test.
  detail::ScopedWebPolicy policy(test_resolver, detail::is_public_address);
  // example.com resolves to a public address, so in the first URL only the scheme can be at fault.
  // A bad scheme gives status 400, a refused host 403.
  for (const char* url : {"ftp://example.com/x", "file:///etc/passwd", "javascript:alert(1)", ""})
    EXPECT_EQ(refusal([&] { parlex::detail::web_guard(url); }), std::make_pair(400, std::string("only http(s) URLs")))
        << url;
  // User info, a port or capitals do not hide the host. localhostile.com, which merely begins with
  // the local name, is refused as well. The plain decimal number and the hexadecimal short form
  // further down are both spellings of the loopback address.
  for (const char* url :
       {"http://localhost/", "http://LocalHost:8080/x", "http://u:p@localhost/", "http://localhostile.com/",
        "http://127.1.2.3/", "http://10.0.0.5/", "http://192.168.1.1/", "http://169.254.169.254/latest",
        "http://0.0.0.0/", "http://[::1]/", "http://172.16.0.1/", "http://172.31.255.255/", "http://printer.local/",
        // Forms only the resolver sees through, and names that resolve to private addresses.
        "http://2130706433/", "http://0x7f.1/", "http://[::ffff:127.0.0.1]/", "http://100.64.0.1/", "http://[fd00::1]/",
        "http://sneaky.test/", "https://intranet.test:8443/"}) {
    EXPECT_EQ(refusal([&] { parlex::detail::web_guard(url); }), std::make_pair(403, REFUSED)) << url;
    // The whole fetch has to give the guard's own status and message, not the 502 it uses for a
    // fetch that failed.
    EXPECT_EQ(refusal([&] { parlex::web_fetch(url); }), std::make_pair(403, REFUSED)) << url;
  }
  // The guard returns a cleaned URL: blanks around it go, the scheme becomes lower case, the host
  // keeps its capitals, and an empty query and fragment are dropped. A query with text in it
  // stays, as the next line shows.
  EXPECT_EQ(parlex::detail::web_guard("  HTTPS://Example.com/a?#"), "https://Example.com/a");
  // The private block has a second number from 16 to 31, so 15 here and 32 below are its nearest
  // neighbours outside and must pass unchanged.
  EXPECT_EQ(parlex::detail::web_guard("http://172.15.0.1/x?q=1"), "http://172.15.0.1/x?q=1");
  EXPECT_EQ(parlex::detail::web_guard("http://172.32.0.1/"), "http://172.32.0.1/");
  EXPECT_THROW(parlex::detail::web_guard("http://[::1/"), qel::Error);
  // No host passes the guard; the fetch then fails.
  const auto hostless = refusal([&] { parlex::web_fetch("http:///just/a/path"); });
  EXPECT_EQ(hostless.first, 502);
  EXPECT_TRUE(qel::text::starts_with(hostless.second, "fetch failed: ")) << hostless.second;
}

TEST(ParlexWebGuard, AddressPolicy) {
  // The last entry is not an address at all: text that cannot be read counts as not public, so
  // doubt leads to refusal. IPv4 addresses wrapped in the ::ffff: form are judged by the address
  // inside.
  for (const char* a : {"127.0.0.1", "10.1.2.3", "172.20.0.1", "192.168.0.1", "169.254.1.1", "100.64.0.1",
                        "100.127.255.255", "0.1.2.3", "224.0.0.1", "255.255.255.255", "::", "::1", "fe80::1", "fc00::1",
                        "fd12::1", "ff02::1", "::ffff:10.0.0.1", "::ffff:127.0.0.1", "not an address"})
    EXPECT_FALSE(detail::is_public_address(a)) << a;
  for (const char* a : {"8.8.8.8", "100.128.0.1", "172.32.0.1", "203.0.113.7", "2001:db8::1", "::ffff:8.8.8.8"})
    EXPECT_TRUE(detail::is_public_address(a)) << a;
}

// A loopback server whose answers the tests choose by path.
class ParlexWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; it is read back from the server before base is
    // built.
    server = std::make_unique<qel::http::Server>("127.0.0.1", 0, [this](auto& req, auto& res) { serve(req, res); });
    port = server->server_address().second;
    // The server runs in its own thread because the tests block in their requests and could not
    // answer them at the same time.
    thread = std::thread([this] { server->serve_forever(); });
    base = "http://loopback.test:" + std::to_string(port);
    env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
  }
  void TearDown() override {
    {
      // The flag is set under the lock so that a handler in /slow cannot miss it between its check
      // and its sleep. Without this step, ending the server might have to wait for that handler's
      // 20 seconds.
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    cv.notify_all();
    // The order matters: shutdown makes serve_forever return, the join waits for that, and only
    // then may the server object that the thread was using be destroyed.
    server->shutdown();
    thread.join();
    server.reset();
  }

  void serve(qel::http::Request& req, qel::http::Response& res) {
    std::string path = req.target();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The target is logged with its query string and before any answer is chosen, so redirects
      // and missing pages count as requests too.
      targets.push_back(path);
      agents.push_back(req.header("User-Agent").value_or(""));
    }
    path = path.substr(0, path.find('?'));
    if (path == "/slow") {
      std::unique_lock<std::mutex> lock(mutex);
      // The wait gives up the mutex while it sleeps, so other requests and TearDown can still take
      // it. It ends on release or after 20 seconds, and no answer is written either way.
      cv.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
      return;
    }
    if (path == "/private") return redirect(res, "http://intranet.test/admin");
    if (path == "/hop") return redirect(res, "/final");
    // A redirect to itself has no natural end, so a client that follows it has to stop by a limit
    // of its own.
    if (path == "/loop") return redirect(res, "/loop");
    int status = 200;
    std::string body;
    bool close_delimited = false;
    if (path == "/missing") {
      status = 404;
      body = "gone page";
    } else if (path == "/big") {
      body = std::string(39, 'a') + "é" + "zzzz";  // the 40-byte limit cuts the é in two
      close_delimited = true;
    } else if (path == "/final") {
      body = "final page";
    } else {
      // A copy is taken under the lock because the test may set another page from its own thread.
      std::lock_guard<std::mutex> lock(mutex);
      body = page;
    }
    res.send_response(status);
    if (close_delimited) {
      // Without a Content-Length the body ends when the connection closes, so the client cannot
      // learn the size in advance and has to apply its cap while it reads.
      res.send_header("Connection", "close");
      res.close_connection();
    } else {
      res.send_header("Content-Length", std::to_string(body.size()));
    }
    res.end_headers();
    res.write(body);
  }
  static void redirect(qel::http::Response& res, const std::string& to) {
    res.send_response(302);
    res.send_header("Location", to);
    res.send_header("Content-Length", "0");
    res.end_headers();
  }
  // Takes the mutex itself, so a test must not call this while it holds the lock: std::mutex
  // cannot be locked twice by one thread.
  std::size_t requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return targets.size();
  }
  void set_page(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    page = text;
  }
  // Runs `fn` once with curl on PATH and once without it, each from a fresh request count.
  template <typename Fn>
  void each_transport(Fn&& fn) {
    // The run with curl has to come first. The other replaces PATH with an empty directory and
    // does not put it back, so a test that calls this again must set PATH before it.
    for (const bool with_curl : {true, false}) {
      SCOPED_TRACE(with_curl ? "through curl" : "in the process");
      if (!with_curl) env.set("PATH", no_curl.path());
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Both runs start from an empty log, so the same expected counts and targets hold for
        // each.
        targets.clear();
        agents.clear();
      }
      fn(with_curl);
    }
  }

  EnvGuard env;
  TempDir no_curl;
  detail::ScopedWebPolicy policy{test_resolver, admit_loopback};
  std::unique_ptr<qel::http::Server> server;
  std::thread thread;
  int port = 0;
  std::string base;
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> targets;
  std::vector<std::string> agents;
  std::string page = "hello";
};

TEST_F(ParlexWeb, BothTransportsSendTheUserAgentCapTheBodyAndFollowCheckedRedirects) {
  each_transport([&](bool) {
    EXPECT_EQ(parlex::detail::http_get_text(base + "/plain", 100), "hello");
    // A limit of 10 allows 40 bytes, four for each character. The body has 39 a's and then a
    // two-byte é, so only the first byte of the é is read, and that broken piece becomes the
    // replacement character.
    EXPECT_EQ(parlex::detail::http_get_text(base + "/big", 10), std::string(39, 'a') + "\xEF\xBF\xBD");
    EXPECT_EQ(parlex::detail::http_get_text(base + "/hop", 100), "final page");
    // The expected list takes its length from the actual one, so this checks the agent of every
    // request without fixing their number. The next line fixes it at four, since /hop leads to a
    // second request.
    EXPECT_EQ(agents, std::vector<std::string>(agents.size(), "qel-ozmer/1.0"));
    EXPECT_EQ(targets, (std::vector<std::string>{"/plain", "/big", "/hop", "/final"}));
  });
}

TEST_F(ParlexWeb, ARedirectToAPrivateAddressIsRefusedBeforeItsConnection) {
  each_transport([&](bool) {
    // The redirect target resolves to a private address. The 403 shows that the guard judges each
    // hop, and the single request in the log is the one that returned the redirect.
    EXPECT_EQ(refusal([&] { parlex::web_fetch(base + "/private"); }), std::make_pair(403, REFUSED));
    EXPECT_EQ(requests(), 1u);
    // Each hop of the loop goes to an admitted address, so the address check never ends it. The
    // limit on redirects does, and it is reported as a failed fetch.
    const auto loop = refusal([&] { parlex::web_fetch(base + "/loop"); });
    EXPECT_EQ(loop.first, 502);
    EXPECT_NE(loop.second.find("too many redirects"), std::string::npos) << loop.second;
  });
}

TEST_F(ParlexWeb, AnErrorPageIsTheAnswerThroughCurlAndAFailureInTheProcess) {
  each_transport([&](bool with_curl) {
    // Through curl the body is the answer whatever the status, so a 404 page reads like any other.
    // The client in the process turns the status into a 502 refusal that quotes it.
    if (with_curl) {
      EXPECT_EQ(parlex::web_fetch(base + "/missing").at("content"), "gone page");
    } else {
      EXPECT_EQ(refusal([&] { parlex::web_fetch(base + "/missing"); }),
                std::make_pair(502, std::string("fetch failed: HTTP Error 404: Not Found")));
    }
  });
}

TEST_F(ParlexWeb, ASlowServerRunsOutOfTime) {
  each_transport([&](bool) {
    const auto start = std::chrono::steady_clock::now();
    // The last argument is the time limit, 1 second here. The handler holds back for up to 20, so
    // finishing within 15 means that the client gave up by itself.
    EXPECT_THROW(parlex::detail::http_get_text(base + "/slow", 100, 1), qel::Error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  });
}

TEST_F(ParlexWeb, AFailingCurlLeavesThePageToTheProcess) {
  TempDir bin;
  // One script fails with an exit code, the other succeeds but prints nothing; both must send the
  // fetch to the client in the process. The single logged request is that client's, as neither
  // script contacts the server.
  for (const char* script : {"#!/bin/sh\nexit 7\n", "#!/bin/sh\nexit 0\n"}) {
    write_file(bin / "curl", script);
    // Without the execute bit the script could not be run, and the test would show only what
    // happens when curl is absent.
    ASSERT_EQ(::chmod((bin / "curl").c_str(), 0755), 0);
    env.set("PATH", bin.path());
    EXPECT_EQ(parlex::detail::http_get_text(base + "/plain", 100), "hello");
    EXPECT_EQ(requests(), 1u);
    // Locked only after requests() has returned, since that call takes the same mutex. Clearing
    // the log lets the second script start its count at zero.
    std::lock_guard<std::mutex> lock(mutex);
    targets.clear();
  }
}

// A proxy would resolve the name itself, past the checked addresses: no setting sends a fetch there.
TEST_F(ParlexWeb, NoProxySettingReachesTheFetch) {
  std::atomic<int> proxied{0};
  qel::http::Server proxy("127.0.0.1", 0, [&](qel::http::Request&, qel::http::Response& res) {
    ++proxied;
    res.send_response(200);
    res.send_header("Content-Length", "12");
    res.end_headers();
    res.write("from a proxy");
  });
  std::thread proxy_thread([&] { proxy.serve_forever(); });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.server_address().second);
  TempDir curl_home;
  // curl reads its settings file from the directory in CURL_HOME, so this covers a proxy that is
  // set without any of the proxy variables.
  write_file(curl_home / ".curlrc", "proxy = \"" + proxy_url + "\"\n");
  struct Case {
    const char* setting;
    bool in_curlrc;
  };
  const std::vector<Case> cases = {
      {"http_proxy", false}, {"ALL_PROXY", false}, {"all_proxy", false}, {".curlrc proxy", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EnvGuard settings;
    // Settings inherited from the surrounding environment are removed first. A no_proxy value, for
    // instance, could exempt the host and let the test pass without proving anything.
    for (const char* name : {"no_proxy", "NO_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) settings.unset(name);
    if (c.in_curlrc) {
      settings.set("CURL_HOME", curl_home.path());
    } else {
      settings.set(c.setting, proxy_url);
    }
    each_transport([&](bool) {
      EXPECT_EQ(parlex::web_fetch(base + "/plain").at("content"), "hello");
      EXPECT_EQ(requests(), 1u);
    });
    // each_transport has left PATH without curl; this gives the next case a real curl run again.
    env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
  }
  EXPECT_EQ(proxied.load(), 0);
  proxy.shutdown();
  // The thread has to be joined before it and the proxy go out of scope, since destroying a
  // joinable std::thread ends the program.
  proxy_thread.join();
}

TEST_F(ParlexWeb, SearchReadsTheEndpointsResultLinks) {
  // The setting ends in a slash, yet the target expected below starts with a single one, so the
  // endpoint's trailing slash is dropped before the path is added.
  env.set("QEL_WEB_SEARCH_URL", "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(refusal([&] { parlex::web_search(" \t "); }), std::make_pair(400, std::string("empty search query")));
  EXPECT_EQ(requests(), 0u);

  std::string results;
  // Twelve links are more than the eight that are kept. The real address sits percent-encoded in
  // uddg: %3Fa%3D1%2B2 has to come out as ?a=1+2, so the encoded plus must not turn into a blank.
  // The title loses its tags and outer blanks but keeps &amp; as written.
  for (int i = 1; i <= 12; ++i)
    results +=
        "<div><a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fp" +
        std::to_string(i) + "%3Fa%3D1%2B2&amp;rut=x\">Result <b>" + std::to_string(i) + "</b> &amp; co </a></div>\n";
  set_page("<html>" + results + "</html>");
  each_transport([&](bool) {
    const Value found = parlex::web_search("  dbt models ");
    EXPECT_EQ(found.at("query"), "dbt models");
    ASSERT_EQ(found.at("results").size(), 8u);
    EXPECT_EQ(qel::json_text(found.at("results")[0]),
              R"({"title": "Result 1 &amp; co", "url": "https://example.com/p1?a=1+2"})");
    EXPECT_EQ(found.at("results")[7].at("url"), "https://example.com/p8?a=1+2");
    // The outer blanks of the query are gone and the inner one is sent as a plus. One search makes
    // one request.
    EXPECT_EQ(targets, (std::vector<std::string>{"/html/?q=dbt+models"}));
  });

  set_page("<a class=\"result__a\" href=\"/relative?x=1\">plain</a>");
  // A link without the uddg wrapper is returned as it stands, even when it is relative.
  EXPECT_EQ(qel::json_text(parlex::web_search("x").at("results")), R"([{"title": "plain", "url": "/relative?x=1"}])");
  set_page("<p>nothing</p>");
  EXPECT_TRUE(parlex::web_search("x").at("results").empty());
  for (const char* wall :
       {"please confirm this search was made by a human", "Unfortunately, bots use DuckDuckGo too."}) {
    // The wall text comes after twelve good links, so it has to win over results that could still
    // be read. The status is 503, apart from the 502 of an endpoint that cannot be reached.
    set_page(results + wall);
    EXPECT_EQ(refusal([&] { parlex::web_search("x"); }).first, 503) << wall;
  }
  env.set("QEL_WEB_SEARCH_URL", "http://127.0.0.1:1");
  const auto down = refusal([&] { parlex::web_search("x"); });
  EXPECT_EQ(down.first, 502);
  EXPECT_TRUE(qel::text::starts_with(down.second, "web search unreachable: ")) << down.second;
}

TEST_F(ParlexWeb, FetchStripsThePageToBoundedText) {
  // Script and style elements go with their content, whatever the case of their tags and even with
  // a tag inside a script string. Breaks, tabs and line ends shrink to one blank, and &amp; is not
  // decoded.
  set_page(
      "<html><head><STYLE>p { x: 1 }</STYLE><script type=\"t\">var a = '<b>';\n</SCRIPT></head>"
      "<body>one<br>two\n\t  three &amp; four</body></html>");
  EXPECT_EQ(qel::json_text(parlex::web_fetch(base + "/page")),
            R"({"url": ")" + base + R"(/page", "content": "one two three &amp; four", "truncated": false})");
  // 20000 characters is the limit itself, so nothing is cut. One more sets truncated and the last
  // character is dropped.
  set_page(std::string(20000, 'a'));
  EXPECT_FALSE(parlex::web_fetch(base + "/page").at("truncated").get<bool>());
  set_page(std::string(20001, 'a'));
  const Value over = parlex::web_fetch(base + "/page");
  EXPECT_TRUE(over.at("truncated").get<bool>());
  EXPECT_EQ(over.at("content"), std::string(20000, 'a'));

  std::string heavy;
  // The 10000 paragraphs strip to x's with single blanks between them, 19999 characters, just
  // inside the limit. What takes the page past it is the long text behind a script tag that is
  // never closed.
  for (int i = 0; i < 10000; ++i) heavy += "<p>x</p>";
  heavy += "<script src=\"never closed\">" + std::string(520000, 'y');
  set_page(heavy);
  const Value stripped = parlex::web_fetch(base + "/page");
  EXPECT_TRUE(qel::text::starts_with(stripped.at("content").get<std::string>(), "x x x"));
  EXPECT_TRUE(stripped.at("truncated").get<bool>());
}

// The branches hand the whole answer to the model and summarise it in one line.
TEST_F(ParlexWeb, TheToolBranchesSummariseTheWholeAnswer) {
  // execute_tool throws without a registered host even for tools that run no SQL, so a stub is
  // enough here.
  parlex::register_chat_host({.run_chat_sql = [](qel::utils::project::ProjectIndex&, const std::string&,
                                                 const std::string&) { return Value(); },
                              .save_item = nullptr});
  TempDir project;
  qel::utils::project::ProjectIndex index(project.path());
  env.set("QEL_WEB_SEARCH_URL", "http://127.0.0.1:" + std::to_string(port) + "/");
  set_page("<p>nothing</p>");
  Value r = parlex::execute_tool(index, project.path(), "web_search", Value{{"query", " nothing here "}});
  EXPECT_EQ(r.at("summary"), "0 result(s)");
  EXPECT_EQ(r.at("content"), R"({"query": "nothing here", "results": []})");

  // The 90 q's make the URL longer than 80 characters. The summary shows its first 80, while the
  // content keeps the whole URL.
  const std::string url = base + "/page?q=" + std::string(90, 'q');
  r = parlex::execute_tool(index, project.path(), "web_fetch", Value{{"url", url}});
  EXPECT_EQ(r.at("summary"), "fetched " + url.substr(0, 80));
  EXPECT_EQ(qel::testing::content(r).at("url"), url);
  // The registration outlives the test, so an empty host is put back for whichever test runs next.
  parlex::register_chat_host({});
}

TEST(ParlexWebStrip, ElementsTagsAndWhitespace) {
  // A removed element or tag leaves a gap that shrinks to one blank, so the first case gives "a b"
  // and not "ab". A tag that only begins with script also opens a script element, which runs to
  // the real closing tag. An empty <> and a lone < stay as text, and the no-break space counts as
  // whitespace.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<script>x</script>b", "a b"},
      {"a<ScRiPt>\nx\n</sCrIpT>b<style media=x>y</style>c", "a b c"},
      {"a<script>x</style>b", "a x b"},  // no matching closing tag: only the tags go
      {"a<scriptx>1</scriptx>2</script>b", "a b"},
      {"a<>b<", "a<>b<"},
      {"a< b >c", "a c"},
      {"  one\u00a0\n two  ", "one two"},
  };
  for (const auto& [page, expected] : cases) EXPECT_EQ(detail::strip_page(page), expected) << page;
}

}  // namespace
