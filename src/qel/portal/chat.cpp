#include "qel/portal/chat.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <set>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/sqlite.hpp"
#include "qel/core/text.hpp"
#include "qel/core/textdiff.hpp"
#include "qel/core/urls.hpp"
#include "qel/core/value.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/chat_detail.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/portal/profiler.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/project.hpp"

namespace qel::portal::chat {

namespace {

// The question box with its mode switch, the conversation with each answer's trace, and the
// pending proposals with APPLY (one per option of a "choice") and Dismiss; a file proposal that
// replaces a file shows the change as a unified diff, and APPLY's answer is told in one sentence
// (what was written or run, where the backup is). While a question is answered, the page shows
// how long it has waited. Every text of the
// model, a tool or a proposal goes in as text (textContent), never as markup. The conversation
// lives in the page alone and goes whole with each question.
const char* const PAGE = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Ozmer chat</title>
<style>
body { font-family: sans-serif; margin: 2em; }
.proposal { border: 1px solid #ccc; border-radius: 6px; padding: 1em; margin-bottom: 1em; }
.proposal pre { background: #f6f6f6; padding: .5em; overflow: auto; white-space: pre-wrap; }
.error { color: #b00; }
.turn { margin: .5em 0; white-space: pre-wrap; }
.turn.question { font-weight: bold; }
.trace { color: #555; font-size: 90%; margin: .2em 0 1em; }
.trace li.refused { color: #b00; }
#waiting { color: #555; }
#ask-error .line, .result .sentence { white-space: pre-wrap; }
.replaces { font-weight: bold; margin: .5em 0; }
.proposal pre.diff span { display: block; }
.proposal pre.diff .add { background: #e6ffec; }
.proposal pre.diff .del { background: #ffebe9; }
.proposal pre.diff .hunk { color: #0550ae; }
.result { margin-bottom: .5em; }
#question { width: 100%; max-width: 60em; }
</style>
</head>
<body data-app="chat">
<h1>Ozmer chat</h1>
<p id="model-status"></p>
<div id="conversation"></div>
<form id="ask-form">
<textarea id="question" rows="3" placeholder="Ask Ozmer about this project"></textarea>
<div>
<label><input type="radio" name="mode" value="plan" checked> plan (reads only)</label>
<label><input type="radio" name="mode" value="build"> build (may propose changes)</label>
<button type="submit" id="ask">Ask</button>
</div>
</form>
<p id="waiting" role="status" hidden></p>
<div id="ask-error" class="error"></div>
<h2>Pending proposals</h2>
<p id="empty">No pending proposals.</p>
<div id="proposals"></div>
<h2>Results</h2>
<div id="results"></div>
<script>
(function () {
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function post(action, body) {
    return fetch('/chat/api/proposals/' + action, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body)
    }).then(function (r) {
      return r.json().then(function (j) { return {ok: r.ok, status: r.status, body: j}; });
    });
  }
  function given(v) { return v !== undefined && v !== null && v !== ''; }
  function backupClause(r) {
    return given(r.backup) ? '; the previous version is kept at ' + r.backup + '.' : ' (a new file, nothing replaced).';
  }
  // What APPLY did, in one sentence, by the kind of proposal it carried out.
  function sentence(r) {
    if (r.kind === 'file') return 'Wrote ' + r.path + backupClause(r);
    if (r.kind === 'edit') return 'Edited ' + r.path + backupClause(r);
    if (r.kind === 'choice') return (given(r.path) ? 'Changed ' + r.path + ': ' : '') + r.note + '.';
    if (r.kind === 'shell') return 'Ran the shell command; it ended with exit code ' + r.exit_code + '.';
    if (r.kind === 'job') {
      return 'Saved the scheduled job \u2018' + r.job + '\u2019' +
        (given(r.next_run) ? '; its next run is at ' + r.next_run + '.' : '; it runs when started by hand.');
    }
    if (r.kind === 'propagate') return r.note + '.';
    if (r.kind === 'metadata_export') {
      var written = [].concat(r.paths || []);
      return written.length ? 'Wrote ' + written.join(', ') + '.' : 'Nothing to export; no file written.';
    }
    if (given(r.command)) {
      var ran = 'Ran \u2018' + r.command + '\u2019';
      if (!given(r.returncode)) return ran + ': it ' + r.output + '.';
      return ran + (r.ok ? '; it finished with exit code 0.' : '; it failed with exit code ' + r.returncode + '.');
    }
    return 'Applied.';
  }
  // The longer part of an answer (a command's output, a plan), folded under the sentence.
  function detail(r) {
    if (r.kind === 'propagate') return [].concat(r.plan || [], r.result || []).join('\n') + (given(r.output) ? '\n' + r.output : '');
    if (r.kind === 'metadata_export') return r.note;
    if (given(r.returncode) || r.kind === 'shell') return r.output;
    return '';
  }
  function showResult(id, answer) {
    var box = el('div', answer.ok ? 'result' : 'result error');
    box.setAttribute('data-id', id);
    if (!answer.ok || !answer.body) {
      box.appendChild(el('p', 'sentence', (answer.body && answer.body.error) || ('error ' + answer.status)));
    } else {
      box.appendChild(el('p', 'sentence', sentence(answer.body)));
      var more = detail(answer.body);
      if (given(more)) {
        var fold = el('details', 'output');
        fold.appendChild(el('summary', null, 'output'));
        fold.appendChild(el('pre', null, more));
        box.appendChild(fold);
      }
    }
    document.getElementById('results').appendChild(box);
  }
  // The body says 'data-pending' from a decision until the list is drawn again, so nothing reads
  // or presses a card that is about to be replaced.
  function decide(p, action, option) {
    var body = {id: p.id};
    if (option !== undefined) body.option = option;
    document.body.setAttribute('data-pending', '1');
    return post(action, body).then(function (answer) {
      if (action === 'apply') showResult(p.id, answer);
      return load();
    }).finally(function () { document.body.removeAttribute('data-pending'); });
  }
  function card(p) {
    var c = el('div', 'proposal');
    c.setAttribute('data-id', p.id);
    c.setAttribute('data-kind', p.kind);
    c.appendChild(el('h3', null, p.label || p.kind));
    ['path', 'command', 'name', 'cron', 'fmt', 'out'].forEach(function (k) {
      if (p[k] !== undefined && p[k] !== null && p[k] !== '') c.appendChild(el('div', 'field ' + k, k + ': ' + p[k]));
    });
    if (given(p.replaces)) {
      c.appendChild(el('div', 'replaces', 'Replaces the existing file ' + p.replaces +
        (p.diff === '' ? ' with the same text: APPLY changes nothing in it.'
                       : given(p.diff) ? '; the change:' : ' (' + (p.diff_note || 'not compared') + ').')));
      if (given(p.diff)) {
        var diff = el('pre', 'diff');
        p.diff.replace(/\n$/, '').split('\n').forEach(function (line) {
          var mark = line.charAt(0);
          var cls = line.indexOf('@@') === 0 ? 'hunk' : line.indexOf('---') === 0 || line.indexOf('+++') === 0
            ? 'file' : mark === '+' ? 'add' : mark === '-' ? 'del' : 'same';
          diff.appendChild(el('span', cls, line));
        });
        c.appendChild(diff);
      }
      if (given(p.content)) {
        var whole = el('details', 'whole');
        whole.appendChild(el('summary', null, 'the whole proposed file'));
        whole.appendChild(el('pre', 'content', p.content));
        c.appendChild(whole);
      }
    } else if (p.content !== undefined && p.content !== null) {
      c.appendChild(el('pre', 'content', p.content));
    }
    if (p.old !== undefined) c.appendChild(el('pre', 'old', p.old));
    if (p['new'] !== undefined) c.appendChild(el('pre', 'new', p['new']));
    if (p.plan_lines) c.appendChild(el('pre', 'plan', [].concat(p.plan_lines).join('\n')));
    var buttons = el('div', 'buttons');
    if (p.kind === 'choice') {
      (p.options || []).forEach(function (o) {
        var b = el('button', 'apply', 'APPLY ' + (o.label || o.id));
        b.setAttribute('data-option', o.id);
        b.onclick = function () { decide(p, 'apply', o.id); };
        buttons.appendChild(b);
      });
    } else {
      var b = el('button', 'apply', 'APPLY');
      b.onclick = function () { decide(p, 'apply'); };
      buttons.appendChild(b);
    }
    var d = el('button', 'dismiss', 'Dismiss');
    d.onclick = function () { decide(p, 'dismiss'); };
    buttons.appendChild(d);
    c.appendChild(buttons);
    return c;
  }
  function load() {
    return fetch('/chat/api/proposals').then(function (r) { return r.json(); }).then(function (j) {
      var list = document.getElementById('proposals');
      while (list.firstChild) list.removeChild(list.firstChild);
      (j.proposals || []).forEach(function (p) { list.appendChild(card(p)); });
      document.getElementById('empty').style.display = (j.proposals || []).length ? 'none' : '';
      document.body.setAttribute('data-loaded', String((j.proposals || []).length));
    });
  }
  window.qelReload = load;

  // The conversation so far: the questions and final answers, sent whole with each question.
  var conversation = [];
  var asked = 0;
  // How long the question in flight has waited, shown every second until its answer comes.
  var waitTimer = null;
  function startWaiting() {
    var line = document.getElementById('waiting');
    var started = Date.now();
    function paint() {
      var seconds = Math.floor((Date.now() - started) / 1000);
      var shown = seconds < 60 ? seconds + ' s' : Math.floor(seconds / 60) + ' min ' + (seconds % 60) + ' s';
      line.textContent = 'Waiting for Ozmer\u2019s answer\u2026 ' + shown +
        ' (a question that reads much of the project may take a few minutes)';
      line.setAttribute('data-seconds', String(seconds));
    }
    paint();
    line.hidden = false;
    waitTimer = setInterval(paint, 1000);
  }
  function stopWaiting() {
    clearInterval(waitTimer);
    waitTimer = null;
    var line = document.getElementById('waiting');
    line.hidden = true;
    line.textContent = '';
    line.removeAttribute('data-seconds');
  }
  function traceList(trace) {
    var list = el('ul', 'trace');
    (trace || []).forEach(function (t) {
      var li = el('li', t.refused ? 'call refused' : 'call',
                  (t.refused ? 'refused: ' : '') + t.tool + ' \u2014 ' + t.summary);
      li.setAttribute('data-tool', t.tool);
      list.appendChild(li);
    });
    return list;
  }
  function showTurn(question, body) {
    var box = document.getElementById('conversation');
    box.appendChild(el('div', 'turn question', question));
    var a = el('div', 'turn answer');
    a.appendChild(el('div', 'text', body.answer));
    a.appendChild(traceList(body.trace));
    box.appendChild(a);
  }
  function ask(ev) {
    ev.preventDefault();
    var box = document.getElementById('question');
    var button = document.getElementById('ask');
    var errors = document.getElementById('ask-error');
    var question = box.value;
    if (!question.trim()) return;
    var mode = document.querySelector('input[name=mode]:checked').value;
    while (errors.firstChild) errors.removeChild(errors.firstChild);
    button.disabled = true;
    startWaiting();
    fetch('/chat/api/ask', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({question: question, mode: mode, conversation: conversation})
    }).then(function (r) {
      return r.text().then(function (t) {
        var j = null;
        try { j = JSON.parse(t); } catch (e) { j = null; }
        return {ok: r.ok, status: r.status, body: j};
      });
    }).then(function (answer) {
      if (answer.ok && answer.body) {
        showTurn(question, answer.body);
        conversation.push({role: 'user', content: question});
        conversation.push({role: 'assistant', content: answer.body.answer});
        box.value = '';
      } else {
        errors.appendChild(el('p', 'line', (answer.body && answer.body.error) || ('error ' + answer.status)));
        if (answer.body && answer.body.trace && answer.body.trace.length) errors.appendChild(traceList(answer.body.trace));
      }
    }, function (e) {
      errors.appendChild(el('p', 'line', 'the chat app did not answer: ' + e));
    }).then(function () {
      stopWaiting();
      button.disabled = false;
      asked += 1;
      document.body.setAttribute('data-asked', String(asked));
      return load();
    });
  }
  document.getElementById('ask-form').addEventListener('submit', ask);
  fetch('/chat/api/model').then(function (r) { return r.json(); }).then(function (m) {
    var status = document.getElementById('model-status');
    status.textContent = m.text || '';
    status.setAttribute('data-state', m.state || 'error');
    var ready = m.state === 'ready';
    document.getElementById('question').disabled = !ready;
    document.getElementById('ask').disabled = !ready;
  });
  load();
})();
</script>
<script src="/suite/pill.js"></script>
</body>
</html>
)HTML";

// This machine's own loopback addresses, as the suite's front checks its clients.
bool is_loopback_address(const std::string& a) { return a == "127.0.0.1" || a == "::1" || a == "::ffff:127.0.0.1"; }

bool is_local_host(const std::string& host) {
  const std::string h = text::ascii_lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]" || h == "::1";
}

// The host of a Host header ("localhost:46100", "[::1]:80").
std::string host_of(const std::string& value) {
  if (!value.empty() && value.front() == '[') return value.substr(0, value.find(']') + 1);
  return value.substr(0, value.find(':'));
}

void send_error_json(http::Response& res, int status, const std::string& message) {
  Value body = Value::object();
  body["error"] = message;
  pages::send_json(res, status, json_text(body));
}

struct Guard {
  std::atomic<int> own_port{0};
  // Whether a request may read or decide proposals; answers the refusal itself when not.
  bool allows(http::Request& req, http::Response& res) const {
    const auto host = req.header("Host");
    if (!host || !is_local_host(host_of(*host))) {
      send_error_json(res, 403, "proposals answer local hosts only");
      return false;
    }
    // The suite's front replaces X-QEL-Peer with its client's address; only the front (a
    // loopback peer) is believed, and the client it names must be loopback too.
    const std::string& peer = req.peer_address();
    const auto forwarded = req.header("X-QEL-Peer");
    const std::string client = is_loopback_address(peer) && forwarded ? *forwarded : peer;
    if (!is_loopback_address(client)) {
      send_error_json(res, 403, "proposals are applied from this machine only");
      return false;
    }
    if (const auto origin = req.header("Origin")) {
      const urls::SplitUrl u = urls::split_url(*origin);
      const auto h = urls::hostname(u.netloc);
      const auto p = urls::port(u.netloc);
      bool ok = u.scheme == "http" && h && is_local_host(*h);
      // Through the front its own origin check has run; directly, only this app's own origin.
      if (ok && !forwarded) ok = p && *p == own_port;
      if (!ok) {
        send_error_json(res, 403, "proposals answer same-origin requests only");
        return false;
      }
    }
    return true;
  }
};

// The most of a file that a card compares with its proposed text.
constexpr std::size_t MAX_COMPARED_BYTES = 1024 * 1024;

// A file proposal whose path holds a file already: "replaces" (the project-relative path APPLY
// would write), and "diff" (the change from the file as it is now, unified) or, when the file
// cannot be compared, "diff_note" saying why. The file is read only where APPLY could replace it:
// inside the model roots once links are followed, and a regular file.
void describe_replacement(Value& record, const std::string& project_dir) {
  if (value_text(member(record, "kind")) != "file") return;
  // Only what is found here speaks of the file it replaces.
  for (const char* key : {"replaces", "diff", "diff_note"}) record.erase(key);
  std::string full;
  try {
    full = parlex::_safe_models_path(project_dir, value_text(member(record, "path")));
  } catch (const std::exception&) {
    return;  // APPLY refuses this path; there is nothing it would replace
  }
  if (!paths::lexists(full)) return;
  const std::string rel = paths::relpath(full, project_dir);
  record["replaces"] = rel;
  bool inside = false;
  for (const auto& root : parlex::_model_paths(project_dir))
    if (paths::is_within(full, paths::join(project_dir, root))) inside = true;
  if (!inside) {
    record["diff_note"] = "it leads out of the model folders, so it is not compared here";
    return;
  }
  std::string current;
  try {
    current = files::read_regular_text(full, MAX_COMPARED_BYTES);
  } catch (const files::FileError& e) {
    record["diff_note"] = e.err == EFBIG    ? std::string("it is over 1 MiB, too large to compare here")
                          : e.err == EINVAL ? std::string("it is not a regular file")
                                            : "it cannot be read: " + errno_text(e.err);
    return;
  }
  record["diff"] = textdiff::unified(current, value_text(member(record, "content")), "a/" + rel, "b/" + rel);
}

Value proposals_listing(const std::string& project_dir) {
  Value list = Value::array();
  for (auto& [id, record] : parlex::_PROPOSALS.snapshot()) {
    describe_replacement(record, project_dir);
    list.push_back(record);
  }
  Value out = Value::object();
  out["proposals"] = list;
  return out;
}

void decide(http::Request& req, http::Response& res, const std::string& project_dir, bool apply) {
  Value body;
  try {
    body = parse_json(req.read_body());
  } catch (const std::exception&) {
    send_error_json(res, 400, "the request body must be JSON with an id");
    return;
  }
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) {
    send_error_json(res, 400, "the request body must be JSON with an id");
    return;
  }
  const std::string id = body["id"].get<std::string>();
  std::optional<std::string> option;
  if (body.contains("option") && body["option"].is_string()) option = body["option"].get<std::string>();
  try {
    const Value answer =
        apply ? parlex::apply_proposal(nullptr, project_dir, id, option) : parlex::dismiss_proposal(id, project_dir);
    pages::send_json(res, 200, json_text(answer));
  } catch (const chat_common::ChatError& e) {
    send_error_json(res, e.status, e.message);
  } catch (const utils::errors::InvalidValue& e) {
    send_error_json(res, 400, e.what());
  } catch (const parlex::MissingField& e) {
    send_error_json(res, 400, e.what());
  } catch (const std::exception& e) {
    send_error_json(res, 500, e.what());
  }
}

}  // namespace

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          pages::StateProvider state_provider) {
  auto guard = std::make_shared<Guard>();
  auto routes = [guard, project_dir, profiles_dir, state_provider](http::Request& req, http::Response& res) {
    const std::string path = req.target().substr(0, req.target().find('?'));
    const std::string& method = req.method();
    if (path == "/" && method == "GET") {
      pages::send(res, 200, "text/html; charset=utf-8", PAGE);
      return true;
    }
    if (path == "/chat/api/proposals" && method == "GET") {
      if (guard->allows(req, res)) pages::send_json(res, 200, json_text(proposals_listing(project_dir)));
      return true;
    }
    if (path == "/chat/api/model" && method == "GET") {
      if (guard->allows(req, res)) detail::_serve_model(res, project_dir);
      return true;
    }
    if (path == "/chat/api/ask" && method == "POST") {
      if (guard->allows(req, res)) detail::_serve_ask(req, res, project_dir, profiles_dir, state_provider);
      return true;
    }
    if ((path == "/chat/api/proposals/apply" || path == "/chat/api/proposals/dismiss") && method == "POST") {
      if (guard->allows(req, res)) decide(req, res, project_dir, path.ends_with("/apply"));
      return true;
    }
    return false;
  };
  auto server = pages::make_page_server("chat", "Ozmer chat", host, port, routes);
  guard->own_port = server->server_address().second;
  return server;
}

// ------------------------------------------------------------------ the assistant's live query

namespace {

namespace hw = federation::haulwright;
using chat_common::ChatError;

const char* const NOT_ONE_SELECT = "run_sql takes one read-only SELECT";

[[noreturn]] void not_one_select() { throw ChatError(400, NOT_ONE_SELECT); }

[[noreturn]] void query_failed(const std::string& reason) {
  throw ChatError(502, "query failed: " + secrets::mask_secrets(reason));
}

// Skips blanks and comments from `i`; false when a block comment is left open.
bool skip_blank(std::string_view s, std::size_t& i) {
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      ++i;
    } else if (s.compare(i, 2, "--") == 0) {
      const auto end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (s.compare(i, 2, "/*") == 0) {
      const auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else {
      break;
    }
  }
  return true;
}

// One reading of the text's quoting: whether it holds one statement.
bool one_statement_reading(std::string_view s, bool backslash_escapes) {
  long depth = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) return false;
        if (backslash_escapes && s[j] == '\\' && c != '`') {
          ++j;
          continue;
        }
        if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            ++j;
            continue;
          }
          break;
        }
      }
      i = j + 1;
    } else if (c == '$') {
      // A dollar-quoted text: $tag$ ... $tag$ (a "$1" parameter or a "$" inside a name is none).
      std::size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      const bool tag_ok =
          j < s.size() && s[j] == '$' && (j == i + 1 || !std::isdigit(static_cast<unsigned char>(s[i + 1])));
      if (tag_ok) {
        const std::string_view tag = s.substr(i, j - i + 1);
        const auto end = s.find(tag, j + 1);
        if (end == std::string_view::npos) return false;
        i = end + tag.size();
      } else {
        ++i;
      }
    } else if (c == '-' || c == '/') {
      const std::size_t before = i;
      if (!skip_blank(s, i)) return false;
      if (i == before) ++i;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      if (--depth < 0) return false;
      ++i;
    } else if (c == ';') {
      return false;
    } else {
      ++i;
    }
  }
  return depth == 0;
}

