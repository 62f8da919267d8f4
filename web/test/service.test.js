// The demo page and the client in Chromium and in Firefox against the real
// vl40d over the virtual token: sessions by mouse and by keyboard, WCAG 2 A
// and AA checked by axe-core, and a refused origin. The service's port is
// fixed: one such run at a time.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  ENGINES,
  REPO_ROOT,
  SERVICE_HOST,
  SERVICE_PORT,
  audit,
  call,
  connect,
  fillNumber,
  launchAll,
  loadClient,
  openPage,
  serveWeb,
  startService,
  takeRefusals,
} from "./harness.js";

const PID = "0123ABCD";
const SERIAL = "5654303030303031";
const USER_PIN = "1111111111111111";
const SO_PIN = "2222222222222222";
const WRONG_PIN = "0000000000000000";
const NEW_PIN = "0123456789ABCDEF";
const TRIES = 5;
// Not a loopback name the service admits, yet still this machine.
const FOREIGN_HOST = "127.0.0.2";
const SERVICE_URL = `ws://${SERVICE_HOST}:${SERVICE_PORT}`;
// The committed picture is Chromium's.
const SCREENSHOT_ENGINE = "chromium";
const SCREENSHOT =
  process.env.VL40_DEMO_SCREENSHOT ?? path.join(REPO_ROOT, "docs", "demo.png");
const HEX32 = /^[0-9A-F]{32}$/;
const LOG_WAIT_MS = 5000;
const ACTION_WAIT_MS = 10000;

// Every control of the connected demo page in the order Tab reaches it: the
// cards' order on screen, each form's fields before its button. A radio group
// is one stop, at its checked radio.
const TAB_ORDER = [
  "pid", "find", "position", "open",
  "kind-user", "pin", "verify", "pin-current", "pin-new", "changepin",
  "write-offset", "write-data", "write", "read-offset", "read-length", "read",
  "key-slot", "key", "setkey", "message", "hmac",
  "random", "serial", "close",
  "clear-log",
];

/**
 * The page meets WCAG 2 A and AA as axe-core sees it, in the light colour
 * scheme and, where the engine emulates it (Chromium), in the dark one.
 */
async function assertAccessible(page, state) {
  const schemes = page.engine === "chromium" ? ["light", "dark"] : ["light"];
  for (const colorScheme of schemes) {
    await page.emulateMedia({ colorScheme });
    const dark = await page.evaluate(() => matchMedia("(prefers-color-scheme: dark)").matches);
    assert.equal(dark, colorScheme === "dark", `${page.engine} did not take the ${colorScheme} scheme`);
    const { violations, review } = await audit(page);
    const where = `${page.engine}, ${colorScheme}, ${state}`;
    assert.deepEqual(violations, [], `violations (${where})`);
    // Nothing is left for a person to judge: an item axe cannot decide (a
    // colour over an image, say) is a design to change, not to explain away.
    assert.deepEqual(review, [], `left for review (${where})`);
  }
  if (schemes.length > 1) await page.emulateMedia({ colorScheme: "light" });
}

/** Resolves once the action's output shows an answer: { state, text }. */
async function answerOf(page, action) {
  const output = page.locator(`#${action}-out`);
  await page.waitForFunction(
    (id) => ["ok", "error"].includes(document.getElementById(id).dataset.state),
    `${action}-out`,
    { timeout: ACTION_WAIT_MS },
  );
  return { state: await output.getAttribute("data-state"), text: await output.textContent() };
}

/** Clicks an action's button; resolves to its output once the answer is shown. */
async function perform(page, action) {
  await page.click(`#${action}`);
  return answerOf(page, action);
}

const activeId = (page) => page.evaluate(() => document.activeElement?.id ?? "");

// A refused origin is logged once a minute: each engine's refused pages come
// from an origin of their own, so each engine's refusal is logged.
let service, web, browsers;
const foreignOf = {};

before(async () => {
  browsers = launchAll();
  service = await startService({ vtoken: `tries=${TRIES}` });
  const foreigns = await Promise.all(ENGINES.map(() => serveWeb(FOREIGN_HOST)));
  ENGINES.forEach((engine, i) => (foreignOf[engine] = foreigns[i]));
  web = await serveWeb("127.0.0.1");
});

after(async () => {
  await Promise.all([
    browsers?.closeAll(),
    web?.close(),
    ...Object.values(foreignOf).map((server) => server.close()),
  ]);
  if (service) {
    const ranThrough = service.running();
    await service.stop();
    assert.deepEqual(service.faults(), [], service.log());
    assert.ok(ranThrough, `vl40d ended during the tests:\n${service.log()}`);
  }
});

