// What the browser tests share: the real vl40d over the virtual token, a
// static server for web/, Debian's Chromium and Firefox ESR, axe-core, and
// page-side call helpers that also run the client in Node itself.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { chromium, firefox } from "playwright-core";

export const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const REPO_ROOT = path.resolve(WEB_ROOT, "..");
const BUILD = process.env.VL40D_BUILD ?? path.join(REPO_ROOT, "build");
const VL40D_BIN = process.env.VL40D_BIN ?? path.join(BUILD, "vl40d");
const VTOKEN_LIB = process.env.VL40_VTOKEN_LIB ?? path.join(BUILD, "libvl40vtoken.so");
// A sanitizer runtime must come before the virtual bus in LD_PRELOAD.
const PRELOAD_FIRST = process.env.VL40D_PRELOAD_FIRST ?? "";
const CHROMIUM = process.env.VL40_CHROMIUM ?? "/usr/bin/chromium";
const FIREFOX = process.env.VL40_FIREFOX ?? "/usr/bin/firefox-esr";

/** Every browser test runs in each of these; a test's title names its engine. */
export const ENGINES = ["chromium", "firefox"];

export const SERVICE_HOST = "127.0.0.1";
export const SERVICE_PORT = 1237;
const START_DEADLINE_MS = 30000;
const STOP_GRACE_MS = 10000;
const CRASH_SIGNALS = ["SIGSEGV", "SIGABRT", "SIGBUS", "SIGILL", "SIGFPE"];
const SANITIZER_MARKS = ["ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"];

const PAGE_ERROR_WAIT_MS = 5000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function portOpen(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    const done = (open) => {
      socket.destroy();
      resolve(open);
    };
    socket.once("connect", () => done(true));
    socket.once("error", () => done(false));
    socket.setTimeout(500, () => done(false));
  });
}

