// The assistant's guarded web search and page fetch.
//
// Every page request goes to public addresses only: the URL's host is refused when its text names
// the local machine or a private network, then resolved, and refused again when any address it
// resolves to is not public; the request is pinned to the addresses that were checked, and
// redirects are followed one hop at a time, each hop checked alike. The web-search endpoint
// (QEL_WEB_SEARCH_URL) is the one host trusted without the check.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qel/core/regex.hpp"
#include "qel/core/value.hpp"

namespace qel::portal::parlex {

// Hosts whose text names the local machine or a private network (a prefix test).
const Regex& PRIVATE_HOST_RE();

// {query, results [{title, url}] (at most 8)} from the HTML search endpoint. ChatError 400 (empty
// query), 502 (unreachable), 503 (the endpoint's bot check).
Value web_search(const std::string& query);

// {url, content (first 20000 characters of the page's text without tags), truncated}. ChatError
// 400 or 403 (the guard), 502 (the fetch failed).
Value web_fetch(const std::string& url);

namespace detail {

// The URL to fetch: scheme lower-cased, empty query or fragment marker dropped. ChatError 400
// "only http(s) URLs", 403 "local and private-network URLs are refused" (by the host's text, or by
// an address it resolves to). A netloc with one square bracket alone throws qel::Error.
std::string web_guard(const std::string& url);

// The body of one page as text (UTF-8, invalid bytes as U+FFFD), at most cap × 4 bytes of it:
// through the `curl` program when it is on PATH, else (or when it fails) in the process. Every
// hop is checked as web_guard checks; a refused hop is ChatError 403. Failures of the in-process
// request (no connection, the time-out, an HTTP status of 400 or above) throw qel::Error.
std::string http_get_text(const std::string& url, long cap, int timeout = 25);

// The numeric addresses (text) a host name resolves to; throws qel::Error when it resolves to none.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
// Whether a numeric address may be fetched from.
using AddressPolicy = std::function<bool(const std::string& address)>;

std::vector<std::string> system_resolve(const std::string& host);
// Not loopback, private, link-local, shared (100.64/10), unique-local (fc00::/7), multicast,
// unspecified, 0/8 or broadcast, nor an IPv4-mapped (or NAT64) form of one of them.
bool is_public_address(const std::string& address);

// Where libcurl connects for an http(s) URL, judged before it does.
struct Destination {
  std::string host;  // as libcurl reads the URL: a numeric spelling such as 2130706433, 0x7f000001
                     // or 0177.0.0.1 as the address it means, a name in its ASCII form
  long port = 0;
  std::vector<std::string> addresses;  // what the host resolves to through this process's resolver
  // Whether the host may be reached as a public one: its text names no local machine or private
  // network (PRIVATE_HOST_RE, ".local", ".localhost") and every address passes this process's
  // address policy. A host whose text is private is not resolved.
  bool is_public = false;
  // "host:port:addr,..." for libcurl's resolve list (CURLOPT_RESOLVE, curl's --resolve), so that
  // the connection goes to the addresses judged here; empty for a numeric host or one not resolved.
  std::string pin;
};
// Throws qel::Error when libcurl rejects the URL or the host resolves to nothing.
Destination destination(const std::string& url);

// For tests only: replaces the resolver and the address policy of this process for a scope.
class ScopedWebPolicy {
 public:
  ScopedWebPolicy(Resolver resolver, AddressPolicy policy);
  ~ScopedWebPolicy();
  ScopedWebPolicy(const ScopedWebPolicy&) = delete;
  ScopedWebPolicy& operator=(const ScopedWebPolicy&) = delete;

 private:
  Resolver saved_resolver_;
  AddressPolicy saved_policy_;
};

// Script and style elements, then every tag, replaced by a blank; runs of whitespace become one
// blank; both ends trimmed. Linear in the page's length, whatever its tags.
std::string strip_page(std::string_view page);

}  // namespace detail

}  // namespace qel::portal::parlex
