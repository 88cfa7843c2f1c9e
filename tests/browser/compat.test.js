// Compatibility mode: a page of the control's own era, unchanged, through
// `new ActiveXObject(...)` and the loopback agent.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as h from "./harness.js";

// The agent's own view of its objects (GET /status, for local tools).
function agentStatus(address) {
  return new Promise((resolve, reject) => {
    const [host, port] = address.split(":");
    http
      .get({ host, port, path: "/status", headers: { Host: address } }, (response) => {
        let body = "";
        response.on("data", (chunk) => (body += chunk));
        response.on("end", () => resolve(JSON.parse(body)));
      })
      .on("error", reject);
  });
}

describe("compatibility mode in Chromium", () => {
  let home, server, chromium, agent, attachment;

  before(async () => {
    home = h.demoHome();
    server = await h.startServer();
    h.quillmark(home, "bridge", "origins", "allow", server.origin("legacy.example"), "--compat");
    h.quillmark(home, "bridge", "origins", "allow", server.origin("bank.example"));
    attachment = path.join(h.scratch("attachment"), "statement.txt");
    fs.writeFileSync(attachment, "Quillmark demo statement\n");
    // The agent's dialogs, in the order the flows below raise them.
    chromium = await h.launchChromium(home, { answers: [`file ${attachment}`, "pin 1234"] });
    // The host was connected when the browser started; once it has said
    // hello, the agent runs and every new document of the origin carries
    // its address.
    agent = await h.eventually(() =>
      chromium.inWorker(async () => {
        const rules = await chrome.declarativeNetRequest.getDynamicRules();
        return rules.length ? (await chrome.storage.local.get("agent")).agent : null;
      }),
    );
  });
  after(async () => {
    await chromium?.close();
    await server?.close();
  });

  it("serves an unchanged legacy page that makes the control in an inline script while it loads", async () => {
    const page = await chromium.browser.newPage();
    await page.goto(server.url("legacy.example", "/legacy.html"));
    assert.equal(await page.$eval("#state", (e) => e.textContent), "控件已加载 (version KestrinQuillmark 1.0.44.1)");
    await page.click("#sign");
    assert.equal(await page.$eval("#signer", (e) => e.textContent), "C=CN, O=Quillmark Bank, OU=Online Banking, CN=Demo User");
    await page.click("#verify");
    assert.equal(
      await page.$eval("#verified", (e) => e.textContent),
      "验证成功: payee=张三; account=6222 0000 8765 4321; amount=1,000.00",
    );
    await page.close();
  });

  it("has the semantics of quillmark run: values, methods, errors, writes", async () => {
    const page = await chromium.browser.newPage();
    await page.goto(server.url("legacy.example", "/test/blank.html"));
    const result = await h.inPage(page, () => {
      const q = new ActiveXObject("Quillmark.KestrinQuillmark");
      const encoded = q.QMBase64Encode("中文");
      q.MaxCompSize = 102400;
      let missing;
      try {
        q.NoSuchMember();
      } catch (error) {
        missing = error.message;
      }
      let unknown;
      try {
        new ActiveXObject("No.Such.Class");
      } catch (error) {
        unknown = error.name;
      }
      return { encoded, code: q.errorNum, size: q.MaxCompSize, missing, unknown };
    });
    assert.deepEqual(result.value, {
      encoded: "1tDOxA==\n",
      code: 0,
      size: 102400,
      missing: "Object doesn't support this property or method: NoSuchMember",
      unknown: "NotFoundError",
    });
    await page.close();
  });

  it("packs a form with a file, seals an envelope and signs on the token, synchronously", async () => {
    const page = await chromium.browser.newPage();
    await page.goto(server.url("legacy.example", "/test/blank.html"));
    const result = await h.inPage(page, () => {
      const sender = new ActiveXObject("Quillmark.KestrinQuillmark");
      const receiver = new ActiveXObject("Quillmark.KestrinQuillmark");
      sender.QMAddFormItem("amount=1,000.00");
      sender.QMAddFile(""); // the file dialog
      const signed = sender.QMAttachedSign("CN=Demo User");
      receiver.QMServerMode = 1;
      receiver.QMAttachedVerify(signed);
      const item = receiver.QMGetFormItem();
      const saved = receiver.QMGetFile();

      sender.QMSetPlainText("机密");
      const sealed = sender.QMEncryptedEnvelop("CN=Demo User");
      receiver.QMDecryptEnvelop(sealed);
      const opened = receiver.QMGetPlainText();

      sender.QMSetWarningMsg("您正在签署: 转账");
      sender.QMSetCSPHashMsg("CSP hash");
      sender.QMSetKeyHashMsg("key hash");
      const onToken = sender.QMAdvFendrelAttachedSign("CN=Token User");
      const token = sender.errorNum === 0 ? 0 : sender.errorNum + " " + sender.errMsg;
      return { item, saved: saved !== "", opened, token, signer: sender.QMGetSignerCertInfo(1), tokenLength: onToken.length > 0 };
    });
    assert.match(result.value.signer, /CN=Token User$/, JSON.stringify(result));
    assert.deepEqual(
      { ...result.value, signer: undefined },
      { item: "amount=1,000.00", saved: true, opened: "机密", token: 0, signer: undefined, tokenLength: true },
    );
    const asked = chromium.requests().map((r) => [r.kind, r.origin]);
    assert.deepEqual(asked, [
      ["open", server.origin("legacy.example")],
      ["pin", server.origin("legacy.example")],
    ]);
    await page.close();
  });

  it("releases a page's objects when it navigates away", async () => {
    const page = await chromium.browser.newPage();
    await page.goto(server.url("legacy.example", "/test/blank.html"));
    const before = (await agentStatus(agent)).objects;
    await page.evaluate(() => {
      window.kept = [new ActiveXObject("Quillmark.KestrinQuillmark"), new ActiveXObject("Quillmark.KestrinQuillmark")];
    });
    assert.equal((await agentStatus(agent)).objects, before + 2);
    await page.goto(server.url("bank.example", "/test/blank.html"));
    await h.eventually(async () => (await agentStatus(agent)).objects === before);
    await page.close();
  });

  it("starts a new agent when the old one has gone, and loads the page again", async () => {
    // The agent of this test's home, found by its command line and home.
    const pids = fs.readdirSync("/proc").filter((pid) => {
      try {
        return (
          fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("bridge\0agent") &&
          fs.readFileSync(`/proc/${pid}/environ`, "utf8").includes(`QUILLMARK_HOME=${home}\0`)
        );
      } catch {
        return false;
      }
    });
    assert.equal(pids.length, 1);
    process.kill(Number(pids[0]), "SIGKILL");
    await h.eventually(() => agentStatus(agent).then(() => false, () => true));

    const page = await chromium.browser.newPage();
    await page.goto(server.url("legacy.example", "/legacy.html"));
    // The first load finds nobody at the address; the extension starts the
    // agent (on the same port) and the page loads once more.
    await h.eventually(
      async () => (await page.$eval("#state", (e) => e.textContent).catch(() => "")).startsWith("控件已加载"),
      { timeout: 10000, interval: 100 },
    );
    assert.equal((await chromium.inWorker(() => chrome.storage.local.get("agent"))).agent, agent);
    await page.close();
  });

  it("is not offered to an origin that is allowed without compatibility mode, and the agent refuses it", async () => {
    const page = await chromium.browser.newPage();
    await page.goto(server.url("bank.example", "/test/blank.html"));
    assert.equal(await page.evaluate(() => typeof ActiveXObject), "undefined");
    const status = await page.evaluate((address) => {
      const xhr = new XMLHttpRequest();
      xhr.open("POST", `http://${address}/call`, false);
      xhr.setRequestHeader("Content-Type", "text/plain");
      try {
        xhr.send(JSON.stringify({ id: 1, type: "create", page: "p", progId: "Quillmark.KestrinQuillmark" }));
      } catch {
        return "blocked";
      }
      return xhr.status;
    }, agent);
    // The agent answers 403 without Access-Control-Allow-Origin, which the
    // browser turns into a network error for the page.
    assert.equal(status, "blocked");
    await page.close();
  });
});
