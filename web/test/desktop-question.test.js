// A site the user has not decided on, in Chromium and in Firefox: the demo
// page served over https from 127.0.0.2, the real vl40d asking about it on a
// private session bus whose notification server is Debian's python3-dbusmock,
// and the test answering there as the user would. The service's port and the
// page's are fixed: one such run at a time.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import {
  ENGINES,
  audit,
  begin,
  connect,
  launchAll,
  loadClient,
  openPage,
  serveWeb,
  settled,
  startService,
} from "./harness.js";

const SITE_HOST = "127.0.0.2";
const SITE_PORT = 8443;
// Off loopback as the service sees it, and https: a site it asks about.
const SITE = `https://${SITE_HOST}:${SITE_PORT}`;
const PID = "0123ABCD";
const USER_PIN = "1111111111111111";
// The summary names the registrable domain: an IP address is its own.
const SUMMARY = `Allow ${SITE_HOST} to use your VL40 token?`;
const ACTIONS = ["allow", "Allow", "deny", "Deny"];
const WAITING_FOR_USER = "Waiting for your permission on the desktop…";
// NotificationClosed's reason when the user dismissed the notification.
const DISMISSED = 2;
// The service closes a page that sends more than this while the user is asked.
const HELD_MESSAGES_MAX = 64;
// The service asks, and answers, within a moment; the slack is for sanitizer builds.
const WAIT_MS = 10000;
const STOP_GRACE_MS = 5000;
const BRIDGE = path.join(path.dirname(fileURLToPath(import.meta.url)), "notifications.py");

