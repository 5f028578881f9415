/*
 * Serves the chat page and the JSON calls its script makes, all through one route function handed
 * to the page server. Each API route first asks a shared Guard, which either lets the request
 * through or answers the refusal itself, and only then goes on to the listing, a decision, the
 * model's state or a question. The proposals themselves are kept by parlex: a listing takes a
 * snapshot and describes each file proposal against the disk as it is at that moment, and a
 * decision is passed on by id. The Guard needs the server's real port, which is known only once
 * the server is made, so make_server fills it in last.
 */
#include "qel/portal/chat.hpp"

#include <atomic>
#include <cerrno>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/textdiff.hpp"
#include "qel/core/urls.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/chat_detail.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/utils/errors.hpp"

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

// Compares the whole name, without regard to case, so "LOCALHOST" passes and "localhost.example"
// does not. The bracketed IPv6 form is what host_of hands over for "[::1]:80"; the bare one is
// accepted as well.
bool is_local_host(const std::string& host) {
  const std::string h = text::ascii_lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]" || h == "::1";
}

// The host of a Host header ("localhost:46100", "[::1]:80").
std::string host_of(const std::string& value) {
  // An IPv6 address has colons of its own, so it is cut after its bracket and not at a colon: in
  // "[::1]:80" the bracket is at 4, and the first 5 characters give "[::1]". Without a closing
  // bracket, npos + 1 wraps to 0 and the result is empty, which is no local host.
  if (!value.empty() && value.front() == '[') return value.substr(0, value.find(']') + 1);
  // Without a colon find gives npos and the whole value is kept; "localhost:46100" is cut at 9. An
  // unbracketed "::1" comes out empty, so in a Host header only the bracketed form passes.
  return value.substr(0, value.find(':'));
}

// The page shows the "error" member of a failed answer as its sentence and falls back to the bare
// status number without it, so every refusal here keeps this one shape.
void send_error_json(http::Response& res, int status, const std::string& message) {
  Value body = Value::object();
  body["error"] = message;
  pages::send_json(res, status, json_text(body));
}