// Never the person's own: their site list or their desktop, whose
// notifications would ask them about the tests' pages.
const NOT_INHERITED = ["VL40_VTOKEN", "LD_PRELOAD", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"];

/**
 * Starts vl40d over the virtual token (vtoken: a VL40_VTOKEN text, "" for one
 * default token) and waits until it listens. Its user site list lives in a
 * fresh folder (service.userList); it has no session bus unless env gives it
 * one. The port is fixed: run the tests under `flock /tmp/vl40d-e2e.lock`
 * when others may be testing.
 */
export async function startService({ vtoken = "", env = {} } = {}) {
  if (await portOpen(SERVICE_HOST, SERVICE_PORT)) {
    throw new Error(`port ${SERVICE_PORT} is taken: another vl40d is running`);
  }
  const inherited = Object.fromEntries(
    Object.entries(process.env).filter(
      ([k]) => !k.startsWith("VL40D_") && !NOT_INHERITED.includes(k),
    ),
  );
  const configHome = fs.mkdtempSync(path.join(os.tmpdir(), "vl40-web-config-"));
  const child = spawn(VL40D_BIN, [], {
    env: {
      ...inherited,
      LD_PRELOAD: [PRELOAD_FIRST, VTOKEN_LIB].filter(Boolean).join(" "),
      VL40_VTOKEN: vtoken,
      XDG_CONFIG_HOME: configHome,
      // Never the computer's router: this service listens on the port itself.
      VL40D_ROUTER_SOCKET: path.join(configHome, "no-router.sock"),
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.setEncoding("utf8").on("data", (d) => (output += d));
  child.stderr.setEncoding("utf8").on("data", (d) => (output += d));
  let exit = null;
  const exited = once(child, "exit").then(([code, signal]) => (exit = { code, signal }));

  const service = {
    pid: child.pid,
    log: () => output,
    running: () => exit === null,
    userList: path.join(configHome, "vl40d", "sites"),
    /** Stops the process it started, by its pid; resolves to how it ended. */
    async stop() {
      if (exit === null) {
        process.kill(child.pid, "SIGTERM");
        const timer = setTimeout(() => exit === null && process.kill(child.pid, "SIGKILL"), STOP_GRACE_MS);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(configHome, { recursive: true, force: true });
      return exit;
    },
    /** Crashes and sanitizer reports: whatever the tests did, there must be none. */
    faults() {
      const faults = output.split("\n").filter((l) => SANITIZER_MARKS.some((m) => l.includes(m)));
      if (exit !== null && CRASH_SIGNALS.includes(exit.signal)) faults.push(`ended by ${exit.signal}`);
      return faults;
    },
  };

  const deadline = Date.now() + START_DEADLINE_MS;
  while (!(await portOpen(SERVICE_HOST, SERVICE_PORT))) {
    if (exit !== null) throw new Error(`vl40d ended with ${JSON.stringify(exit)}:\n${output}`);
    if (Date.now() > deadline) {
      await service.stop();
      throw new Error(`vl40d did not start listening:\n${output}`);
    }
    await sleep(50);
  }
  return service;
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};
// A page with nothing on it, for tests that drive the client directly.
const BLANK = "<!doctype html><meta charset=utf-8><title>blank</title>";

/**
 * Serves web/ on host (port 0: any free one), over https when tls gives a key
 * and a certificate ({ key, cert }, PEM); resolves to { origin, close }.
 */
export async function serveWeb(host, port = 0, tls = null) {
  const handle = (req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/blank.html") {
      res.writeHead(200, { "content-type": TYPES[".html"] }).end(BLANK);
      return;
    }
    let file = path.join(WEB_ROOT, decodeURIComponent(url.pathname));
    if (!file.startsWith(WEB_ROOT + path.sep) && file !== WEB_ROOT) {
      res.writeHead(403).end();
      return;
    }
    if (file.endsWith(path.sep)) file = path.join(file, "index.html");
    fs.readFile(file, (err, body) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
      res.end(body);
    });
  };
  const server = tls === null ? http.createServer(handle) : https.createServer(tls, handle);
  server.listen(port, host);
  await once(server, "listening");
  return {
    origin: `${tls === null ? "http" : "https"}://${host}:${server.address().port}`,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

/**
 * The engine's browser, headless, in a fresh temporary profile: Debian's
 * Chromium, or Debian's Firefox ESR over WebDriver BiDi (no geckodriver).
 * A launch costs seconds, Firefox's the most: a test file shares one.
 */
export function launchBrowser(engine) {
  if (engine === "firefox") {
    return firefox.launch({ channel: "moz-firefox", executablePath: FIREFOX, headless: true });
  }
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
    ],
  });
}

/**
 * Starts every engine's browser at once, so that Firefox's slow start runs
 * while Chromium's tests do. Returns engine -> the launch's promise, which that
 * engine's tests await; closeAll() ends whatever was started.
 */
export function launchAll(engines = ENGINES) {
  const launches = new Map(
    engines.map((engine) => {
      const launch = launchBrowser(engine);
      // A failed launch is reported by the tests that await it, not as unhandled.
      launch.catch(() => {});
      return [engine, launch];
    }),
  );
  launches.closeAll = () =>
    Promise.all([...launches.values()].map((l) => l.then((b) => b.close(), () => {})));
  return launches;
}

/**
 * A new page at url whose uncaught errors are collected: a test ends by
 * checking page.errors is empty. page.engine names the browser. options go to
 * the page's browser context (ignoreHTTPSErrors for a throwaway certificate).
 */
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...options });
  const page = await context.newPage();
  page.engine = browser.browserType().name();
  page.clientUrl = "/vl40-client.js";
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  await page.goto(url);
  return page;
}

/**
 * The client in this Node process over Node's own WebSocket, behind the
 * page's evaluate, so that the same tests run without a browser.
 */
export function nodeRealm() {
  return {
    engine: "node",
    clientUrl: pathToFileURL(path.join(WEB_ROOT, "vl40-client.js")).href,
    // An uncaught error here fails the test run itself.
    errors: [],
    evaluate: async (fn, arg) => fn(arg),
  };
}

/**
 * The page error that Firefox reports for a WebSocket it could not open, each
 * time; Chromium reports none. A test where a refusal is the point expects
 * exactly these, and every other page error still fails.
 */
