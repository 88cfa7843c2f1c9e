// Compatibility mode: `new ActiveXObject("Quillmark.KestrinQuillmark")` for
// pages written for the control's own era, which call it synchronously and
// cannot change. Injected only into origins that an administrator or the
// user enabled for it (quillmark bridge origins allow ORIGIN --compat).
//
// The extension has no synchronous channel to a page, so each member access
// is a synchronous XMLHttpRequest to the loopback agent (quillmark bridge
// agent), which checks the browser's Origin header itself. The page may call
// `new ActiveXObject` in an inline script before anything asynchronous could
// have told it where the agent is; so the address comes with the document:
// the extension adds it to the response as a Server-Timing entry (a rule it
// keeps across browser sessions, and the agent's port stays the same). If
// that is missing, content.js answers a synchronous DOM event with the
// address the service worker stored.

(() => {
  "use strict";
  if ("ActiveXObject" in window) return;

  const AGENT_QUERY = "quillmark:agent-query";
  const AGENT = "quillmark:agent";
  const AGENT_MISSING = "quillmark:agent-missing";
  const page = crypto.randomUUID();
  const XHR = XMLHttpRequest;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  let agent = null;
  let nextId = 1;
  let objects = 0;

  function scriptError(message, name = "Error") {
    const error = new Error(message);
    error.name = name;
    return error;
  }

  // The address of an agent on this machine, as "127.0.0.1:PORT".
  const loopback = (text) => (typeof text === "string" && /^127\.0\.0\.1:[0-9]{1,5}$/.test(text) ? text : null);

  function agentUrl() {
    if (!agent) {
      // The extension adds the address to the document's own response, so
      // it is there before any of the page's scripts run.
      const timing = performance.getEntriesByType("navigation")[0]?.serverTiming ?? [];
      const entries = timing.filter((entry) => entry.name === "quillmark-agent");
      if (entries.length) agent = loopback(entries[entries.length - 1].description);
    }
    if (!agent) {
      const take = (event) => {
        agent = loopback(event.detail);
      };
      document.addEventListener(AGENT, take);
      document.dispatchEvent(new CustomEvent(AGENT_QUERY));
      document.removeEventListener(AGENT, take);
    }
    if (!agent) {
      document.dispatchEvent(new CustomEvent(AGENT_MISSING));
      throw scriptError("Automation server can't create object: the Quillmark agent is not running");
    }
    return `http://${agent}/call`;
  }

  // One request, answered synchronously. text/plain keeps it a simple
  // request: no preflight.
  function request(message) {
    const xhr = new XHR();
    xhr.open("POST", agentUrl(), false);
    xhr.setRequestHeader("Content-Type", "text/plain;charset=UTF-8");
    try {
      xhr.send(stringify({ ...message, page, id: nextId++ }));
    } catch (error) {
      // Nothing listens: the browser has just started and its agent is not
      // up yet, or the agent has gone. The extension starts it and loads
      // the page once more.
      document.dispatchEvent(new CustomEvent(AGENT_MISSING));
      throw scriptError(`Quillmark is not available: ${error.message}`);
    }
    if (xhr.status !== 200) {
      throw scriptError(`Quillmark refused the call: ${xhr.status} ${xhr.responseText}`.trim(), "NotAllowedError");
    }
    const answer = parse(xhr.responseText);
    if (!answer.ok) throw scriptError(answer.error.message, answer.error.name);
    return answer.result;
  }

  const argument = (value) => (value === undefined ? null : value);

  function makeObject(object) {
    // Whether a name is a method or a property does not change: ask once.
    const kinds = new Map();
    const methods = new Map();
    const method = (name) => {
      let fn = methods.get(name);
      if (!fn) {
        fn = (...args) => request({ type: "call", object, name, args: args.map(argument) });
        methods.set(name, fn);
      }
      return fn;
    };
    return new Proxy(Object.create(null), {
      get(_, name) {
        if (typeof name !== "string") return undefined;
        const kind = kinds.get(name);
        if (kind === "method") return method(name);
        if (kind === "property") return request({ type: "get", object, name });
        const member = request({ type: "member", object, name });
        kinds.set(name, member.method ? "method" : "property");
        return member.method ? method(name) : member.value;
      },
      set(_, name, value) {
        if (typeof name !== "string") return false;
        request({ type: "put", object, name, value: argument(value) });
        return true;
      },
    });
  }

  function ActiveXObject(progId) {
    if (!new.target) throw new TypeError("ActiveXObject must be called with new");
    const object = request({ type: "create", progId: String(progId) });
    objects++;
    return makeObject(object);
  }

  // The page's objects end with the page.
  addEventListener("pagehide", () => {
    if (objects === 0 || !agent) return;
    navigator.sendBeacon(`http://${agent}/call`, stringify({ type: "closePage", page, id: 0 }));
  });

  Object.defineProperty(window, "ActiveXObject", { value: ActiveXObject, writable: true, configurable: true });
})();