// The rows of a DuckDB file's one SELECT: read-only, external access off, DuckDB's parser the
// judge of what the statement is.
hw::QueryRows duckdb_rows(const std::string& path, const std::string& sql) {
  duck::Result result;
  try {
    duck::Connection con(
        duck::Database::open(path, {{"access_mode", "READ_ONLY"}, {"enable_external_access", "false"}}));
    result = con.query_one_select(sql, CHAT_SQL_MAX_ROWS);
  } catch (const duck::NotOneSelect&) {
    not_one_select();
  } catch (const std::exception& e) {
    query_failed(e.what());
  }
  return {std::move(result.columns), std::move(result.rows)};
}

// The rows of a SQLite file's one statement, which SQLite must call read-only.
hw::QueryRows sqlite_rows(const std::string& path, const std::string& sql) {
  const sqlite::Database db(path, SQLITE_OPEN_READONLY);
  if (!db) query_failed(db.error());
  sqlite3* raw = db.get();
  sqlite3_busy_timeout(raw, 5000);
  using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
  sqlite3_stmt* first = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), static_cast<int>(sql.size()), &first, &tail) != SQLITE_OK)
    query_failed(sqlite3_errmsg(raw));
  Stmt stmt(first, sqlite3_finalize);
  if (!first) not_one_select();
  // Whatever follows the first statement must be blanks, comments and semicolons.
  const char* end = sql.c_str() + sql.size();
  while (tail && tail < end) {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    const int prc = sqlite3_prepare_v2(raw, tail, static_cast<int>(end - tail), &next, &rest);
    Stmt next_guard(next, sqlite3_finalize);
    if (prc != SQLITE_OK || next) not_one_select();
    if (rest == tail) break;
    tail = rest;
  }
  if (!sqlite3_stmt_readonly(first)) not_one_select();
  hw::QueryRows out;
  for (int i = 0; i < sqlite3_column_count(first); ++i) out.columns.push_back(sqlite3_column_name(first, i));
  while (out.rows.size() < CHAT_SQL_MAX_ROWS) {
    const int step = sqlite3_step(first);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) query_failed(sqlite3_errmsg(raw));
    out.rows.push_back(sqlite::row_values(first));
  }
  return out;
}