// A bus of the tests' own that starts nothing on demand: only the scripted
// notification server is there to answer.
const BUS_CONFIG = (dir) => `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A process of the test's, ended by its pid when stop() is called. */
function startProcess(command, args, { env = process.env, stderr = "inherit" } = {}) {
  const child = spawn(command, args, { env, stdio: ["pipe", "pipe", stderr] });
  const exited = once(child, "exit");
  return {
    child,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      process.kill(child.pid, "SIGTERM");
      const timer = setTimeout(() => process.kill(child.pid, "SIGKILL"), STOP_GRACE_MS);
      await exited;
      clearTimeout(timer);
    },
  };
}

/** A throwaway certificate for the site's address, made in folder. */
async function makeCertificate(folder) {
  const key = path.join(folder, "key.pem");
  const cert = path.join(folder, "cert.pem");
  await promisify(execFile)("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-days", "1", "-subj", `/CN=${SITE_HOST}`, "-addext", `subjectAltName=IP:${SITE_HOST}`,
    "-keyout", key, "-out", cert,
  ]);
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

/** A private session bus; resolves to { address, stop }. */
async function startBus(folder) {
  const config = path.join(folder, "bus.conf");
  fs.mkdirSync(path.join(folder, "bus"));
  fs.writeFileSync(config, BUS_CONFIG(path.join(folder, "bus")));
  // Its complaint that it may not raise its file limit is no fault here.
  const bus = startProcess("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
    stderr: "ignore",
  });
  const [line] = await once(readline.createInterface({ input: bus.child.stdout }), "line");
  assert.match(line, /^unix:/, "dbus-daemon printed no address");
  return { address: line.trim(), stop: bus.stop };
}

/**
 * The scripted notification server on the bus, with actions, and the bridge
 * that reads what it was asked and sends its signals.
 */
async function startNotifier(address) {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
  const server = startProcess(
    "/usr/bin/python3",
    ["-m", "dbusmock", "--template", "notification_daemon", "-p", '{"capabilities": "actions body"}'],
    { env },
  );
  const bridge = startProcess("/usr/bin/python3", [BRIDGE, address], { env });
  const answers = readline.createInterface({ input: bridge.child.stdout });
  const ended = once(answers, "close").then(() => {
    throw new Error("the bridge to the notification server ended");
  });
  ended.catch(() => {});
  const ask = async (command) => {
    bridge.child.stdin.write(`${JSON.stringify(command)}\n`);
    const [line] = await Promise.race([once(answers, "line"), ended]);
    const answer = JSON.parse(line);
    if ("error" in answer) throw new Error(`notification server: ${answer.error}`);
    return answer.ok;
  };
  const deadline = Date.now() + WAIT_MS;
  while (!(await ask({ op: "owned" }))) {
    assert.ok(Date.now() < deadline, "the notification server did not start");
    await sleep(50);
  }
  return {
    /** Every notification shown so far, each with the id the server gave it. */
    async notes() {
      const notes = await ask({ op: "notes" });
      // The server numbers new notifications from 1.
      return notes.map((note, i) => ({ ...note, id: i + 1 }));
    },
    /** Waits for the count-th notification; resolves to it. */
    async nth(count) {
      const deadline = Date.now() + WAIT_MS;
      for (;;) {
        const notes = await this.notes();
        if (notes.length >= count) return notes[count - 1];
        assert.ok(Date.now() < deadline, `${notes.length} notifications, not ${count}`);
        await sleep(50);
      }
    },
    /** The user clicks the notification's button. */
    invoke: (id, key) => ask({ op: "emit", member: "ActionInvoked", signature: "us", args: [id, key] }),
    /** The user closes the notification without a button. */
    dismiss: (id) =>
      ask({ op: "emit", member: "NotificationClosed", signature: "uu", args: [id, DISMISSED] }),
    async stop() {
      bridge.child.stdin.end();
      await Promise.all([bridge.stop(), server.stop()]);
    },
  };
}

/** The decision lines of the service's user list. */
function decisions(service) {
  if (!fs.existsSync(service.userList)) return [];
  return fs
    .readFileSync(service.userList, "utf8")
    .split("\n")
    .filter((line) => line !== "" && !line.startsWith("#"));
}

let folder, site, bus, notifier, browsers;
let shown = 0;

before(async () => {
  browsers = launchAll();
  folder = fs.mkdtempSync(path.join(os.tmpdir(), "vl40-web-question-"));
  site = await serveWeb(SITE_HOST, SITE_PORT, await makeCertificate(folder));
  assert.equal(site.origin, SITE);
  bus = await startBus(folder);
  notifier = await startNotifier(bus.address);
});

after(async () => {
  await Promise.all([browsers?.closeAll(), site?.close(), notifier?.stop()]);
  await bus?.stop();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

/**
 * Runs body with a vl40d of its own (so with a user list that decides
 * nothing) on the tests' bus; checks afterwards that it ran through cleanly.
 */
async function withService(body) {
  const service = await startService({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  try {
    await body(service);
  } finally {
    const ranThrough = service.running();
    await service.stop();
    assert.deepEqual(service.faults(), [], service.log());
    assert.ok(ranThrough, `vl40d ended during the test:\n${service.log()}`);
  }
}

/** Waits for the service's next question and checks that it names the site. */
async function nextQuestion() {
  const note = await notifier.nth(++shown);
  assert.equal(note.replaces, 0);
  assert.equal(note.summary, SUMMARY);
  assert.ok(note.body.includes(SITE), `the question does not name ${SITE}: ${note.body}`);
  assert.deepEqual(note.actions, ACTIONS);
  return note.id;
}

/** The action's output once it shows an answer: { state, text }. */
async function answerOf(page, action) {
  await page.waitForFunction(
    (id) => ["ok", "error"].includes(document.getElementById(id).dataset.state),
    `${action}-out`,
    { timeout: WAIT_MS },
  );
  const output = page.locator(`#${action}-out`);
  return { state: await output.getAttribute("data-state"), text: await output.textContent() };
}

/**
 * Clicks the demo's Find: its first request asks the user (a page that only
 * connects asks nothing), and it waits, and says it waits for the user, until
 * the answer. Resolves to the question's id.
 */
async function findWhileAsked(page) {
  assert.equal((await notifier.notes()).length, shown, "asked before the page sent anything");
  await page.fill("#pid", PID);
  await page.click("#find");
  const id = await nextQuestion();
  await page.waitForFunction(
    (text) => document.getElementById("find-out").textContent === text,
    WAITING_FOR_USER,
    { timeout: WAIT_MS },
  );
  assert.equal(await page.getAttribute("#find-out", "data-state"), "busy");
  return id;
}

