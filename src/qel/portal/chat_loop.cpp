#include "qel/portal/chat_loop.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/core/curl.hpp"
#include "qel/core/log.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/urls.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/chat_detail.hpp"
#include "qel/portal/maskview.hpp"
#include "qel/portal/parlex_web.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::portal::chat {

const char* const AI_OFF_TEXT =
    "AI is off for this project (ai_enabled: false in qel_project.yml): nothing is sent to any model.";
const char* const NO_MODEL_TEXT =
    "No model configured: set chat_model_url (the endpoint's base URL) and chat_model in qel_project.yml, "
    "or QEL_CHAT_MODEL_URL and QEL_CHAT_MODEL, and QEL_CHAT_API_KEY when the endpoint needs a key.";

namespace {

// libcurl is opened on first use: only a question to the model needs it.
QEL_CURL_FUNCTIONS(QEL_CURL_USING)

const char* const LOGGER = "qel.portal.chat";
constexpr const char* USER_AGENT = "qel-ozmer/1.0";
// The most bytes of one model answer that are read.
constexpr std::size_t MAX_MODEL_ANSWER_BYTES = 32u * 1024 * 1024;

std::atomic<long long> call_timeout_ms{120000};
std::atomic<long long> question_limit_ms{QUESTION_LIMIT_S * 1000LL};

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A text shown to the user or fed to the model without the key in it.
std::string without_key(std::string_view text, const std::string& key) {
  std::string out(text);
  if (key.size() >= 4)
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 4))
      out.replace(at, key.size(), "****");
  return out;
}

// A failure's text: credentials masked, the key among them.
std::string scrub(std::string_view text, const std::string& key) {
  return without_key(secrets::mask_secrets(text), key);
}

// The query values of a base URL (a key may travel there): raw and percent-decoded.
std::vector<std::string> query_values(const std::string& base_url) {
  std::vector<std::string> out;
  const urls::SplitUrl parts = urls::split_url(base_url);
  for (const std::string& pair : text::split(parts.query, "&")) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq + 1 == pair.size()) continue;
    out.push_back(pair.substr(eq + 1));
    out.push_back(text::percent_decode(pair.substr(eq + 1), true));
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// `text` without the base URL's query values (of MIN_CHARS or more: a shorter one would garble
// the text and hides almost nothing; the URL as shown masks every value whatever its length).
std::string without_query_values(std::string text, const std::string& base_url) {
  for (const std::string& v : query_values(base_url))
    if (v.size() >= secrets::EnvironmentMask::MIN_CHARS) text = text::replace_all(text, v, secrets::MASK);
  return text;
}

