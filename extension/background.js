// The extension's service worker (Firefox: its background script): one
// connection to the native host `quillmark bridge` for the whole browser,
// and one port per page that uses the bridge. A page's objects live as long
// as its port: when the page navigates or closes, the port goes and the host
// releases them.

import {
  ERRORS,
  HOST_NAME,
  PartJoiner,
  errorAnswer,
  hostRequest,
  matchPattern,
} from "./protocol.js";

const COMPAT_SCRIPT_ID = "quillmark-compat";
const AGENT_RULE_ID = 1;
const AGENT_TIMING = "quillmark-agent";
const HELLO_INTERVAL_MS = 30000;
const RELOAD_INTERVAL_MS = 60000;

let native = null;
let nextRequest = 1;
// Host request id -> {resolve, onPart}. An answer the host sends in parts
// goes on part by part to a caller that takes parts (a page: it joins them
// itself, so the whole never has to cross to the page in one message, the
// slowest way for a browser to move megabytes); for other callers it is
// joined here.
const waiting = new Map();
const joiner = new PartJoiner();

function connectHost() {
  if (native) return native;
  native = chrome.runtime.connectNative(HOST_NAME);
  native.onMessage.addListener((message) => {
    const waiter = waiting.get(message?.id);
    if (!waiter) return;
    if ("part" in message && waiter.onPart) {
      waiter.onPart(message);
      if (message.part + 1 >= message.parts) {
        waiting.delete(message.id);
        waiter.resolve(null);
      }
      return;
    }
    const answer = joiner.add(message);
    if (answer === undefined) return;
    waiting.delete(message.id);
    waiter.resolve(answer);
  });
  native.onDisconnect.addListener(() => {
    const reason = chrome.runtime.lastError?.message ?? "the host ended";
    native = null;
    joiner.clear();
    for (const [id, waiter] of waiting) {
      waiter.resolve(errorAnswer(id, ERRORS.OPERATION, `Quillmark is not available: ${reason}`));
    }
    waiting.clear();
  });
  return native;
}

// Sends one request to the host; the promise always resolves, with the
// host's answer or an error answer (or null once every part went to
// `onPart`). Requests go out in the order of the calls, which is what keeps
// each page's calls in order.
function ask(request, onPart = null) {
  return new Promise((resolve) => {
    const id = nextRequest++;
    waiting.set(id, { resolve, onPart });
    try {
      connectHost().postMessage({ ...request, id });
    } catch (error) {
      waiting.delete(id);
      resolve(errorAnswer(id, ERRORS.OPERATION, `Quillmark is not available: ${error.message}`));
    }
  });
}

// What the host says of itself: where its compatibility agent listens and
// which origins may use it. Kept in storage, where the content scripts of
// the next page find it at once, and turned into the registration of the
// compatibility script for exactly those origins.
let lastHello = 0;
async function hello() {
  lastHello = Date.now();
  const answer = await ask({ type: "hello" });
  if (!answer.ok) {
    console.warn(`Quillmark: ${answer.error.message}`);
    return;
  }
  const { agent = null, compat = [] } = answer.result;
  try {
    await chrome.storage.local.set({ agent, compat });
    await registerCompat(agent ? compat : []);
    await announceAgent(agent, compat);
  } catch (error) {
    console.warn(`Quillmark: compatibility mode is not set up: ${error.message}`);
  }
}

// The agent's address reaches the page with the page itself: a Server-Timing
// entry added to the response of every document of a compatibility origin.
// It is there, synchronously, before the page's first inline script runs,
// which nothing the extension can send after the fact is. The rule persists
// across browser sessions, and the agent's port is the same from one
// session to the next.
async function announceAgent(agent, origins) {
  const hosts = [...new Set(origins.map((origin) => new URL(origin).hostname))];
  const addRules =
    agent && hosts.length
      ? [
          {
            id: AGENT_RULE_ID,
            priority: 1,
            action: {
              type: "modifyHeaders",
              responseHeaders: [{ header: "server-timing", operation: "append", value: `${AGENT_TIMING};desc="${agent}"` }],
            },
            condition: { requestDomains: hosts, resourceTypes: ["main_frame", "sub_frame"] },
          },
        ]
      : [];
  await chrome.declarativeNetRequest.updateDynamicRules({ removeRuleIds: [AGENT_RULE_ID], addRules });
}

async function registerCompat(origins) {
  const registered = await chrome.scripting.getRegisteredContentScripts({ ids: [COMPAT_SCRIPT_ID] });
  const matches = [...new Set(origins.map(matchPattern))];
  if (matches.length === 0) {
    if (registered.length) await chrome.scripting.unregisterContentScripts({ ids: [COMPAT_SCRIPT_ID] });
    return;
  }
  const script = {
    id: COMPAT_SCRIPT_ID,
    js: ["compat.js"],
    matches,
    runAt: "document_start",
    world: "MAIN",
    allFrames: true,
    persistAcrossSessions: true,
  };
  if (registered.length) await chrome.scripting.updateContentScripts([script]);
  else await chrome.scripting.registerContentScripts([script]);
}

function senderOrigin(sender) {
  if (sender.origin) return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch {
    return "null";
  }
}

chrome.runtime.onConnect.addListener((port) => {
  if (port.name !== "quillmark-page" || !port.sender) return;
  const origin = senderOrigin(port.sender);
  // Never reused, not even by a restarted worker: a page's objects are
  // found by (origin, page).
  const page = crypto.randomUUID();
  let used = false;
  // An origin enabled for compatibility mode since the browser started
  // gets its script from the next page on.
  if (Date.now() - lastHello > HELLO_INTERVAL_MS) hello();

  port.onMessage.addListener(async (message) => {
    const id = message?.id;
    const request = hostRequest(message, origin, page);
    if (!request) {
      port.postMessage(errorAnswer(id, ERRORS.DATA, "not a request of the Quillmark bridge"));
      return;
    }
    used = true;
    const deliver = (answer) => {
      try {
        port.postMessage({ ...answer, id });
      } catch {
        // The page has gone meanwhile.
      }
    };
    const answer = await ask(request, deliver);
    if (answer) deliver(answer);
  });
  port.onDisconnect.addListener(() => {
    if (used && native) ask({ type: "closePage", origin, page });
  });
});

// A compatibility page found no agent (the browser has just started, or the
// agent ended): the host starts one, and the page loads again, once, so that
// its inline scripts find it. A tab is reloaded at most once in a while, so a
// page can never loop.
const reloaded = new Map(); // tab id -> time of the last reload
chrome.runtime.onMessage.addListener((message, sender) => {
  if (message?.type !== "quillmark-agent-missing" || sender.id !== chrome.runtime.id) return;
  const tab = sender.tab?.id;
  if (tab === undefined || Date.now() - (reloaded.get(tab) ?? 0) < RELOAD_INTERVAL_MS) return;
  reloaded.set(tab, Date.now());
  hello().then(async () => {
    const { agent } = await chrome.storage.local.get("agent");
    if (agent) chrome.tabs.reload(tab);
  });
});

// Diagnostics for support and the browser tests (from the worker's console):
// the host's count of live objects and pages.
globalThis.quillmarkStatus = () => ask({ type: "status" });
globalThis.quillmarkHello = hello;

// Connect when the browser starts, so that the agent runs and its address is
// known before the first page of a compatibility origin loads.
chrome.runtime.onStartup.addListener(hello);
chrome.runtime.onInstalled.addListener(hello);
hello();