/** WCAG 2 A and AA as axe-core sees them, nothing left for review. */
async function assertAccessible(page, state) {
  const { violations, review } = await audit(page);
  assert.deepEqual(violations, [], `violations (${page.engine}, ${state})`);
  assert.deepEqual(review, [], `left for review (${page.engine}, ${state})`);
}

const sitePage = (browser, file) => openPage(browser, `${SITE}/${file}`, { ignoreHTTPSErrors: true });

for (const engine of ENGINES) {
  describe(engine, () => {
    let browser;

    before(async () => {
      browser = await browsers.get(engine);
    });

    after(async () => {
      await browser?.close();
    });

    test(`${engine}: the demo waits for the user's permission; allowed, the session runs and the site is listed`, async () => {
      await withService(async (service) => {
        const page = await sitePage(browser, "demo/");
        // Admitted while the user is asked.
        await page.waitForSelector('#status[data-state="connected"]');
        const id = await findWhileAsked(page);
        await assertAccessible(page, "waiting for the user");
        assert.deepEqual(decisions(service), []);

        await notifier.invoke(id, "allow");
        assert.deepEqual(await answerOf(page, "find"), { state: "ok", text: `1 token with PID ${PID}` });
        await page.click("#open");
        assert.deepEqual(await answerOf(page, "open"), { state: "ok", text: "Token 1 is open" });
        await page.fill("#pin", USER_PIN);
        await page.click("#verify");
        assert.deepEqual(await answerOf(page, "verify"), { state: "ok", text: "User PIN verified" });
        await page.click("#random");
        const random = await answerOf(page, "random");
        assert.equal(random.state, "ok");
        assert.match(random.text, /^[0-9A-F]{32}$/);
        assert.deepEqual(decisions(service), [`allow ${SITE}`]);
        // Asked once, and never again for this site.
        assert.equal((await notifier.notes()).length, shown);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    });

    test(`${engine}: refused by the user, the demo shows the client's "denied" error and the site is listed`, async () => {
      await withService(async (service) => {
        const page = await sitePage(browser, "demo/");
        await page.waitForSelector('#status[data-state="connected"]');
        const id = await findWhileAsked(page);

        await notifier.invoke(id, "deny");
        const { state, text } = await answerOf(page, "find");
        assert.equal(state, "error");
        assert.ok(text.includes(`the user refused this site (${SITE})`), text);
        assert.ok(text.includes(`vl40-token forget ${SITE}`), text);
        assert.ok(text.endsWith("denied"), `no "denied" badge: ${text}`);
        await page.waitForSelector('#status[data-state="disconnected"]');
        assert.match(await page.textContent("#connect-error"), /the user refused this site/);
        await assertAccessible(page, "refused by the user");
        assert.deepEqual(decisions(service), [`deny ${SITE}`]);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    });

    test(`${engine}: while the user is asked, a page that sends too much, and then one nobody answers for, get kind denied`, async () => {
      await withService(async (service) => {
        const [eager, patient] = [await sitePage(browser, "blank.html"), await sitePage(browser, "blank.html")];
        for (const page of [eager, patient]) {
          await loadClient(page);
          assert.deepEqual(await connect(page), { ok: true, value: undefined });
        }
        // Both pages wait on the one question about their site, which the
        // first request asks.
        await begin(patient, "call", "c.getSN()");
        const id = await nextQuestion();

        await begin(eager, "flood", `Promise.all(Array.from({ length: ${HELD_MESSAGES_MAX + 1} }, () => c.getSN()))`);
        const flood = await settled(eager, "flood");
        assert.equal(flood.kind, "denied", flood.message);
        assert.equal(flood.reason, "too many requests while waiting for the user");
        assert.ok(flood.message.includes("wait for the answer"), flood.message);

        await notifier.dismiss(id);
        const call = await settled(patient, "call");
        assert.equal(call.kind, "denied", call.message);
        assert.equal(call.reason, "nobody answered on the desktop");
        assert.ok(call.message.includes("nobody answered the question on the desktop"), call.message);
        // Nothing to undo: nothing was recorded.
        assert.ok(!call.message.includes("forget"), call.message);
        assert.deepEqual(decisions(service), []);
        for (const page of [eager, patient]) {
          assert.deepEqual(page.errors, []);
          await page.context().close();
        }
      });
    });
  });
}