// Refuses a query that calls a volatile function of the server (one that may change state
// outside the read-only transaction: a replication slot, the statistics, a notification), asking
// the server's own catalog which of the called names are volatile. A query whose calls cannot be
// checked does not run.
void refuse_volatile_calls(const hw::Haulwright& runner, const std::string& url, const std::string& body,
                           const std::string& project_dir, const std::string& engine) {
  const auto calls = federation::dialects::postgres_function_calls(body);
  if (calls.empty()) return;
  hw::QueryRows rows;
  try {
    rows = utils::live::_rows_via_sling(runner, url, federation::dialects::postgres_volatile_functions_sql(calls),
                                        project_dir, engine);
  } catch (const utils::live::LiveQueryError& e) {
    query_failed(std::string("the functions it calls could not be checked: ") + e.what());
  }
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& row : rows.rows)
    if (row.size() == 2) found.emplace_back(value_text(row[0]), value_text(row[1]));
  if (const auto name = federation::dialects::first_volatile_call(calls, found))
    throw ChatError(400, "run_sql refuses the volatile function " + *name + ": it may change the server");
}

// Cancels, on the server, the query that carries `mark` (the transfer tool was stopped, but the
// server would go on running what it was sent). Best effort: the statement time-out ends it anyway.
void cancel_marked(const std::string& url, const std::string& mark, const std::string& project_dir,
                   const std::string& engine) {
  try {
    const hw::Haulwright runner(std::nullopt, 4, 30);
    utils::live::_rows_via_sling(
        runner, url,
        "SELECT pg_cancel_backend(pid) AS cancelled FROM pg_catalog.pg_stat_activity WHERE pid <> "
        "pg_backend_pid() AND position(" +
            federation::dialects::literal(mark, "postgres") + " in query) > 0",
        project_dir, engine);
  } catch (const std::exception& e) {
    log::get("qel.portal.chat")->warn("the abandoned query could not be cancelled on the server: {}", e.what());
  }
}

