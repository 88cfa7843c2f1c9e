// The first create of an origin asks the user; what they answer decides.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import * as h from "./harness.js";

const PROG_ID = "Quillmark.KestrinQuillmark";

describe("consent", () => {
  let home, server;

  before(async () => {
    home = h.demoHome();
    server = await h.startServer();
  });
  after(() => server?.close());

  async function openBank(chromium) {
    const page = await chromium.browser.newPage();
    await page.goto(server.url("bank.example", "/test/blank.html"));
    return page;
  }

  it("denied: the page gets NotAllowedError, is not asked again, and nothing is signed", async () => {
    const chromium = await h.launchChromium(home, { answers: ["deny"] });
    try {
      const page = await openBank(chromium);
      const outcome = await h.inPage(page, async (progId) => {
        const names = [];
        for (let i = 0; i < 2; ++i) {
          try {
            const q = await QuillmarkBridge.create(progId);
            await q.QMAttachedSign("CN=Demo User");
            names.push("signed");
          } catch (error) {
            names.push(error.name);
          }
        }
        return names;
      }, PROG_ID);
      assert.deepEqual(outcome.value, ["NotAllowedError", "NotAllowedError"]);
      // One question, naming the origin as the browser reported it; no
      // certificate was looked for, nothing was signed.
      assert.deepEqual(chromium.requests(), [{ kind: "consent", origin: server.origin("bank.example"), answer: "deny" }]);
      assert.equal((await chromium.status()).result.objects, 0);
      assert.doesNotMatch(h.quillmark(home, "bridge", "origins", "list"), /bank\.example/);
    } finally {
      await chromium.close();
    }
  });

  it("always: remembered in the registry, and the next session is not asked", async () => {
    const first = await h.launchChromium(home, { answers: ["always"] });
    try {
      const page = await openBank(first);
      const made = await h.inPage(page, async (progId) => (await QuillmarkBridge.create(progId)).getVersion(), PROG_ID);
      assert.match(made.value, /1\.0\.44\.1/);
      assert.equal(first.requests().length, 1);
    } finally {
      await first.close();
    }
    assert.match(h.quillmark(home, "bridge", "origins", "list"), new RegExp(`${server.origin("bank.example")}\\tallow`));

    const second = await h.launchChromium(home);
    try {
      const page = await openBank(second);
      const made = await h.inPage(page, async (progId) => (await QuillmarkBridge.create(progId)).getVersion(), PROG_ID);
      assert.match(made.value, /1\.0\.44\.1/);
      assert.deepEqual(second.requests(), []);
    } finally {
      await second.close();
      h.quillmark(home, "bridge", "origins", "forget", server.origin("bank.example"));
    }
  });
});
