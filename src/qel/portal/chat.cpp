#include "qel/portal/chat.hpp"

#include <atomic>

#include "qel/cli/metadata.hpp"
#include "qel/cli/vetmark.hpp"
#include "qel/core/text.hpp"
#include "qel/core/urls.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex.hpp"

namespace qel::portal::chat {

namespace {

// The pending proposals with APPLY (one per option of a "choice") and Dismiss. Every text of a
// proposal goes in as text (textContent), never as markup.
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
</style>
</head>
<body data-app="chat">
<h1>Ozmer chat</h1>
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
  function showResult(id, answer) {
    var box = el('div', answer.ok ? 'result' : 'result error');
    box.setAttribute('data-id', id);
    box.appendChild(el('pre', null, answer.ok ? JSON.stringify(answer.body, null, 2)
                                              : (answer.body.error || ('error ' + answer.status))));
    document.getElementById('results').appendChild(box);
  }
  function decide(p, action, option) {
    var body = {id: p.id};
    if (option !== undefined) body.option = option;
    return post(action, body).then(function (answer) {
      if (action === 'apply') showResult(p.id, answer);
      return load();
    });
  }
  function card(p) {
    var c = el('div', 'proposal');
    c.setAttribute('data-id', p.id);
    c.setAttribute('data-kind', p.kind);
    c.appendChild(el('h3', null, p.label || p.kind));
    ['path', 'command', 'name', 'cron', 'fmt', 'out'].forEach(function (k) {
      if (p[k] !== undefined && p[k] !== null && p[k] !== '') c.appendChild(el('div', 'field ' + k, k + ': ' + p[k]));
    });
    if (p.content !== undefined && p.content !== null) c.appendChild(el('pre', 'content', p.content));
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
  load();
})();
</script>
<script src="/suite/pill.js"></script>
</body>
</html>
)HTML";

// This machine's own loopback addresses, as the suite's front checks its clients.
bool is_loopback_address(const std::string& a) {
  return a == "127.0.0.1" || a == "::1" || a == "::ffff:127.0.0.1";
}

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

Value proposals_listing() {
  Value list = Value::array();
  for (auto& [id, record] : parlex::_PROPOSALS.snapshot()) list.push_back(record);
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
    const Value answer = apply ? parlex::apply_proposal(nullptr, project_dir, id, option)
                               : parlex::dismiss_proposal(id, project_dir);
    pages::send_json(res, 200, json_text(answer));
  } catch (const chat_common::ChatError& e) {
    send_error_json(res, e.status, e.message);
  } catch (const cli::vetmark::InvalidValue& e) {
    send_error_json(res, 400, e.what());
  } catch (const parlex::MissingField& e) {
    send_error_json(res, 400, e.what());
  } catch (const std::exception& e) {
    send_error_json(res, 500, e.what());
  }
}

}  // namespace

std::shared_ptr<http::Server> make_server(const std::string& host, int port,
                                          const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          pages::StateProvider state_provider) {
  auto guard = std::make_shared<Guard>();
  auto routes = [guard, project_dir](http::Request& req, http::Response& res) {
    const std::string path = req.target().substr(0, req.target().find('?'));
    const std::string& method = req.method();
    if (path == "/" && method == "GET") {
      pages::send(res, 200, "text/html; charset=utf-8", PAGE);
      return true;
    }
    if (path == "/chat/api/proposals" && method == "GET") {
      if (guard->allows(req, res)) pages::send_json(res, 200, json_text(proposals_listing()));
      return true;
    }
    if ((path == "/chat/api/proposals/apply" || path == "/chat/api/proposals/dismiss") &&
        method == "POST") {
      if (guard->allows(req, res)) decide(req, res, project_dir, path.ends_with("/apply"));
      return true;
    }
    return false;
  };
  auto server = pages::make_page_server("chat", "Ozmer chat", host, port, routes);
  guard->own_port = server->server_address().second;
  return server;
}

}  // namespace qel::portal::chat