std::atomic<long long> chat_sql_timeout_s{120};

}  // namespace

namespace detail {

long long _chat_sql_timeout_s() { return chat_sql_timeout_s.load(); }

ScopedChatSqlTimeout::ScopedChatSqlTimeout(long long seconds) : saved_(chat_sql_timeout_s.exchange(seconds)) {}

ScopedChatSqlTimeout::~ScopedChatSqlTimeout() { chat_sql_timeout_s = saved_; }

bool _starts_select_or_with(std::string_view sql) {
  std::size_t i = 0;
  while (true) {
    if (!skip_blank(sql, i)) return false;
    if (i < sql.size() && sql[i] == '(') {
      ++i;
      continue;
    }
    break;
  }
  std::size_t j = i;
  while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
  const std::string word = text::ascii_lower(std::string(sql.substr(i, j - i)));
  return word == "select" || word == "with";
}

bool _one_statement(std::string_view sql) {
  return one_statement_reading(sql, false) && one_statement_reading(sql, true);
}

ChatHome _home_of(utils::project::ProjectIndex& index, const std::string& project_dir, const std::string& sql) {
  ChatHome home{"", sql};
  std::shared_ptr<const Value> manifest;
  try {
    index.refresh();
    manifest = index._manifest();
  } catch (const std::exception&) {
    return home;
  }
  if (!manifest) return home;
  const std::string& default_target = index.default_target;

  std::map<std::string, const Value*> models;
  if (const Value& nodes = member(*manifest, "nodes"); nodes.is_object())
    for (const auto& [id, node] : nodes.items())
      if (id.starts_with("model.") && node.is_object()) models[nonempty_text(member(node, "name"))] = &node;
  std::set<std::string> fed;
  const Value federation = tasks::model_runner::federation_nodes(*manifest);
  for (const auto& [id, node] : federation.items()) fed.insert(nonempty_text(member(node, "name")));
  // Sources by (source name, table name), compared without letter case as engines compare bare names.
  std::map<std::pair<std::string, std::string>, const Value*> sources;
  if (const Value& all = member(*manifest, "sources"); all.is_object())
    for (const auto& [id, node] : all.items())
      if (node.is_object())
        sources[{text::lower(nonempty_text(member(node, "source_name"))),
                 text::lower(nonempty_text(member(node, "name")))}] = &node;

  std::map<std::string, std::string> homes;  // relation text -> connection
  std::vector<std::pair<std::string, std::string>> rewrites;
  bool touched = false;
  auto relation_of = [](const std::string& schema, const std::string& name) {
    return schema.empty() ? name : schema + "." + name;
  };
  auto add_source = [&](const Value& node, const std::string& matched) {
    std::string conn = tasks::model_runner::source_connection(node).value_or("");
    if (conn.empty()) conn = default_target;
    if (conn != default_target) touched = true;
    const std::string ident = nonempty_text(member(node, "identifier"));
    const std::string rel =
        relation_of(nonempty_text(member(node, "schema")), ident.empty() ? nonempty_text(member(node, "name")) : ident);
    homes[rel] = conn;
    rewrites.emplace_back(matched, rel);
  };
  for (const auto& m : utils::live::REF_RE().finditer(sql)) {
    const std::string name = m.groups.size() > 4 && m.groups[4] ? m.str(4) : m.str(2);
    const auto it = models.find(name);
    if (it == models.end()) continue;
    std::string conn;
    std::string rel;
    if (fed.count(name) != 0) {
      const auto landing = tasks::model_runner::landing(project_dir, name);
      if (!landing)
        throw ChatError(409, "'" + name + "' is a federation model that has not landed yet — `qel run --select " +
                                 name + "` first.");
      conn = nonempty_text(member(*landing, "connection"));
      rel = nonempty_text(member(*landing, "relation"));
      if (rel.empty()) rel = name;
      touched = true;
    } else {
      conn = tasks::model_runner::resolve_model_target(*it->second, std::nullopt, default_target).first.value_or("");
      const std::string alias = nonempty_text(member(*it->second, "alias"));
      rel = relation_of(nonempty_text(member(*it->second, "schema")), alias.empty() ? name : alias);
    }
    homes[rel] = conn;
    rewrites.emplace_back(m.str(), rel);
  }
  for (const auto& m : utils::live::SOURCE_RE().finditer(sql)) {
    const auto it = sources.find({text::lower(m.str(2)), text::lower(m.str(4))});
    if (it != sources.end()) add_source(*it->second, m.str());
  }
  // The plain form the model is told to write: source_name.table, a name of two parts that is
  // neither part of a longer dotted name nor a function call.
  static const Regex plain(R"((?<![\w$."])([A-Za-z_][\w$]*)\.([A-Za-z_][\w$]*)(?![\w$.(]))");
  std::vector<std::pair<std::size_t, std::size_t>> plain_spans;
  for (const auto& m : plain.finditer(sql)) {
    const auto it = sources.find({text::lower(m.str(1)), text::lower(m.str(2))});
    if (it == sources.end()) continue;
    add_source(*it->second, m.str());
    plain_spans.emplace_back(m.start(), m.end());
  }
  if (!touched) return home;