// Whether the base URL's host is this machine or a private network's, by its text.
bool private_host(const std::string& base_url) {
  const urls::SplitUrl parts = urls::split_url(base_url);
  const std::string host = urls::hostname(parts.netloc).value_or("");
  if (host.empty() || host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
  if (parlex::PRIVATE_HOST_RE().search(host)) return true;
  unsigned char buf[16];
  const bool numeric = ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
  return numeric && !parlex::detail::is_public_address(host);
}

// How the model is reached. One on this machine or a private network is asked directly, never
// through a proxy (which would then hold the key and the conversation): so judged by the host's
// text, and by every address the host resolves to as libcurl reads it (a host name, 2130706433,
// 0x7f000001, 0177.0.0.1), the connection then pinned to those addresses so that a second
// resolution cannot lead elsewhere. Any other model follows the environment's proxy settings.
struct ModelRoute {
  bool direct = false;
  std::string pin;  // for CURLOPT_RESOLVE; empty for none
};

ModelRoute model_route(const std::string& url) {
  if (private_host(url)) return {true, ""};
  parlex::detail::Destination d;
  try {
    d = parlex::detail::destination(url);
  } catch (const std::exception& e) {
    // A name this machine cannot resolve names none of its own addresses: a proxy may know it.
    log::get(LOGGER)->debug("the model's host was not resolved here: {}", e.what());
    return {};
  }
  if (d.is_public) return {};
  return {true, d.pin};
}

// One line: every run of blanks and line breaks becomes one blank.
std::string one_line(std::string_view text) { return text::join(text::split_ws(text), " "); }

std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  std::string s = std::to_string(ms.count() / 1000) + "." + std::to_string(1000 + ms.count() % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s + " s";
}

// A failure of one model call: the answer's status and its one line.
struct ModelFailure : std::exception {
  ModelFailure(int status, std::string line) : status(status), line(std::move(line)) {}
  const char* what() const noexcept override { return line.c_str(); }
  int status;
  std::string line;
};

// The model's words for an HTTP error: error.message, error or message of a JSON answer, else the
// answer's first 200 characters.
std::string error_detail(const std::string& body) {
  try {
    const Value v = parse_json(body);
    const Value& error = member(v, "error");
    if (error.is_string()) return error.get<std::string>();
    if (member(error, "message").is_string()) return member(error, "message").get<std::string>();
    if (member(v, "message").is_string()) return member(v, "message").get<std::string>();
  } catch (const std::exception&) {
    // not JSON: its text is the detail
  }
  return text::cut(text::decode_utf8(body), 200);
}

// The question's own limit came before the model's answer.
struct QuestionLimit : std::runtime_error {
  QuestionLimit() : std::runtime_error("the question's limit came before the model's answer") {}
};

// Why an answer of the model is no chat completion ("no choices").
struct NotACompletion : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One call of the model: POST <base>/chat/completions with the request's JSON text, waiting at
// most the call's time-out or what is `left` of the question's limit; the answer's JSON. Throws
// ModelFailure, or QuestionLimit when the question's limit was the shorter.
Value post_completion(const ModelSettings& settings, const std::string& key, const std::string& request,
                      std::chrono::milliseconds left) {
  const std::string where = "the model at " + detail::shown_url(settings.base_url);
  const auto fail = [&](int status, const std::string& why) -> ModelFailure {
    return ModelFailure{status, one_line(without_query_values(scrub(where + " " + why, key), settings.base_url))};
  };
  try {
    curl::ready();
  } catch (const Error& e) {
    throw fail(502, std::string("cannot be asked: ") + e.what());
  }
  std::unique_ptr<CURL, decltype(curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw fail(502, "cannot be asked: the HTTP client could not start");
  struct Sink {
    std::string body;
    bool full = false;
  } sink;
  const auto write = +[](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* s = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (s->body.size() + n > MAX_MODEL_ANSWER_BYTES) {
      s->full = true;
      return 0;
    }
    s->body.append(data, n);
    return n;
  };
  // The key goes in a header of this one request, to this one URL: redirects are not followed.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");
  if (!key.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + key).c_str());
  std::unique_ptr<curl_slist, decltype(curl_slist_free_all)> headers_guard(headers, curl_slist_free_all);
  const std::string url = detail::endpoint(settings.base_url);
  const std::chrono::milliseconds timeout = std::min(detail::model_call_timeout(), left);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // A model on this machine or a private network is asked directly; any other one through the
  // environment's proxy settings, as HTTP clients do (https goes through the proxy's tunnel).
  const ModelRoute route = model_route(url);
  std::unique_ptr<curl_slist, decltype(curl_slist_free_all)> pinned(
      route.pin.empty() ? nullptr : curl_slist_append(nullptr, route.pin.c_str()), curl_slist_free_all);
  if (route.direct) curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  if (pinned) curl_easy_setopt(h.get(), CURLOPT_RESOLVE, pinned.get());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (timeout < detail::model_call_timeout()) throw QuestionLimit{};
    throw fail(504, "gave no answer within " + seconds_text(timeout));
  }
  if (rc == CURLE_WRITE_ERROR && sink.full)
    throw fail(502, "answered more than " + std::to_string(MAX_MODEL_ANSWER_BYTES / (1024 * 1024)) + " MiB");
  if (rc != CURLE_OK) throw fail(502, std::string("is unreachable: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    const std::string detail = error_detail(sink.body);
    ModelFailure f = fail(502, "answered HTTP " + std::to_string(status) + (detail.empty() ? "" : ": " + detail));
    if (status == 401)
      f.line += "\nThe model refused the key: qel sends the value of " + std::string(CHAT_API_KEY_ENV) +
                " (in the environment of qel serve) as a bearer token.";
    else if (status == 404)
      f.line +=
          "\nCheck the base URL: it must end where /chat/completions can be appended, such as "
          "http://127.0.0.1:11434/v1 or https://api.openai.com/v1.";
    throw f;
  }
  try {
    return parse_json(sink.body);
  } catch (const JsonTooDeep& e) {
    throw fail(502, std::string("answered something that is not a chat completion: ") + e.what());
  } catch (const std::exception&) {
    throw fail(502, "answered something that is not a chat completion: the answer is not JSON");
  }
}

// One tool call of the model's answer.
struct ToolCallAsked {
  std::string id;
  std::string name;
  Value arguments;  // as sent: a JSON text, an object, or anything else
  // The arguments as a mapping (the object sent, or the one its JSON text holds); none for any
  // other arguments, which the call is refused for.
  std::optional<Value> object;
};

struct ModelReply {
  std::string content;
  std::vector<ToolCallAsked> calls;
};

// The assistant's message of a chat completion; throws NotACompletion when it is not one.
ModelReply read_reply(const Value& answer) {
  const Value& choices = member(answer, "choices");
  if (!choices.is_array() || choices.empty() || !choices[0].is_object()) throw NotACompletion("no choices");
  const Value& message = member(choices[0], "message");
  if (!message.is_object()) throw NotACompletion("the first choice has no message");
  ModelReply reply;
  const Value& content = member(message, "content");
  if (content.is_string()) {
    reply.content = content.get<std::string>();
  } else if (!content.is_null()) {
    throw NotACompletion("the message's content is not text");
  }
  const Value& calls = member(message, "tool_calls");
  if (calls.is_null()) return reply;
  if (!calls.is_array()) throw NotACompletion("tool_calls is not a list");
  for (const Value& c : calls) {
    const Value& function = member(c, "function");
    if (!function.is_object() || !member(function, "name").is_string())
      throw NotACompletion("a tool call names no function");
    ToolCallAsked asked;
    asked.id = member(c, "id").is_string() ? member(c, "id").get<std::string>() : "";
    if (asked.id.empty()) asked.id = "call_" + std::to_string(reply.calls.size() + 1);
    asked.name = member(function, "name").get<std::string>();
    asked.arguments = member(function, "arguments");
    if (asked.arguments.is_object()) {
      asked.object = asked.arguments;
    } else if (asked.arguments.is_string()) {
      // Read here, before any call of the answer runs: arguments nested past the bound end the
      // question as an answer nested so would.
      try {
        Value parsed = parse_json(asked.arguments.get<std::string>());
        if (parsed.is_object()) asked.object = std::move(parsed);
      } catch (const JsonTooDeep& e) {
        throw NotACompletion("the arguments of " + text::cut(asked.name, 80) + " are " + e.what());
      } catch (const std::exception&) {
        // no object: refused when the call is answered
      }
    }
    reply.calls.push_back(std::move(asked));
  }
  return reply;
}

// A call the loop answers itself, shaped as the dispatcher answers a refusal.
Value refused_result(const std::string& message) {
  Value error = Value::object();
  error["error"] = message;
  Value r = Value::object();
  r["ok"] = false;
  r["summary"] = text::cut(message, 80);
  r["content"] = json_text(error);
  return r;
}

// Whether a tool result is a refusal: not ok, and its content the error object alone.
bool is_refusal(const Value& result) {
  if (member(result, "ok") != Value(false)) return false;
  try {
    const Value content = parse_json(value_text(member(result, "content")));
    return content.is_object() && content.size() == 1 && content.contains("error");
  } catch (const std::exception&) {
    return false;
  }
}

std::string system_prompt(const std::string& mode) {
  std::string s =
      "You are Ozmer, the assistant of this qel project (a dbt project whose models may read from and "
      "land on several engines). Work with the tools offered: they read the project, its engines and the "
      "web. You never change the project yourself: a proposing tool stores a proposal that the user "
      "reviews and APPLYs in the chat.";
  if (mode == "plan") s += " This chat is in plan mode: only the read-only tools are offered.";
  return s;
}

// The earlier turns as the page sent them; nullopt when they are not a list of user and assistant
// texts.
std::optional<Value> earlier_turns(const Value& conversation) {
  Value out = Value::array();
  if (conversation.is_null()) return out;
  if (!conversation.is_array()) return std::nullopt;
  for (const Value& turn : conversation) {
    const Value& role = member(turn, "role");
    const Value& content = member(turn, "content");
    if (!(role == Value("user") || role == Value("assistant")) || !content.is_string()) return std::nullopt;
    Value m = Value::object();
    m["role"] = role;
    m["content"] = content;
    out.push_back(std::move(m));
  }
  return out;
}

// What one question has done so far, carried by every answer it ends with: the trace of its tool
// calls and the proposals they stored.
struct QuestionRecord {
  Value trace = Value::array();
  parlex::ProposalList proposals;

  AskResult with(int status, Value body) const {
    Value ids = Value::array();
    for (const Value& p : proposals) ids.push_back(member(p, "id"));
    body["trace"] = trace;
    body["proposals"] = std::move(ids);
    return AskResult{status, std::move(body)};
  }
  AskResult fail(int status, const std::string& line) const {
    Value body = Value::object();
    body["error"] = line;
    return with(status, std::move(body));
  }
  AskResult answer(const std::string& text, bool stopped) const {
    Value body = Value::object();
    body["answer"] = text;
    body["stopped"] = stopped;
    return with(200, std::move(body));
  }
};

// What a question's tool calls need: the project they read, the tools the mode offers (and those
// the dispatcher knows), and the key kept out of what they answer.
struct ToolContext {
  const std::string& project_dir;
  const std::optional<std::string>& profiles_dir;
  const pages::StateProvider& state_provider;
  const std::string& mode;
  const std::string& key;
  const parlex::ToolList tools;  // the mode's
  std::set<std::string, std::less<>> offered{};
  std::set<std::string, std::less<>> known{};
  // The tools read the project through an index, made at the first tool call.
  std::optional<utils::project::ProjectIndex> index{};
};

// The names of the tools offered and of those the dispatcher knows.
void name_tools(ToolContext& context) {
  for (std::size_t i = 0; i < context.tools.size(); ++i)
    context.offered.insert(value_text(context.tools[i]["function"]["name"]));
  for (const Value& entry : parlex::TOOLS_SPEC()) context.known.insert(value_text(entry["function"]["name"]));
}

// The first request of a question: the system prompt, the earlier turns and the question.
Value first_request(const ModelSettings& settings, const ToolContext& context, const Value& earlier,
                    const std::string& question) {
  Value request = Value::object();
  request["model"] = settings.model;
  request["messages"] = Value::array();
  request["tools"] = context.tools.to_value();
  Value& messages = request["messages"];
  Value system = Value::object();
  system["role"] = "system";
  system["content"] = system_prompt(context.mode);
  messages.push_back(std::move(system));
  for (const Value& m : earlier) messages.push_back(m);
  Value asked = Value::object();
  asked["role"] = "user";
  asked["content"] = question;
  messages.push_back(std::move(asked));
  return request;
}

// The model's next reply to `request`. Throws ModelFailure (an answer outside the protocol too) or
// QuestionLimit.
ModelReply model_reply(const ModelSettings& settings, const std::string& key, const Value& request,
                       std::chrono::milliseconds left) {
  const Value answer = post_completion(settings, key, json_text(request), left);
  try {
    return read_reply(answer);
  } catch (const NotACompletion& why) {
    throw ModelFailure{
        502, one_line(without_query_values(scrub("the model at " + detail::shown_url(settings.base_url) +
                                                     " answered something that is not a chat completion: " + why.what(),
                                                 key),
                                           settings.base_url))};
  }
}

// The assistant's message that asked for the reply's tool calls, as it goes back to the model.
Value calls_said(const ModelReply& reply) {
  Value said = Value::object();
  said["role"] = "assistant";
  said["content"] = reply.content.empty() ? Value(nullptr) : Value(reply.content);
  said["tool_calls"] = Value::array();
  for (std::size_t n = 0; n < reply.calls.size(); ++n) {
    const ToolCallAsked& c = reply.calls[n];
    Value call = Value::object();
    call["id"] = c.id;
    call["type"] = "function";
    call["function"] = Value::object();
    call["function"]["name"] = c.name;
    // A call past the limit is not run: its arguments are not sent back either.
    call["function"]["arguments"] = n >= MAX_CALLS_PER_ANSWER ? Value("{}")
                                    : c.arguments.is_string() ? c.arguments
                                                              : Value(json_text(c.arguments));
    said["tool_calls"].push_back(std::move(call));
  }
  return said;
}

// Why the loop itself refuses the `n`th tool call of an answer, or nullopt when the dispatcher
// runs it.
std::optional<std::string> loop_refusal(const ToolContext& context, const ToolCallAsked& c, std::size_t n,
                                        const std::optional<Value>& args) {
  if (n >= MAX_CALLS_PER_ANSWER)
    return "refused: one answer may call at most " + std::to_string(MAX_CALLS_PER_ANSWER) +
           " tools; call this one again in your next answer if it is still needed";
  // The dispatcher would run any tool it knows: what the mode did not offer is refused here.
  if (!context.offered.contains(c.name))
    return context.known.contains(c.name)
               ? "tool '" + c.name + "' is not offered in " + context.mode + " mode, which only reads"
               : "unknown tool '" + c.name + "'";
  if (!args) return "the arguments of '" + c.name + "' must be a JSON object";
  return std::nullopt;
}

// The result of a tool call that the dispatcher runs.
Value call_result(ToolContext& context, const ToolCallAsked& c, const Value& args, parlex::ProposalList& proposals) {
  try {
    if (!context.index) context.index.emplace(context.project_dir, context.profiles_dir, context.state_provider);
    return parlex::execute_tool(*context.index, context.project_dir, c.name, args, &proposals);
  } catch (const std::exception& e) {
    // A failure's words pass the masks every tool result passes.
    const maskview::Masks masks(context.project_dir, context.profiles_dir);
    const std::string why = without_key(masks.text(e.what()).str(), context.key);
    log::get(LOGGER)->warn("tool {} failed: {}", c.name, why);
    return refused_result(c.name + " failed: " + one_line(why));
  }
}

// The most bytes of one refusal of the loop's own that are fed back (a refusal names the tool,
// whose name the model chose).
constexpr std::size_t REFUSAL_BYTES = 4096;

// The room a refusal of the loop's own takes of the results' budget.
std::size_t refusal_room(const Value& refusal) {
  return std::min(REFUSAL_BYTES, value_text(member(refusal, "content")).size());
}

// A tool's result as the model is fed it, cut to its `share` of the answer's `budget` (which it
// then takes from it), and its line of the trace.
Value fed_back(const ToolCallAsked& c, const Value& result, std::size_t& budget, std::size_t share,
               const std::string& key, Value& trace) {
  std::string content = without_key(value_text(member(result, "content")), key);
  share = std::min(share, budget);
  if (content.size() > share) {
    const std::string note = "\n[cut by qel: the tool results of one answer are limited to " +
                             std::to_string(MAX_RESULTS_BYTES / 1024) + " KiB in all; this one had " +
                             std::to_string(content.size()) + " bytes]";
    content = text::cut_bytes(content, share > note.size() ? share - note.size() : 0) + note;
  }
  budget -= std::min(budget, content.size());
  Value line = Value::object();
  line["tool"] = c.name;
  line["summary"] = without_key(value_text(member(result, "summary")), key);
  line["ok"] = member(result, "ok") == Value(true);
  line["refused"] = is_refusal(result);
  trace.push_back(std::move(line));
  Value fed = Value::object();
  fed["role"] = "tool";
  fed["tool_call_id"] = c.id;
  fed["content"] = content;
  return fed;
}

}  // namespace

