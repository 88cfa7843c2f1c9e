// The messages between this extension and the native host `quillmark
// bridge`: the same table as the host's protocol.h. A page may send only the
// page requests below; the origin and the page a request belongs to are
// added here, from what the browser says of the sender, never from the page.

export const HOST_NAME = "com.quillmark.bridge";

// type -> the fields a page supplies (origin and page are the browser's).
export const PAGE_REQUESTS = Object.freeze({
  create: ["progId"],
  get: ["object", "name"],
  put: ["object", "name", "value"],
  call: ["object", "name", "args"],
  release: ["object"],
});

// What compat.js sends the loopback agent besides the page requests:
// "member" tells a method from a property ({method: true} or
// {method: false, value}), and "closePage" ends the page's objects.
export const COMPAT_REQUESTS = Object.freeze(["member", "closePage"]);

// Requests only this extension makes.
export const EXTENSION_REQUESTS = Object.freeze(["hello", "closePage", "status"]);

// Error names as a page sees them on a rejected promise (Error.name).
export const ERRORS = Object.freeze({
  NOT_ALLOWED: "NotAllowedError",   // the origin is refused, or the user said no
  NOT_FOUND: "NotFoundError",       // no such class (ProgID)
  INVALID_STATE: "InvalidStateError", // no such object on this page
  SCRIPT: "Error",                  // the member failed (unknown member, not implemented, ...)
  DATA: "DataError",                // the request itself is malformed
  QUOTA: "QuotaExceededError",      // too long, or too many objects
  OPERATION: "OperationError",      // the bridge could not do it (the host is not installed, ...)
});

export function errorAnswer(id, name, message) {
  return { id, ok: false, error: { name, message } };
}

// A page's request as the host gets it: only the fields its type allows.
export function hostRequest(message, origin, page) {
  const fields = PAGE_REQUESTS[message?.type];
  if (!fields) return null;
  const request = { type: message.type, origin, page };
  for (const field of fields) {
    if (field in message) request[field] = message[field];
  }
  return request;
}

// Joins an answer the host sent in parts ({id, part, parts, text}). Returns
// the whole answer once the last part is in, else undefined.
export class PartJoiner {
  #partial = new Map();

  add(message) {
    if (!("part" in message)) return message;
    const texts = this.#partial.get(message.id) ?? [];
    if (message.part !== texts.length) {
      this.#partial.delete(message.id);
      return errorAnswer(message.id, ERRORS.OPERATION, "the host's answer arrived out of order");
    }
    texts.push(message.text);
    if (texts.length < message.parts) {
      this.#partial.set(message.id, texts);
      return undefined;
    }
    this.#partial.delete(message.id);
    return JSON.parse(texts.join(""));
  }

  clear() {
    this.#partial.clear();
  }
}

// The match pattern of an origin for a content script registration. Match
// patterns carry no port: the agent checks the exact origin itself.
export function matchPattern(origin) {
  const url = new URL(origin);
  return `${url.protocol}//${url.hostname}/*`;
}
