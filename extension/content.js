// Runs beside each page (its isolated world) and carries the page's requests
// from page_api.js to the service worker, and the answers back. The port to
// the service worker opens with the page's first request, so pages that never
// use Quillmark cost nothing; it closes when the page goes, and with it the
// page's objects.
//
// It also answers compat.js's synchronous question for the agent's address,
// with what it already holds: the address the service worker stored (compat.js
// asks only when the address did not come with the document itself).

(() => {
  const REQUEST = "quillmark:request";
  const ANSWER = "quillmark:answer";
  const AGENT_QUERY = "quillmark:agent-query";
  const AGENT = "quillmark:agent";
  const AGENT_MISSING = "quillmark:agent-missing";

  let port = null;

  function answer(message) {
    document.dispatchEvent(new CustomEvent(ANSWER, { detail: JSON.stringify(message) }));
  }

  function connect() {
    if (port) return port;
    port = chrome.runtime.connect({ name: "quillmark-page" });
    port.onMessage.addListener(answer);
    port.onDisconnect.addListener(() => {
      port = null;
    });
    return port;
  }

  document.addEventListener(REQUEST, (event) => {
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch {
      return;
    }
    try {
      connect().postMessage(message);
    } catch (error) {
      answer({ id: message?.id, ok: false, error: { name: "OperationError", message: String(error?.message ?? error) } });
    }
  });

  let agent = null;
  chrome.storage.local.get(["agent", "compat"]).then(({ agent: address, compat }) => {
    if (address && Array.isArray(compat) && compat.includes(location.origin)) agent = address;
  });
  document.addEventListener(AGENT_QUERY, () => {
    if (agent) document.dispatchEvent(new CustomEvent(AGENT, { detail: agent }));
  });
  let reported = false;
  document.addEventListener(AGENT_MISSING, () => {
    if (reported) return;
    reported = true;
    chrome.runtime.sendMessage({ type: "quillmark-agent-missing" });
  });
})();