namespace detail {

std::chrono::milliseconds model_call_timeout() { return std::chrono::milliseconds(call_timeout_ms.load()); }

std::chrono::milliseconds question_limit() { return std::chrono::milliseconds(question_limit_ms.load()); }

ScopedQuestionLimit::ScopedQuestionLimit(std::chrono::milliseconds limit)
    : saved_(std::chrono::milliseconds(question_limit_ms.exchange(limit.count()))) {}

ScopedQuestionLimit::~ScopedQuestionLimit() { question_limit_ms = saved_.count(); }

std::string shown_url(const std::string& base_url) {
  const std::string masked = secrets::mask_url(base_url);
  const std::size_t q = masked.find('?');
  if (q == std::string::npos) return masked;
  const std::size_t hash = masked.find('#', q);
  std::vector<std::string> pairs =
      text::split(masked.substr(q + 1, hash == std::string::npos ? hash : hash - q - 1), "&");
  for (std::string& pair : pairs) {
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos) pair = pair.substr(0, eq + 1) + std::string(secrets::MASK);
  }
  return masked.substr(0, q + 1) + text::join(pairs, "&") + (hash == std::string::npos ? "" : masked.substr(hash));
}

std::string endpoint(const std::string& base_url) {
  const std::size_t end = base_url.find_first_of("?#");
  std::string head = base_url.substr(0, end);
  while (!head.empty() && head.back() == '/') head.pop_back();
  std::string tail = end == std::string::npos ? "" : base_url.substr(end);
  // A fragment never goes to a server.
  if (const std::size_t hash = tail.find('#'); hash != std::string::npos) tail.erase(hash);
  return head + "/chat/completions" + tail;
}