  std::set<std::string> connections;
  for (const auto& [rel, conn] : homes)
    if (!conn.empty()) connections.insert(conn);
  if (connections.size() >= 2) {
    std::vector<std::string> where;
    for (const auto& [rel, conn] : homes) where.push_back(rel + " on " + conn);
    throw ChatError(400, "the query spans " + std::to_string(connections.size()) + " engines (" +
                             text::join(where, ", ") +
                             ") — run_sql reads ONE engine; a query that joins engines is a federation model "
                             "(materialized='f_table').");
  }
  home.connection = connections.empty() ? default_target : *connections.begin();
  // The plain names are replaced where they stand (a bare name may also occur inside a longer
  // word elsewhere); the Jinja references wherever their text occurs.
  std::string body = sql;
  for (auto it = plain_spans.rbegin(); it != plain_spans.rend(); ++it) {
    const std::string matched = body.substr(it->first, it->second - it->first);
    for (const auto& [text_of, rel] : rewrites)
      if (text_of == matched) {
        body.replace(it->first, it->second - it->first, rel);
        break;
      }
  }
  for (const auto& [matched, rel] : rewrites) {
    if (!matched.starts_with("{{")) continue;
    for (std::size_t at = body.find(matched); at != std::string::npos; at = body.find(matched, at + rel.size()))
      body.replace(at, matched.size(), rel);
  }
  home.sql = body;
  return home;
}

}  // namespace detail