for (const engine of ENGINES) {
  describe(engine, () => {
    let browser;

    before(async () => {
      browser = await browsers.get(engine);
    });

    after(async () => {
      await browser?.close();
    });

    describe("the demo page", () => {
      let page;

      before(async () => {
        page = await openPage(browser, `${web.origin}/demo/`);
      });

      async function verify(kind, pin) {
        await page.click(kind === 0 ? 'label[for="kind-user"]' : 'label[for="kind-so"]');
        await page.fill("#pin", pin);
        return perform(page, "verify");
      }

      test(`${engine}: connects to the service on load`, async () => {
        await page.waitForSelector('#status[data-state="connected"]');
        assert.equal(await page.isHidden("#connect-error"), true);
      });

      test(`${engine}: just loaded, the page meets WCAG 2 A and AA; every output is a live region`, async () => {
        await assertAccessible(page, "just loaded");
        // Answers are announced where they appear, without moving the focus.
        const live = await page.$$eval("output, #status", (all) =>
          all.map((e) => `${e.id}: ${e.getAttribute("aria-live")}`),
        );
        assert.ok(live.length > 10);
        assert.deepEqual(live, live.map((line) => line.replace(/: .*/, ": polite")));
      });

      test(`${engine}: runs a whole session: every action's answer shown next to it`, async () => {
        await page.fill("#pid", PID);
        assert.deepEqual(await perform(page, "find"), { state: "ok", text: `1 token with PID ${PID}` });
        await fillNumber(page, "#position", "1");
        assert.deepEqual(await perform(page, "open"), { state: "ok", text: "Token 1 is open" });
        assert.deepEqual(await perform(page, "serial"), { state: "ok", text: `Serial ${SERIAL}` });

        // A changed user PIN is the one that verifies; then the old one comes back.
        for (const [current, next] of [[USER_PIN, NEW_PIN], [NEW_PIN, USER_PIN]]) {
          await page.fill("#pin-current", current);
          await page.fill("#pin-new", next);
          assert.deepEqual(await perform(page, "changepin"), { state: "ok", text: "User PIN changed" });
          assert.deepEqual(await verify(0, next), { state: "ok", text: "User PIN verified" });
        }

        // Storage: the length sent is the text's UTF-8 length, and it reads back whole.
        const stored = "Hello from the page ✓";
        const bytes = Buffer.byteLength(stored);
        await fillNumber(page, "#write-offset", "100");
        await page.fill("#write-data", stored);
        assert.deepEqual(await perform(page, "write"), {
          state: "ok",
          text: `Wrote ${bytes} bytes at offset 100`,
        });
        await fillNumber(page, "#read-offset", "100");
        await fillNumber(page, "#read-length", String(bytes));
        assert.deepEqual(await perform(page, "read"), { state: "ok", text: `Read “${stored}”` });

        // A key is stored under the SO PIN, used under the user PIN.
        const key = "a key of the page";
        const message = "the quick brown fox — über";
        assert.deepEqual(await verify(1, SO_PIN), { state: "ok", text: "SO PIN verified" });
        await fillNumber(page, "#key-slot", "1");
        await page.fill("#key", key);
        assert.deepEqual(await perform(page, "setkey"), { state: "ok", text: "Key stored in slot 1" });
        assert.deepEqual(await verify(0, USER_PIN), { state: "ok", text: "User PIN verified" });
        await page.fill("#message", message);
        const digest = crypto.createHmac("md5", key).update(message).digest("hex").toUpperCase();
        assert.deepEqual(await perform(page, "hmac"), { state: "ok", text: `HMAC ${digest}` });

        const draws = [];
        for (let i = 0; i < 2; i++) {
          const { state, text } = await perform(page, "random");
          assert.equal(state, "ok");
          assert.match(text, HEX32);
          draws.push(text);
        }
        assert.notEqual(draws[0], draws[1]);
        const tiles = await page.$$eval("#random-bytes span", (spans) =>
          spans.map((s) => s.title).join(""),
        );
        assert.equal(tiles, draws[1]);

        const wrong = await verify(0, WRONG_PIN);
        assert.equal(wrong.state, "error");
        assert.match(wrong.text, new RegExp(`wrong PIN, ${TRIES - 1} tries left`));
        assert.match(wrong.text, new RegExp(`code ${240 + TRIES - 1}`));

        assert.deepEqual(await perform(page, "close"), { state: "ok", text: "Token closed" });

        // The log lists every request, newest first, and never a secret.
        const log = await page.$$eval("#log tr", (rows) =>
          rows.map((r) => [...r.cells].map((c) => c.textContent)),
        );
        const methods = log.map((cells) => cells[1]).reverse();
        assert.deepEqual(methods, [
          "VL40_FindToken", "VL40_OpenToken", "VL40_GetSN",
          "VL40_ChangeUserPIN", "VL40_Verify", "VL40_ChangeUserPIN", "VL40_Verify", "VL40_Write",
          "VL40_Read", "VL40_Verify", "VL40_SetKey", "VL40_Verify", "VL40_HMAC_MD5",
          "VL40_GenRandom", "VL40_GenRandom", "VL40_Verify", "VL40_CloseToken",
        ]);
        assert.equal(log[1][3], String(240 + TRIES - 1));
        const logText = JSON.stringify(log);
        for (const secret of [USER_PIN, SO_PIN, WRONG_PIN, NEW_PIN, key]) {
          assert.ok(!logText.includes(secret), `the log shows ${secret}`);
        }

        if (engine === SCREENSHOT_ENGINE) {
          fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
          await page.screenshot({ path: SCREENSHOT, fullPage: true });
        }

        // Closed, the token answers no more until it is opened again.
        const after = await perform(page, "serial");
        assert.equal(after.state, "error");
        assert.match(after.text, /no open token/);
        assert.deepEqual(page.errors, []);
      });

      test(`${engine}: after a session, its success and error outputs meet WCAG 2 A and AA`, async () => {
        const states = await page.$$eval("output[data-state]", (all) => all.map((o) => o.dataset.state));
        assert.ok(states.includes("ok") && states.includes("error"), states.join());
        await assertAccessible(page, "after a session");
        assert.deepEqual(page.errors, []);
      });
    });

    describe("the demo page from the keyboard", () => {
      let page;

      before(async () => {
        page = await openPage(browser, `${web.origin}/demo/`);
        await page.waitForSelector('#status[data-state="connected"]');
      });

      /** Presses Tab until the control has the focus; fails if it never comes. */
      async function tabTo(id) {
        for (let i = 0; i < TAB_ORDER.length; i++) {
          await page.keyboard.press("Tab");
          if ((await activeId(page)) === id) return;
        }
        assert.fail(`${engine}: Tab never reached #${id}`);
      }

      async function typeInto(id, text) {
        await tabTo(id);
        await page.keyboard.press("Control+a");
        await page.keyboard.type(text);
      }

      /** Presses key on the focused control; resolves to the action's new answer. */
      async function press(key, action) {
        const rows = await page.locator("#log tr").count();
        await page.keyboard.press(key);
        // Each answer adds a row to the log: a repeated answer is a new one too.
        await page.waitForFunction((n) => document.querySelectorAll("#log tr").length > n, rows, {
          timeout: ACTION_WAIT_MS,
        });
        return answerOf(page, action);
      }

      test(`${engine}: Tab reaches every control in order, each with a visible focus ring`, async () => {
        const stops = [];
        for (let i = 0; i < TAB_ORDER.length; i++) {
          await page.keyboard.press("Tab");
          stops.push(
            await page.evaluate(() => {
              const e = document.activeElement;
              // A radio is drawn by its label: the ring is there.
              const drawn = e.type === "radio" ? e.labels[0] : e;
              const style = getComputedStyle(drawn);
              const ring =
                e.matches(":focus-visible") &&
                style.outlineStyle === "solid" &&
                Number.parseFloat(style.outlineWidth) >= 2;
              return ring ? e.id : `${e.id} (no focus ring)`;
            }),
          );
        }
        assert.deepEqual(stops, TAB_ORDER);
      });

      test(`${engine}: a session from the keyboard alone: find, open, verify, random`, async () => {
        // From the top of a fresh page.
        await page.reload();
        await page.waitForSelector('#status[data-state="connected"]');

        await typeInto("pid", PID);
        assert.deepEqual(await press("Enter", "find"), { state: "ok", text: `1 token with PID ${PID}` });
        await typeInto("position", "1");
        await tabTo("open");
        assert.deepEqual(await press("Space", "open"), { state: "ok", text: "Token 1 is open" });

        // The PIN kind is a radio group: arrows choose within it.
        await tabTo("kind-user");
        await page.keyboard.press("ArrowRight");
        assert.equal(await activeId(page), "kind-so");
        await typeInto("pin", SO_PIN);
        assert.deepEqual(await press("Enter", "verify"), { state: "ok", text: "SO PIN verified" });
        await page.keyboard.press("Shift+Tab");
        await page.keyboard.press("ArrowLeft");
        assert.equal(await activeId(page), "kind-user");
        await typeInto("pin", USER_PIN);
        await tabTo("verify");
        assert.deepEqual(await press("Enter", "verify"), { state: "ok", text: "User PIN verified" });

        // The button keeps the focus while it waits, so the same key draws again.
        await tabTo("random");
        const first = await press("Enter", "random");
        assert.equal(await activeId(page), "random");
        const second = await press("Enter", "random");
        for (const draw of [first, second]) {
          assert.equal(draw.state, "ok");
          assert.match(draw.text, HEX32);
        }
        assert.notEqual(first.text, second.text);
        assert.deepEqual(page.errors, []);
      });
    });

    describe("the client on the real service", () => {
      let page;

      before(async () => {
        page = await openPage(browser, `${web.origin}/blank.html`);
        await loadClient(page);
        assert.deepEqual(await connect(page), { ok: true, value: undefined });
      });

      after(async () => {
        await page?.evaluate(() => globalThis.client?.close());
      });

      test(`${engine}: failures of the token reject with kind token and its code`, async () => {
        assert.deepEqual(await call(page, `c.findToken("${PID}")`), { ok: true, value: 1 });
        // Every row: a call, the code it fails with, the meaning its message names.
        const FAILURES = [
          [`c.getSN()`, 2, "no open token"],
          [`c.openToken("${PID}", 2)`, 5, "no token at that position"],
          [`c.openToken("${PID}", 1).then(() => c.write(0, "x"))`, 1, "access denied"],
          [`c.genPID("seed")`, null, "no result code"],
          // The token at position 1 has another PID.
          [`c.openToken("FFFFFFFF", 1)`, 3, "refused parameter"],
        ];
        for (const [expression, code, meaning] of FAILURES) {
          const outcome = await call(page, expression);
          assert.equal(outcome.kind, "token", expression);
          assert.equal(outcome.code, code, expression);
          assert.ok(outcome.message.includes(meaning), `${expression}: ${outcome.message}`);
        }
      });

      test(`${engine}: overlapping calls each get their own answer`, async () => {
        assert.deepEqual(
          await call(page, `c.openToken("${PID}", 1).then(() => c.verify(0, "${USER_PIN}"))`),
          { ok: true, value: undefined },
        );
        // Above what the demo's session wrote: each read ends at its piece's end.
        const pieces = Array.from({ length: 8 }, (_, i) => [3000 + i * 50, `piece ${i} ${"·".repeat(i)}`]);
        const writes = pieces.map(([offset, text]) => `c.write(${offset}, ${JSON.stringify(text)})`);
        assert.deepEqual(await call(page, `Promise.all([${writes.join(", ")}])`), {
          ok: true,
          value: pieces.map(() => undefined),
        });
        const reads = pieces.map(([offset]) => `c.read(${offset}, 50)`);
        const outcome = await call(page, `Promise.all([c.getSN(), ${reads.join(", ")}, c.genRandom()])`);
        assert.equal(outcome.ok, true, outcome.message);
        const [serial, ...rest] = outcome.value;
        const random = rest.pop();
        assert.equal(serial, SERIAL);
        assert.deepEqual(rest, pieces.map(([, text]) => text));
        assert.match(random, HEX32);
      });

      test(`${engine}: a call pending when the page closes the connection rejects with kind closed`, async () => {
        const outcome = await page.evaluate(() => {
          const pending = globalThis.outcome(globalThis.client.genRandom());
          globalThis.client.close();
          return pending;
        });
        assert.equal(outcome.kind, "closed");
        assert.equal(outcome.method, "VL40_GenRandom");
        assert.deepEqual(page.errors, []);
      });
    });

    describe("a page from an origin the service does not admit", () => {
      const foreign = () => foreignOf[engine];
      test(`${engine}: the client gets kind connect; vl40d logs the 403`, async () => {
        const logFrom = service.log().length;
        const page = await openPage(browser, `${foreign().origin}/blank.html`);
        await loadClient(page);
        const outcome = await connect(page);
        assert.equal(outcome.kind, "connect");
        assert.ok(outcome.message.includes(`(${foreign().origin})`), outcome.message);
        assert.ok(outcome.message.includes(`vl40-token allow ${foreign().origin}`), outcome.message);
        await takeRefusals(page, SERVICE_URL);

        // The refusal names the origin and how to admit it: one line, the gate's
        // (the library's own line for the 403 is left out).
        const origin = foreign().origin.replaceAll(".", "\\.");
        const refusal = new RegExp(`refused a page from origin ${origin}: .*vl40-token allow ${origin}\n`);
        const logged = () => service.log().slice(logFrom);
        const deadline = Date.now() + LOG_WAIT_MS;
        while (!refusal.test(logged()) && Date.now() < deadline) {
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        assert.match(logged(), refusal);
        assert.deepEqual(page.errors, []);
      });

      test(`${engine}: the demo page says so, and meets WCAG 2 A and AA refused`, async () => {
        const page = await openPage(browser, `${foreign().origin}/demo/`);
        await page.waitForSelector('#status[data-state="disconnected"]');
        assert.match(await page.textContent("#connect-error"), /vl40-token allow/);
        // An action tried anyway answers with the connection's failure.
        const tried = await perform(page, "find");
        assert.equal(tried.state, "error");
        assert.match(tried.text, /Could not connect.*connect$/);
        await takeRefusals(page, SERVICE_URL, 2);
        await assertAccessible(page, "refused");
        assert.deepEqual(page.errors, []);
      });
    });
  });
}