ScopedModelCallTimeout::ScopedModelCallTimeout(std::chrono::milliseconds timeout)
    : saved_(std::chrono::milliseconds(call_timeout_ms.exchange(timeout.count()))) {}

ScopedModelCallTimeout::~ScopedModelCallTimeout() { call_timeout_ms = saved_.count(); }

}  // namespace detail

ModelSettings model_settings(const std::string& project_dir) {
  const Value prefs = utils::siteprefs::read_qel_siteprefs_checked(project_dir);
  ModelSettings s;
  s.ai_enabled = member(prefs, "ai_enabled") != Value(false);
  if (!s.ai_enabled) return s;
  s.base_url = text::strip(env_nonempty("QEL_CHAT_MODEL_URL").value_or(nonempty_text(member(prefs, "chat_model_url"))));
  while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
  s.model = text::strip(env_nonempty("QEL_CHAT_MODEL").value_or(nonempty_text(member(prefs, "chat_model"))));
  return s;
}

AskResult ask(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
              const pages::StateProvider& state_provider, const std::string& question, const std::string& mode,
              const Value& conversation) {
  QuestionRecord record;
  ModelSettings settings;
  try {
    settings = model_settings(project_dir);
  } catch (const std::exception& e) {
    return record.fail(500, one_line(secrets::mask_secrets(e.what())));
  }
  if (!settings.ai_enabled) return record.fail(403, AI_OFF_TEXT);
  if (mode != "plan" && mode != "build") return record.fail(400, "the mode is plan or build");
  if (text::strip(question).empty()) return record.fail(400, "ask a question");
  const std::optional<Value> earlier = earlier_turns(conversation);
  if (!earlier) return record.fail(400, "the conversation is a list of {role: user or assistant, content: text}");
  if (!settings.configured()) return record.fail(409, NO_MODEL_TEXT);
  const std::string key = env_nonempty(CHAT_API_KEY_ENV).value_or("");

  ToolContext context{project_dir, profiles_dir, state_provider, mode, key, parlex::tools_for_mode(mode)};
  name_tools(context);
  Value request = first_request(settings, context, *earlier, question);
  Value& messages = request["messages"];

  const std::chrono::milliseconds limit = detail::question_limit();
  // Every step of a tool that this question runs (a live query, a child such as the verifying
  // parse or the compile, a web request) ends with it at the latest: the tools run on this thread.
  const threads::ScopedDeadline deadline(limit);
  const auto left = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        threads::deadline_left().value_or(threads::Duration(0)));
  };
  const std::string over_limit = "Stopped: this question reached its limit of " + seconds_text(limit) +
                                 " before the model's final answer; ask again to go on.";
  int turns = 0;
  while (true) {
    ModelReply reply;
    if (left().count() <= 0) return record.fail(504, over_limit);
    try {
      reply = model_reply(settings, key, request, left());
    } catch (const ModelFailure& f) {
      return record.fail(f.status, f.line);
    } catch (const QuestionLimit&) {
      return record.fail(504, over_limit);
    }
    if (reply.calls.empty()) return record.answer(without_key(reply.content, key), false);
    if (turns == parlex::MAX_TOOL_TURNS)
      return record.answer("Stopped after " + std::to_string(parlex::MAX_TOOL_TURNS) +
                               " tool-call turns without a final answer; ask again to go on.",
                           true);
    ++turns;
    messages.push_back(calls_said(reply));

    // What the model is fed back in this request is bounded: the calls past the limit are refused
    // unrun, and the results' budget is shared by the calls that run once the loop's own
    // refusals (a line each, at most REFUSAL_BYTES) have taken their room.
    std::vector<std::optional<Value>> refused;
    std::size_t running = 0;
    std::size_t reserved = 0;  // the room of the refusals still to feed back
    for (std::size_t n = 0; n < reply.calls.size(); ++n) {
      const std::optional<std::string> why = loop_refusal(context, reply.calls[n], n, reply.calls[n].object);
      refused.push_back(why ? std::optional<Value>(refused_result(*why)) : std::nullopt);
      if (why)
        reserved += refusal_room(*refused.back());
      else
        ++running;
    }
    std::size_t budget = MAX_RESULTS_BYTES;
    for (std::size_t n = 0; n < reply.calls.size(); ++n) {
      const ToolCallAsked& c = reply.calls[n];
      if (refused[n]) {
        reserved -= refusal_room(*refused[n]);
        messages.push_back(fed_back(c, *refused[n], budget, REFUSAL_BYTES, key, record.trace));
        continue;
      }
      if (n > 0 && left().count() <= 0) return record.fail(504, over_limit);
      const Value result = call_result(context, c, *c.object, record.proposals);
      const std::size_t share = (budget > reserved ? budget - reserved : 0) / running--;
      messages.push_back(fed_back(c, result, budget, share, key, record.trace));
    }
  }
}

