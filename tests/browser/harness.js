// What the browser tests share: a home with the demo's PKI and token, an
// https server for the bank pages (self-signed, under made-up names that the
// browser maps to 127.0.0.1), and headless Chromium with the extension and
// the host manifest written into a profile of its own.

import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, "../..");
export const BIN = process.env.QUILLMARK_BUILD_BIN ?? path.join(ROOT, "build/release/bin");
export const QUILLMARK = path.join(BIN, "quillmark");
export const EXTENSION = path.resolve(BIN, "../share/quillmark/extension");
export const EXTENSION_ID = "moaddfjniiljjaoggnmgghjkbllcmbec";
export const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
export const FIREFOX = process.env.FIREFOX ?? "/usr/bin/firefox-esr";
export const HOSTS = ["bank.example", "other.example", "legacy.example"];

export function scratch(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `quillmark-${name}-`));
}

export function quillmark(home, ...args) {
  const run = spawnSync(QUILLMARK, args, {
    env: { ...process.env, QUILLMARK_HOME: home },
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
  });
  if (run.status !== 0) {
    throw new Error(`quillmark ${args.join(" ")} failed (${run.status}): ${run.stderr}${run.stdout}`);
  }
  return run.stdout;
}

// A home with the control registered, the demo PKI in its stores and the
// demo token, made once per test file.
export function demoHome() {
  const home = path.join(scratch("home"), "home");
  quillmark(home, "demo", "--home", home);
  return home;
}

function certificate(dir) {
  const key = path.join(dir, "server.key");
  const cert = path.join(dir, "server.crt");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=bank.example",
    "-addext", `subjectAltName=${HOSTS.map((h) => `DNS:${h}`).join(",")}`,
  ], { stdio: "ignore" });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

// Serves examples/web at / and the test pages at /test/. A page may ask for
// its own body with ?html=... (URL-encoded), for tests that need an inline
// script at an exact place.
export async function startServer() {
  const dir = scratch("server");
  const roots = { "/test/": path.join(here, "pages"), "/": path.join(ROOT, "examples/web") };
  const server = https.createServer(certificate(dir), (request, response) => {
    const url = new URL(request.url, "https://localhost");
    if (url.searchParams.has("html")) {
      response.writeHead(200, { "Content-Type": TYPES[".html"] });
      response.end(url.searchParams.get("html"));
      return;
    }
    const prefix = Object.keys(roots).find((p) => url.pathname.startsWith(p));
    const file = path.join(roots[prefix], path.normalize(url.pathname.slice(prefix.length) || "index.html"));
    if (!file.startsWith(roots[prefix]) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  return {
    port,
    origin: (host) => `https://${host}:${port}`,
    url: (host, pathname) => `https://${host}:${port}${pathname}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Chromium with the extension, its host manifest in the profile, and the
// host's dialogs answered from `answers` (one per line) and logged.
export async function launchChromium(home, { answers = [] } = {}) {
  const profile = scratch("profile");
  quillmark(home, "bridge", "install", "--browser", "chromium", "--user-data-dir", profile);
  const answersFile = path.join(profile, "answers");
  const uiLog = path.join(profile, "ui.log");
  fs.writeFileSync(answersFile, answers.join("\n") + "\n");
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true, dumpio: !!process.env.QUILLMARK_BRIDGE_TRACE,
    pipe: true,
    enableExtensions: true,
    userDataDir: profile,
    env: {
      ...process.env,
      QUILLMARK_HOME: home,
      QUILLMARK_UI_ANSWERS: answersFile,
      QUILLMARK_UI_LOG: uiLog,
      // The demo's token (SoftHSM2 keeps its configuration in the home).
      SOFTHSM2_CONF: path.join(home, "softhsm/softhsm2.conf"),
    },
    args: [
      `--load-extension=${EXTENSION}`,
      `--disable-extensions-except=${EXTENSION}`,
      `--host-resolver-rules=${HOSTS.map((h) => `MAP ${h} 127.0.0.1`).join(", ")}`,
      "--ignore-certificate-errors",
      "--no-sandbox",
      "--no-first-run",
    ],
  });
  // The extension's service worker, as it is now: Chromium may start it
  // again, and a worker caught while it starts has no extension APIs yet.
  // Each evaluation finds the current one and waits until it is ready.
  const isWorker = (t) => t.type() === "service_worker" && t.url().startsWith(`chrome-extension://${EXTENSION_ID}/`);
  const inWorker = (work, ...args) =>
    eventually(async () => {
      try {
        const target = await browser.waitForTarget(isWorker, { timeout: 30000 });
        const worker = await target.worker();
        if (!(await worker.evaluate(() => typeof chrome !== "undefined" && !!chrome.runtime?.id))) return null;
        return { value: await worker.evaluate(work, ...args) };
      } catch (error) {
        if (/not defined|Target closed|context|detached/i.test(String(error?.message))) return null;
        throw error;
      }
    }).then((box) => box.value);
  await inWorker(() => true);
  return {
    browser,
    inWorker,
    // What the host's dialogs were asked, one object per request.
    requests: () =>
      fs.existsSync(uiLog)
        ? fs.readFileSync(uiLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
        : [],
    status: () => inWorker(() => globalThis.quillmarkStatus()),
    close: () => browser.close(),
  };
}

// Firefox ESR with the same extension, installed as a temporary add-on over
// WebDriver BiDi, and the host manifest where Firefox reads it: under HOME,
// which is a folder of the test's own.
export async function launchFirefox(home, { answers = [] } = {}) {
  const userHome = scratch("firefox-home");
  const env = { ...process.env, HOME: userHome, QUILLMARK_HOME: home };
  const installed = spawnSync(QUILLMARK, ["bridge", "install", "--browser", "firefox"], { env, encoding: "utf8" });
  if (installed.status !== 0) throw new Error(`bridge install failed: ${installed.stderr}`);
  const answersFile = path.join(userHome, "answers");
  const uiLog = path.join(userHome, "ui.log");
  fs.writeFileSync(answersFile, answers.join("\n") + "\n");
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: FIREFOX,
    headless: true,
    acceptInsecureCerts: true,
    env: {
      ...env,
      QUILLMARK_UI_ANSWERS: answersFile,
      QUILLMARK_UI_LOG: uiLog,
      SOFTHSM2_CONF: path.join(home, "softhsm/softhsm2.conf"),
    },
    // The made-up names resolve to this machine.
    extraPrefsFirefox: { "network.dns.localDomains": HOSTS.join(",") },
  });
  await browser.installExtension(EXTENSION);
  return {
    browser,
    requests: () =>
      fs.existsSync(uiLog)
        ? fs.readFileSync(uiLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
        : [],
    close: () => browser.close(),
  };
}

// Polls until `check` returns a truthy value (or throws after `timeout`).
export async function eventually(check, { timeout = 15000, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Runs `work` in the page and returns its value, or {error: {name, message}}.
export function inPage(page, work, ...args) {
  return page.evaluate(
    async (source, list) => {
      try {
        return { value: await (0, eval)(`(${source})`)(...list) };
      } catch (error) {
        return { error: { name: error.name, message: error.message } };
      }
    },
    work.toString(),
    args,
  );
}
