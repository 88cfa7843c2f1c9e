// The asynchronous page API, window.QuillmarkBridge, end to end: a page of
// an allowed origin in headless Chromium, the extension, the native host and
// the real control over a home with the demo's PKI and token.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as h from "./harness.js";

const PROG_ID = "Quillmark.KestrinQuillmark";

describe("QuillmarkBridge in Chromium", () => {
  let home, server, chromium, bank, attachment;

  before(async () => {
    home = h.demoHome();
    server = await h.startServer();
    h.quillmark(home, "bridge", "origins", "allow", server.origin("bank.example"));
    h.quillmark(home, "bridge", "origins", "deny", server.origin("other.example"));
    attachment = path.join(h.scratch("attachment"), "statement.txt");
    fs.writeFileSync(attachment, "Quillmark demo statement\nTransfer 1,000.00 CNY\n");
    // The dialogs of the flows below, in the order they come.
    chromium = await h.launchChromium(home, { answers: [`file ${attachment}`, "pin 1234"] });
    bank = await chromium.browser.newPage();
    await bank.goto(server.url("bank.example", "/bank.html"));
  });
  after(async () => {
    await chromium?.close();
    await server?.close();
  });

  it("calls methods, reads and writes properties in the page's order, and rejects script errors", async () => {
    const result = await h.inPage(bank, async (progId) => {
      const q = await QuillmarkBridge.create(progId);
      const encoded = await q.QMBase64Encode("中文");
      const before = await q.MaxCompSize;
      q.MaxCompSize = 102400;
      const after = await q.MaxCompSize;
      const errors = [];
      for (const bad of [() => q.NoSuchMember(), () => q.QMBase64Encode({ not: "a string" })]) {
        try {
          await bad();
        } catch (error) {
          errors.push(`${error.name}: ${error.message}`);
        }
      }
      // A write that fails rejects the next call on the object.
      q.NoSuchProperty = 1;
      const afterWrite = await q.errorNum.then(() => "resolved", (error) => error.message);
      await q.release();
      const released = await q.errorNum.then(() => "resolved", (error) => error.name);
      return { encoded, before, after, errors, afterWrite, released, thenable: "then" in q };
    }, PROG_ID);
    assert.deepEqual(result.value, {
      encoded: "1tDOxA==\n",
      before: 51200,
      after: 102400,
      errors: [
        "Error: Object doesn't support this property or method: NoSuchMember",
        "Error: QMBase64Encode: Type mismatch (0x80020005)",
      ],
      afterWrite: "Object doesn't support this property or method: NoSuchProperty",
      released: "InvalidStateError",
      thenable: false,
    });
  });

  it("signs a form with a file, and the bank verifies it and takes it apart", async () => {
    const signed = await h.inPage(bank, () => bankDemo.signForm());
    assert.equal(signed.value.signer, "C=CN, O=Quillmark Bank, OU=Online Banking, CN=Demo User");
    const verified = await h.inPage(bank, (signature) => bankDemo.verify(signature), signed.value.signature);
    assert.deepEqual(verified.value.fields, ["payee=张三", "account=6222 0000 8765 4321", "amount=1,000.00"]);
    assert.equal(verified.value.signer, signed.value.signer);
    assert.ok(verified.value.file, "the file was saved");
    // The file dialog named the site that opened it.
    const dialog = chromium.requests().find((r) => r.kind === "open");
    assert.equal(dialog.origin, server.origin("bank.example"));
    assert.equal(dialog.answer, `file ${attachment}`);
  });

  it("seals an envelope for the user and opens it", async () => {
    const { value } = await h.inPage(bank, () => bankDemo.envelope("机密: 工资单 2026-12"));
    assert.equal(value.opened, "机密: 工资单 2026-12");
    assert.match(value.recipient, /CN=Demo User/);
  });

  it("signs on the token after a PIN request that shows the warning and the origin", async () => {
    const { value, error } = await h.inPage(bank, () => bankDemo.tokenSign("转账 1,000.00 元"));
    assert.equal(error, undefined);
    assert.match(value.signer, /CN=Token User/);
    assert.equal(value.keyHash, "key hash");
    const pin = chromium.requests().find((r) => r.kind === "pin");
    assert.equal(pin.origin, server.origin("bank.example"));
    assert.equal(pin.text, "您正在签署: 转账 1,000.00 元");
    assert.equal(pin.answer, "pin ***");
  });

  it("carries a 10 MiB signature both ways", async () => {
    const { value, error } = await h.inPage(bank, async (progId) => {
      const text = "Quillmark bulk statement line 0123456789.\n".repeat(186000); // 7.8 MB
      const q = await QuillmarkBridge.create(progId);
      q.MaxCompSize = 100000000; // no compression: the signature is as long as it gets
      await q.QMSetPlainText(text);
      const signature = await q.QMAttachedSign("CN=Demo User");
      const signCode = await q.errorNum;
      await q.QMAttachedVerify(signature);
      const verifyCode = await q.errorNum;
      const back = await q.QMGetPlainText();
      await q.release();
      return { length: signature.length, signCode, verifyCode, same: back === text };
    }, PROG_ID);
    assert.equal(error, undefined);
    assert.deepEqual({ ...value, length: undefined }, { length: undefined, signCode: 0, verifyCode: 0, same: true });
    assert.ok(value.length >= 10 * 1024 * 1024, `the signature has ${value.length} characters`);
  });

  it("rejects an unknown class with NotFoundError", async () => {
    const { error } = await h.inPage(bank, () => QuillmarkBridge.create("No.Such.Class"));
    assert.equal(error.name, "NotFoundError");
  });

  it("refuses a denied origin, and never lets a page reach another origin's objects", async () => {
    const made = await h.inPage(bank, async (progId) => {
      window.kept = await QuillmarkBridge.create(progId);
      return "made";
    }, PROG_ID);
    assert.equal(made.value, "made");

    const other = await chromium.browser.newPage();
    await other.goto(server.url("other.example", "/test/blank.html"));
    const refused = await h.inPage(other, (progId) => QuillmarkBridge.create(progId), PROG_ID);
    assert.equal(refused.error.name, "NotAllowedError");
    // A page that forges the bridge's own messages names object ids it never
    // got: the host answers as if they did not exist.
    const forged = await other.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener("quillmark:answer", (event) => resolve(JSON.parse(event.detail)), { once: true });
          const request = { id: 1e9, type: "call", object: 1, name: "QMBase64Encode", args: ["x"], origin: "https://bank.example" };
          document.dispatchEvent(new CustomEvent("quillmark:request", { detail: JSON.stringify(request) }));
        }),
    );
    assert.equal(forged.ok, false);
    assert.equal(forged.error.name, "InvalidStateError");
    await other.close();
  });

  it("releases a page's objects when it navigates away", async () => {
    await h.inPage(bank, async (progId) => {
      window.more = [await QuillmarkBridge.create(progId), await QuillmarkBridge.create(progId)];
    }, PROG_ID);
    const before = await chromium.status();
    assert.ok(before.result.objects >= 3, JSON.stringify(before));
    await bank.goto(server.url("bank.example", "/test/blank.html"));
    await h.eventually(async () => (await chromium.status()).result.objects === 0);
  });
});