namespace detail {

namespace {

void send_error_line(http::Response& res, int status, const std::string& line) {
  Value body = Value::object();
  body["error"] = line;
  pages::send_json(res, status, json_text(body));
}

}  // namespace

void serve_ask(http::Request& req, http::Response& res, const std::string& project_dir,
               const std::optional<std::string>& profiles_dir, const pages::StateProvider& state_provider) {
  const char* const BAD = "the request body must be JSON with a question, a mode and the conversation";
  Value body;
  try {
    body = parse_json(req.read_body());
  } catch (const std::exception&) {
    send_error_line(res, 400, BAD);
    return;
  }
  if (!body.is_object() || !member(body, "question").is_string() || !member(body, "mode").is_string()) {
    send_error_line(res, 400, BAD);
    return;
  }
  const AskResult r = ask(project_dir, profiles_dir, state_provider, body["question"].get<std::string>(),
                          body["mode"].get<std::string>(), member(body, "conversation"));
  pages::send_json(res, r.status, json_text(r.body));
}

void serve_model(http::Response& res, const std::string& project_dir) {
  Value out = Value::object();
  try {
    const ModelSettings s = model_settings(project_dir);
    if (!s.ai_enabled) {
      out["state"] = "off";
      out["text"] = AI_OFF_TEXT;
    } else if (!s.configured()) {
      out["state"] = "unset";
      out["text"] = NO_MODEL_TEXT;
    } else {
      out["state"] = "ready";
      out["text"] = "Questions go to " + s.model + " at " + shown_url(s.base_url) + ".";
      out["model"] = s.model;
      out["base_url"] = shown_url(s.base_url);
    }
  } catch (const std::exception& e) {
    out["state"] = "error";
    out["text"] = one_line(secrets::mask_secrets(e.what()));
  }
  pages::send_json(res, 200, json_text(out));
}

}  // namespace detail

}  // namespace qel::portal::chat
