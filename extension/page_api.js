// window.QuillmarkBridge, in the page's own world:
//
//   const q = await QuillmarkBridge.create("Quillmark.KestrinQuillmark");
//   const signed = await q.QMAttachedSign(dn);   // a method call
//   const code = await q.errorNum;               // a property read
//   q.MaxCompSize = 102400;                      // a property write
//   await q.release();
//
// Every member of the control is reached by name. Calls, reads and writes on
// an object run in the order the page makes them. A refused origin rejects
// with NotAllowedError, an unknown class with NotFoundError, a failing member
// with an Error that carries the control's message. A write cannot return a
// promise (assignment gives its value back), so a write that fails rejects
// the next call or read of the same object instead.

(() => {
  "use strict";
  if ("QuillmarkBridge" in window) return;

  const REQUEST = "quillmark:request";
  const ANSWER = "quillmark:answer";
  // The page's own scripts may replace these later; the bridge keeps the
  // originals.
  const dispatch = EventTarget.prototype.dispatchEvent.bind(document);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  const pending = new Map();
  let nextId = 1;

  function bridgeError({ name = "Error", message = "" } = {}) {
    const error = new Error(message);
    error.name = name;
    return error;
  }

  function send(message) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      dispatch(new CustomEvent(REQUEST, { detail: stringify({ ...message, id }) }));
    });
  }

  // A long answer comes in parts of its JSON text, in order; the whole is
  // parsed once the last is in.
  const parts = new Map();

  document.addEventListener(ANSWER, (event) => {
    let answer;
    try {
      answer = parse(event.detail);
    } catch {
      return;
    }
    const id = answer?.id;
    const waiter = pending.get(id);
    if (!waiter) return;
    if ("part" in answer) {
      const texts = parts.get(id) ?? [];
      if (answer.part !== texts.length) {
        parts.delete(id);
        answer = { ok: false, error: { name: "OperationError", message: "the answer arrived out of order" } };
      } else {
        texts.push(answer.text);
        if (texts.length < answer.parts) {
          parts.set(id, texts);
          return;
        }
        parts.delete(id);
        // The whole carries the host's own request id; this page's is `id`.
        answer = parse(texts.join(""));
      }
    }
    pending.delete(id);
    if (answer.ok) waiter.resolve(answer.result);
    else waiter.reject(bridgeError(answer.error));
  });

  // undefined has no JSON form; the control takes it, like null, as a null string.
  const argument = (value) => (value === undefined ? null : value);

  function makeObject(objectId) {
    let failedWrite = null;
    let released = false;

    function op(message) {
      if (released) {
        return Promise.reject(bridgeError({ name: "InvalidStateError", message: "the object was released" }));
      }
      const sent = send({ ...message, object: objectId });
      return sent.then((result) => {
        if (failedWrite) {
          const error = failedWrite;
          failedWrite = null;
          throw error;
        }
        return result;
      });
    }

    const members = new Map();
    function member(name) {
      let fn = members.get(name);
      if (fn) return fn;
      // A member is a function to call and a thenable to read: `await
      // q.errorNum` reads the property, `await q.QMAttachedSign(dn)` calls.
      fn = (...args) => op({ type: "call", name, args: args.map(argument) });
      fn.then = (onValue, onError) => op({ type: "get", name }).then(onValue, onError);
      members.set(name, fn);
      return fn;
    }

    function release() {
      if (released) return Promise.resolve();
      const done = op({ type: "release" });
      released = true;
      return done.then(() => undefined);
    }

    return new Proxy(Object.create(null), {
      get(_, key) {
        // Not a thenable itself, or `await create(...)` would read "then".
        if (typeof key !== "string" || key === "then") return undefined;
        if (key === "release") return release;
        return member(key);
      },
      set(_, key, value) {
        if (typeof key !== "string") return false;
        op({ type: "put", name: key, value: argument(value) }).catch((error) => {
          failedWrite = error;
        });
        return true;
      },
      has: () => false,
      deleteProperty: () => false,
      defineProperty: () => false,
    });
  }

  const QuillmarkBridge = Object.freeze({
    create(progId) {
      return send({ type: "create", progId: String(progId) }).then(makeObject);
    },
  });
  Object.defineProperty(window, "QuillmarkBridge", { value: QuillmarkBridge, enumerable: false });
})();
