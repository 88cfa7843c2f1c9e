// The same extension and host in Firefox ESR: the page API, consent, and
// compatibility mode with an inline script that makes the control while the
// page loads.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as h from "./harness.js";

const PROG_ID = "Quillmark.KestrinQuillmark";

describe("Firefox ESR", () => {
  let home, server, firefox, attachment;

  before(async () => {
    home = h.demoHome();
    server = await h.startServer();
    h.quillmark(home, "bridge", "origins", "allow", server.origin("legacy.example"), "--compat");
    attachment = path.join(h.scratch("attachment"), "statement.txt");
    fs.writeFileSync(attachment, "Quillmark demo statement\n");
    // bank.example is asked (and allowed), other.example is asked and refused.
    firefox = await h.launchFirefox(home, { answers: ["allow", `file ${attachment}`, "deny"] });
  });
  after(async () => {
    await firefox?.close();
    await server?.close();
  });

  it("signs a form with a file through QuillmarkBridge after the user allowed the site", async () => {
    const page = await firefox.browser.newPage();
    await page.goto(server.url("bank.example", "/bank.html"));
    const signed = await h.inPage(page, () => bankDemo.signForm());
    assert.equal(signed.error, undefined);
    const verified = await h.inPage(page, (signature) => bankDemo.verify(signature), signed.value.signature);
    assert.deepEqual(verified.value.fields, ["payee=张三", "account=6222 0000 8765 4321", "amount=1,000.00"]);
    const asked = firefox.requests();
    assert.deepEqual(asked[0], { kind: "consent", origin: server.origin("bank.example"), answer: "allow" });
    assert.equal(asked[1].kind, "open");
    assert.equal(asked[1].origin, server.origin("bank.example"));
    await page.close();
  });

  it("rejects with NotAllowedError when the user says no", async () => {
    const page = await firefox.browser.newPage();
    await page.goto(server.url("other.example", "/test/blank.html"));
    const refused = await h.inPage(page, (progId) => QuillmarkBridge.create(progId), PROG_ID);
    assert.equal(refused.error?.name, "NotAllowedError");
    await page.close();
  });

  it("serves the unchanged legacy page through compatibility mode", async () => {
    const page = await firefox.browser.newPage();
    // Once the host has said hello, every document of the origin carries
    // the agent's address.
    await h.eventually(
      async () => {
        await page.goto(server.url("legacy.example", "/test/blank.html"));
        return page.evaluate(() =>
          performance.getEntriesByType("navigation")[0].serverTiming.some((e) => e.name === "quillmark-agent"),
        );
      },
      { timeout: 15000, interval: 200 },
    );
    await page.goto(server.url("legacy.example", "/legacy.html"));
    assert.equal(await page.$eval("#state", (e) => e.textContent), "控件已加载 (version KestrinQuillmark 1.0.44.1)");
    await page.click("#sign");
    assert.equal(await page.$eval("#signer", (e) => e.textContent), "C=CN, O=Quillmark Bank, OU=Online Banking, CN=Demo User");
    await page.close();
  });
});
