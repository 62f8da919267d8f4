// What the browser tests share: the real vl40d over the virtual token, a
// static server for web/, Debian's Chromium, and page-side call helpers.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

export const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const REPO_ROOT = path.resolve(WEB_ROOT, "..");
const BUILD = process.env.VL40D_BUILD ?? path.join(REPO_ROOT, "build");
const VL40D_BIN = process.env.VL40D_BIN ?? path.join(BUILD, "vl40d");
const VTOKEN_LIB = process.env.VL40_VTOKEN_LIB ?? path.join(BUILD, "libvl40vtoken.so");
// A sanitizer runtime must come before the virtual bus in LD_PRELOAD.
const PRELOAD_FIRST = process.env.VL40D_PRELOAD_FIRST ?? "";
const CHROMIUM = process.env.VL40_CHROMIUM ?? "/usr/bin/chromium";

export const SERVICE_HOST = "127.0.0.1";
export const SERVICE_PORT = 1237;
const START_DEADLINE_MS = 30000;
const STOP_GRACE_MS = 10000;
const CRASH_SIGNALS = ["SIGSEGV", "SIGABRT", "SIGBUS", "SIGILL", "SIGFPE"];
const SANITIZER_MARKS = ["ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"];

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

/**
 * Starts vl40d over the virtual token (vtoken: a VL40_VTOKEN text, "" for one
 * default token) and waits until it listens. The port is fixed: run the tests
 * under `flock /tmp/vl40d-e2e.lock` when others may be testing.
 */
export async function startService({ vtoken = "", env = {} } = {}) {
  if (await portOpen(SERVICE_HOST, SERVICE_PORT)) {
    throw new Error(`port ${SERVICE_PORT} is taken: another vl40d is running`);
  }
  const inherited = Object.fromEntries(
    Object.entries(process.env).filter(
      ([k]) => !k.startsWith("VL40D_") && k !== "VL40_VTOKEN" && k !== "LD_PRELOAD",
    ),
  );
  const child = spawn(VL40D_BIN, [], {
    env: {
      ...inherited,
      LD_PRELOAD: [PRELOAD_FIRST, VTOKEN_LIB].filter(Boolean).join(" "),
      VL40_VTOKEN: vtoken,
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
    /** Stops the process it started, by its pid; resolves to how it ended. */
    async stop() {
      if (exit === null) {
        process.kill(child.pid, "SIGTERM");
        const timer = setTimeout(() => exit === null && process.kill(child.pid, "SIGKILL"), STOP_GRACE_MS);
        await exited;
        clearTimeout(timer);
      }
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

/** Serves web/ on host (port 0: any free one); resolves to { origin, close }. */
export async function serveWeb(host, port = 0) {
  const server = http.createServer((req, res) => {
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
  });
  server.listen(port, host);
  await once(server, "listening");
  return {
    origin: `http://${host}:${server.address().port}`,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

/** Debian's Chromium, headless, in a fresh temporary profile. */
export function launchBrowser() {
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
 * A new page at url whose uncaught errors are collected: a test ends by
 * checking page.errors is empty.
 */
export async function openPage(browser, url, viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  await page.goto(url);
  return page;
}

/** Loads the client into a blank page and gives it page-side helpers. */
export async function loadClient(page) {
  await page.evaluate(async () => {
    const module = await import("/vl40-client.js");
    window.VL40 = module;
    window.pending = new Map();
    // Everything a test checks of a settled call, in a form that crosses to Node.
    window.outcome = (promise) =>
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
  });
}

/** Connects window.client; resolves to the outcome of connect. */
export function connect(page, options) {
  return page.evaluate(
    (opts) => {
      // One connection at a time: the previous one goes first.
      window.client?.close();
      return window.outcome(
        window.VL40.VL40Client.connect(opts).then((c) => {
          window.client = c;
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
      window.pending.set(n, window.outcome(new Function("c", `return ${src};`)(window.client)));
    },
    [name, expression],
  );
}

/** Waits for the call started as `name`; resolves to its outcome. */
export function settled(page, name) {
  return page.evaluate((n) => window.pending.get(n), name);
}

/** Runs `expression` over the client and waits for its outcome. */
export async function call(page, expression) {
  const name = `call-${Math.random()}`;
  await begin(page, name, expression);
  return settled(page, name);
}