// Three checks in a fixed order: the Host header, the address of the client, then the Origin. The
// first that fails sends a 403 and ends the matter, so a caller that gets false must write nothing
// more to the response. The port is atomic because make_server stores it after the route function
// has already been handed to the server.
struct Guard {
  std::atomic<int> own_port{0};
  // Whether a request may read or decide proposals; answers the refusal itself when not.
  bool allows(http::Request& req, http::Response& res) const {
    // A browser puts the name from the page's URL into Host, so a name that merely resolves to
    // this machine is refused here even though the connection itself comes from loopback. A
    // request without the header is refused too.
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
    // The header may be missing: browsers leave it out of a same-origin GET, such as the page's
    // own fetch of the proposals, so requiring it would keep the list from loading. When it is
    // there, as on the page's POSTs, it has to pass.
    if (const auto origin = req.header("Origin")) {
      const urls::SplitUrl u = urls::split_url(*origin);
      const auto h = urls::hostname(u.netloc);
      // Counts only for a direct request: with own_port 46100, an origin on port 46200 is another
      // app of this machine and is refused, and so is one for which no port is found.
      const auto p = urls::port(u.netloc);
      // An opaque origin, which browsers send as "null", has no http scheme and ends here. From
      // this point a present X-QEL-Peer means a loopback peer, since any other peer was refused
      // above whatever header it sent; that is why the port check can go by the header alone.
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
  // Only "file" records are compared with the disk. An "edit" brings its own old and new text,
  // which the page shows as they are.
  if (value_text(member(record, "kind")) != "file") return;
  // Only what is found here speaks of the file it replaces.
  for (const char* key : {"replaces", "diff", "diff_note"}) record.erase(key);
  std::string full;
  try {
    // Gives the full path on disk, or throws for a path the model may not write. The three keys
    // are erased before this, so a refused path leaves the record with none of them.
    full = parlex::safe_models_path(project_dir, value_text(member(record, "path")));
  } catch (const std::exception&) {
    return;  // APPLY refuses this path; there is nothing it would replace
  }
  // Nothing is at the path, so the record stays without "replaces" and the page shows the proposed
  // text alone, as a new file.
  if (!paths::lexists(full)) return;
  const std::string rel = paths::relpath(full, project_dir);
  // Set before the file is examined: whichever check below gives up, the card still says that an
  // existing file would be replaced, with "diff_note" as the reason there is no diff.
  record["replaces"] = rel;
  // One root that holds the path is enough; with no model roots at all nothing counts as inside.
  bool inside = false;
  for (const auto& root : parlex::model_paths(project_dir))
    if (paths::is_within(full, paths::join(project_dir, root))) inside = true;
  // This has to come before the read. Otherwise the text of a file outside the model folders,
  // reached through a link, would end up in the diff and so in the answer to the page.
  if (!inside) {
    record["diff_note"] = "it leads out of the model folders, so it is not compared here";
    return;
  }
  std::string current;
  try {
    // The limit bounds the work of each listing, since the file is read and compared again every
    // time the page loads its proposals, which it does after each decision and each question.
    current = files::read_regular_text(full, MAX_COMPARED_BYTES);
  } catch (const files::FileError& e) {
    // The error number picks the words: EFBIG for a file past the limit, EINVAL for something that
    // is not a regular file, and the system's own text for the rest, such as a missing permission.
    // The "1 MiB" is written out here, so it must change together with MAX_COMPARED_BYTES.
    record["diff_note"] = e.err == EFBIG    ? std::string("it is over 1 MiB, too large to compare here")
                          : e.err == EINVAL ? std::string("it is not a regular file")
                                            : "it cannot be read: " + errno_text(e.err);
    return;
  }
  // An empty diff and a missing one mean different things to the page: empty is told as "the same
  // text", missing makes it show "diff_note". For "models/a.sql" the two sides are labelled
  // "a/models/a.sql" and "b/models/a.sql".
  record["diff"] = textdiff::unified(current, value_text(member(record, "content")), "a/" + rel, "b/" + rel);
}

// Built anew for each request, so a diff follows the file as it changes while its proposal waits.
// With nothing pending the answer still holds an array, an empty one, and the page shows its "No
// pending proposals." line.
Value proposals_listing(const std::string& project_dir) {
  Value list = Value::array();
  // The key of the snapshot is not added to the answer. The page takes the id it sends back with a
  // decision from the record, so each record has to carry its own "id".
  for (auto& [id, record] : parlex::PROPOSALS.snapshot()) {
    describe_replacement(record, project_dir);
    list.push_back(record);
  }
  Value out = Value::object();
  out["proposals"] = list;
  return out;
}

// Carries out both buttons of a card. The body is checked down to a string id, then parlex applies
// or dismisses the proposal, and whatever it throws becomes a JSON error with a fitting status.
void decide(http::Request& req, http::Response& res, const std::string& project_dir, bool apply) {
  Value body;
  try {
    body = parse_json(req.read_body());
  } catch (const std::exception&) {
    send_error_json(res, 400, "the request body must be JSON with an id");
    return;
  }
  // The tests run left to right, so "id" is looked up only in an object and its type read only
  // once it is there. A body of [] or {"id": 7} gets the same 400 as text that is not JSON.
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) {
    send_error_json(res, 400, "the request body must be JSON with an id");
    return;
  }
  const std::string id = body["id"].get<std::string>();
  std::optional<std::string> option;
  // An option that is not a string counts as not given instead of being refused here. The page
  // sends one only from the buttons of a "choice"; a dismissal makes no use of it.
  if (body.contains("option") && body["option"].is_string()) option = body["option"].get<std::string>();
  try {
    const Value answer =
        apply ? parlex::apply_proposal(nullptr, project_dir, id, option) : parlex::dismiss_proposal(id, project_dir);
    // A 200 says that the decision was carried out, not that a command it ran succeeded: that is
    // told by members of the answer such as "ok" and "returncode", from which the page forms its
    // sentence.
    pages::send_json(res, 200, json_text(answer));
  } catch (const chat_common::ChatError& e) {
    // This error brings its own status, which reaches the page unchanged.
    send_error_json(res, e.status, e.message);
  } catch (const utils::errors::InvalidValue& e) {
    send_error_json(res, 400, e.what());
  } catch (const parlex::MissingField& e) {
    send_error_json(res, 400, e.what());
  } catch (const std::exception& e) {
    // Handlers are tried in order, so this one has to stay last, or it would take the errors
    // derived from std::exception that are answered with a 400 above. What is left counts as a
    // failure on this side, and its words go to the page.
    send_error_json(res, 500, e.what());
  }
}

}  // namespace

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          pages::StateProvider state_provider) {
  // Shared, because the route function and this function need the same object: the port stored at
  // the end must be seen by requests that come later. A copy would not do, and an atomic member
  // cannot be copied anyway.
  auto guard = std::make_shared<Guard>();
  // Everything is captured by value, since the function is called for requests long after
  // make_server has returned and its reference parameters may be gone. It returns true once a
  // response has been sent, a refusal by the guard included.
  auto routes = [guard, project_dir, profiles_dir, state_provider](http::Request& req, http::Response& res) {
    // Routes are matched on the exact path without its query: "/chat/api/proposals?x=1" becomes
    // "/chat/api/proposals". Without a "?" find gives npos and the target is kept whole.
    const std::string path = req.target().substr(0, req.target().find('?'));
    const std::string& method = req.method();
    // The one route that does not ask the guard: the page is a constant with nothing of the
    // project in it, and what it shows is fetched from the API routes below.
    if (path == "/" && method == "GET") {
      pages::send(res, 200, "text/html; charset=utf-8", PAGE);
      return true;
    }
    if (path == "/chat/api/proposals" && method == "GET") {
      if (guard->allows(req, res)) pages::send_json(res, 200, json_text(proposals_listing(project_dir)));
      return true;
    }
    // The page asks this once when it loads and leaves the question box and its button disabled
    // unless the state it gets is "ready".
    if (path == "/chat/api/model" && method == "GET") {
      if (guard->allows(req, res)) detail::serve_model(res, project_dir);
      return true;
    }
    // The page sends the question, the mode and the whole conversation so far in each request.
    // This is the only route that uses profiles_dir and state_provider.
    if (path == "/chat/api/ask" && method == "POST") {
      if (guard->allows(req, res)) detail::serve_ask(req, res, project_dir, profiles_dir, state_provider);
      return true;
    }
    if ((path == "/chat/api/proposals/apply" || path == "/chat/api/proposals/dismiss") && method == "POST") {
      // Only two paths reach this line, so one that does not end in "/apply" is the dismissal. A
      // third action added to the condition above would be taken for a dismissal unless this
      // choice changes too.
      if (guard->allows(req, res)) decide(req, res, project_dir, path.ends_with("/apply"));
      return true;
    }
    // Not answered here: either the path is unknown or the method does not fit, as with a GET of
    // "/chat/api/ask".
    return false;
  };
  auto server = pages::make_page_server("chat", "Ozmer chat", host, port, routes);
  // The port is read back from the server and not taken from the parameter, because port 0 asks
  // the system to choose a free one. Until this line own_port is 0, so a direct request that
  // carries the page's own Origin does not match and is refused.
  guard->own_port = server->server_address().second;
  return server;
}

}  // namespace qel::portal::chat