Value run_chat_sql(utils::project::ProjectIndex& index, const std::string& project_dir, const std::string& sql) {
  const std::string asked = federation::dialects::trim_statement(sql);
  if (!detail::_starts_select_or_with(asked)) not_one_select();
  // Relations that live off the default target are read where they live, on their own engine.
  const detail::ChatHome home = detail::_home_of(index, project_dir, asked);
  const std::string& body = home.sql;
  const auto [connection, mapped] = profiler::_resolve_connection(index, project_dir, home.connection);
  const std::string engine = text::lower(value_text(member(mapped.metadata, "type")));
  hw::QueryRows found;
  if (const auto file = hw::Haulwright::file_database_of(mapped.url)) {
    const std::string path = file->path.starts_with("/") ? file->path : paths::join(project_dir, file->path);
    found = file->kind == "duckdb" ? duckdb_rows(path, body) : sqlite_rows(path, body);
  } else {
    // Elsewhere the engine is not asked what the statement is: it only ever runs as the subquery
    // of a capped SELECT, which no second statement or data-changing clause survives, on a
    // read-only session where the engine has one; the functions that reach past the database's
    // tables (the server's files, other servers) never leave here.
    if (!detail::_one_statement(body)) not_one_select();
    if (const auto name = federation::dialects::refused_read_function(engine, body))
      throw ChatError(400, "run_sql refuses the server function " + *name);
    if (const auto name = federation::dialects::refused_read_relation(engine, body))
      throw ChatError(400, "run_sql refuses to read " + *name);
    const long long limit_s = detail::_chat_sql_timeout_s();
    // The server ends a statement the tool has given up on by itself.
    const std::string url = federation::dialects::read_only_url(engine, mapped.url, limit_s * 1000);
    const hw::Haulwright runner(std::nullopt, 4, limit_s);
    if (federation::dialects::dialect_for(engine) == "postgres") refuse_volatile_calls(runner, url, body, project_dir, engine);
    // A mark of this one query, by which the server's activity finds it should the tool give up.
    const std::string mark = "qel run_sql " + hash::uuid4();
    const std::string capped = federation::dialects::wrap_capped(federation::dialects::dialect_for(engine), body,
                                                                 static_cast<long long>(CHAT_SQL_MAX_ROWS)) +
                               (federation::dialects::dialect_for(engine) == "postgres" ? "\n/* " + mark + " */" : "");
    try {
      found = utils::live::_rows_via_sling(runner, url, capped, project_dir, engine);
    } catch (const utils::live::LiveQueryError& e) {
      if (federation::dialects::dialect_for(engine) == "postgres" &&
          std::string_view(e.what()).find("timed out after") != std::string_view::npos)
        cancel_marked(url, mark, project_dir, engine);
      query_failed(e.what());
    }
  }
  Value out = Value::object();
  out["columns"] = found.columns;
  Value rows = Value::array();
  for (auto& row : found.rows) rows.push_back(Value(std::move(row)));
  out["rows"] = std::move(rows);
  // The tools say when an answer stopped at the cap rather than at the end of the data.
  out["row_cap"] = CHAT_SQL_MAX_ROWS;
  return out;
}

std::string assets_dir(const std::string& project_dir) {
  return paths::join(project_dir, ".qel", "web_apps", "dashboards", "assets");
}

Value save_item(const std::string& project_dir, const std::string& name, const std::string& description,
                const std::string& sql, const Value& chart) {
  // The name becomes a file name: nothing but word characters and "-" may reach the path.
  if (!parlex::_MODEL_NAME_RE.fullmatch(name)) throw ChatError(400, "bad asset name '" + name + "'");
  Value asset = Value::object();
  asset["name"] = name;
  asset["description"] = description;
  asset["sql"] = sql;
  asset["chart"] = chart.is_object() ? chart : Value(nullptr);
  const std::string dir = assets_dir(project_dir);
  paths::make_dirs(dir);
  files::write_atomic(paths::join(dir, name + ".json"), json_pretty(asset));
  Value out = Value::object();
  out["saved"] = name;
  return out;
}

namespace {

// The assistant's tools find the live query and the asset store here; they never link this module.
[[maybe_unused]] const bool REGISTERED = [] {
  parlex::register_chat_host(parlex::ChatHost{&run_chat_sql, &save_item});
  return true;
}();

}  // namespace

}  // namespace qel::portal::chat