function refusalErrors(engine, url, times) {
  if (engine !== "firefox") return [];
  const error = `Firefox can\u2019t establish a connection to the server at ${new URL(url).href}.`;
  return Array(times).fill(error);
}

/** Waits for the refusals expected of the page's engine, checks they are all its errors, and clears them. */
export async function takeRefusals(page, url, times = 1) {
  const expected = refusalErrors(page.engine, url, times);
  // The browser reports the error on its own channel, shortly after the page saw the failure.
  const deadline = Date.now() + PAGE_ERROR_WAIT_MS;
  while (page.errors.length < expected.length && Date.now() < deadline) await sleep(20);
  const errors = page.errors.splice(0);
  assert.deepEqual(errors, expected, `${page.engine}: page errors`);
}

/**
 * Fills an <input type=number>. Firefox's fill() appends to one that holds a
 * value, so the field is emptied first.
 */
export async function fillNumber(page, selector, value) {
  await page.fill(selector, "");
  await page.fill(selector, value);
}

const AXE_SCRIPT = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
// Every success criterion of WCAG 2.0, 2.1 and 2.2 at levels A and AA.
const WCAG_A_AA = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22a", "wcag22aa"];

/**
 * Runs axe-core over the page against WCAG 2 A and AA; resolves to its
 * violations and the items it left for review, each as "rule: element: why".
 */
export async function audit(page) {
  if (!(await page.evaluate(() => typeof globalThis.axe === "object"))) {
    await page.addScriptTag({ path: AXE_SCRIPT });
  }
  return page.evaluate(async (tags) => {
    const result = await globalThis.axe.run(document, {
      runOnly: { type: "tag", values: tags },
      resultTypes: ["violations", "incomplete"],
    });
    const items = (rules) =>
      rules.flatMap((rule) =>
        rule.nodes.map((node) => {
          const why = [...node.any, ...node.all, ...node.none].map((c) => c.message).join(" ");
          return `${rule.id}: ${node.target.join(" ")}: ${why || rule.help}`;
        }),
      );
    return { violations: items(result.violations), review: items(result.incomplete) };
  }, WCAG_A_AA);
}

/** Loads the client into a blank page (or a Node realm) and gives it page-side helpers. */
export async function loadClient(page) {
  await page.evaluate(async (url) => {
    const module = await import(url);
    const t = globalThis;
    t.VL40 = module;
    t.pending = new Map();
    // Everything a test checks of a settled call, in a form that crosses to Node.
    t.outcome = (promise) =>
      promise.then(
        (value) => ({ ok: true, value }),
        (e) => ({
          ok: false,
          isVL40Error: e instanceof module.VL40Error,
          isError: e instanceof Error,
          name: e?.name,
          kind: e?.kind,
          code: e?.code,
          method: e?.method,
          reason: e?.reason,
          message: e?.message,
        }),
      );
  }, page.clientUrl);
}

/** Connects the page's client; resolves to the outcome of connect. */
export function connect(page, options) {
  return page.evaluate(
    (opts) => {
      // One connection at a time: the previous one goes first.
      globalThis.client?.close();
      return globalThis.outcome(
        globalThis.VL40.VL40Client.connect(opts).then((c) => {
          globalThis.client = c;
        }),
      );
    },
    options,
  );
}

/** Starts `expression` (over `c`, the client) in the page without waiting for it. */
export function begin(page, name, expression) {
  return page.evaluate(
    ([n, src]) => {
      const t = globalThis;
      t.pending.set(n, t.outcome(new Function("c", `return ${src};`)(t.client)));
    },
    [name, expression],
  );
}

/** Waits for the call started as `name`; resolves to its outcome. */
export function settled(page, name) {
  return page.evaluate((n) => globalThis.pending.get(n), name);
}

/** Runs `expression` over the client and waits for its outcome. */
export async function call(page, expression) {
  const name = `call-${Math.random()}`;
  await begin(page, name, expression);
  return settled(page, name);
}
