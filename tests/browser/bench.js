// A page's view of the bridge in headless Chromium, each figure beside its
// goal or its peer as a ratio (run: node bench.js; it is not a test):
//
//   - a small call through QuillmarkBridge (page, extension, native host),
//     goal 2 ms;
//   - the same call in compatibility mode (synchronous XMLHttpRequest to the
//     loopback agent), goal 5 ms;
//   - a 10 MiB attached signature through QuillmarkBridge against the same
//     page run by `quillmark run`, goal 1.5 times as long at most.
//
// bench/bench_bridge.cpp times the host's own part of the same paths.

import fs from "node:fs";
import path from "node:path";
import * as h from "./harness.js";

const ROUNDS = 300;
const REPEATS = 186000; // 7.8 MB of text: a signature of just over 10 MiB
const PROG_ID = "Quillmark.KestrinQuillmark";

function report(name, ms, peerName, peerMs) {
  console.log(`${name.padEnd(44)} ${ms.toFixed(3).padStart(10)} ms   ${peerName} ${peerMs.toFixed(3)} ms   ratio ${(ms / peerMs).toFixed(2)}`);
}

const home = h.demoHome();
const server = await h.startServer();
h.quillmark(home, "bridge", "origins", "allow", server.origin("bank.example"));
h.quillmark(home, "bridge", "origins", "allow", server.origin("legacy.example"), "--compat");
const chromium = await h.launchChromium(home);
try {
  const page = await chromium.browser.newPage();
  await page.goto(server.url("bank.example", "/test/blank.html"));
  const asyncMs = await page.evaluate(async (rounds, progId) => {
    const q = await QuillmarkBridge.create(progId);
    for (let i = 0; i < 20; ++i) await q.QMBase64Encode("x");
    const started = performance.now();
    for (let i = 0; i < rounds; ++i) await q.QMBase64Encode("x");
    return (performance.now() - started) / rounds;
  }, ROUNDS, PROG_ID);
  report("small call, QuillmarkBridge", asyncMs, "goal", 2);

  await h.eventually(() => chromium.inWorker(async () => (await chrome.declarativeNetRequest.getDynamicRules()).length));
  const legacy = await chromium.browser.newPage();
  await legacy.goto(server.url("legacy.example", "/test/blank.html"));
  const compatMs = await legacy.evaluate((rounds, progId) => {
    const q = new ActiveXObject(progId);
    for (let i = 0; i < 20; ++i) q.QMBase64Encode("x");
    const started = performance.now();
    for (let i = 0; i < rounds; ++i) q.QMBase64Encode("x");
    return (performance.now() - started) / rounds;
  }, ROUNDS, PROG_ID);
  report("small call, compatibility mode", compatMs, "goal", 5);

  const signMs = await page.evaluate(async (repeats, progId) => {
    const text = "Quillmark bulk statement line 0123456789.\n".repeat(repeats);
    const q = await QuillmarkBridge.create(progId);
    q.MaxCompSize = 100000000;
    const started = performance.now();
    await q.QMSetPlainText(text);
    const signature = await q.QMAttachedSign("CN=Demo User");
    const ms = performance.now() - started;
    if ((await q.errorNum) !== 0 || signature.length < 10485760) throw new Error("signing failed");
    return ms;
  }, REPEATS, PROG_ID);

  // The peer: the same page in quillmark run, timed inside the page.
  const script = path.join(h.scratch("bench"), "sign.js");
  fs.writeFileSync(
    script,
    `var q = new ActiveXObject("${PROG_ID}"); q.MaxCompSize = 100000000;
     var text = new Array(${REPEATS + 1}).join("Quillmark bulk statement line 0123456789.\\n");
     var started = Date.now();
     q.QMSetPlainText(text);
     var signature = q.QMAttachedSign("CN=Demo User");
     var ms = Date.now() - started;
     if (q.errorNum !== 0 || signature.length < 10485760) throw new Error("signing failed");
     print(ms);`,
  );
  const runMs = Number(h.quillmark(home, "run", script).trim());
  report("10 MiB attached signature, QuillmarkBridge", signMs, "quillmark run", runMs);
} finally {
  await chromium.close();
  await server.close();
}
