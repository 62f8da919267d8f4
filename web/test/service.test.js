// The demo page and the client in Chromium against the real vl40d over the
// virtual token. The service's port is fixed: one such run at a time.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  REPO_ROOT,
  call,
  connect,
  launchBrowser,
  loadClient,
  openPage,
  serveWeb,
  startService,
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
const SCREENSHOT =
  process.env.VL40_DEMO_SCREENSHOT ?? path.join(REPO_ROOT, "docs", "demo.png");
const HEX32 = /^[0-9A-F]{32}$/;
const LOG_WAIT_MS = 5000;

let service, browser, web, foreign;

before(async () => {
  service = await startService({ vtoken: `tries=${TRIES}` });
  [browser, web, foreign] = await Promise.all([
    launchBrowser(),
    serveWeb("127.0.0.1"),
    serveWeb(FOREIGN_HOST),
  ]);
});

after(async () => {
  await browser?.close();
  await Promise.all([web?.close(), foreign?.close()]);
  if (service) {
    const ranThrough = service.running();
    await service.stop();
    assert.deepEqual(service.faults(), [], service.log());
    assert.ok(ranThrough, `vl40d ended during the tests:\n${service.log()}`);
  }
});

describe("the demo page", () => {
  let page;

  before(async () => {
    page = await openPage(browser, `${web.origin}/demo/`);
  });

  /** Clicks an action's button; resolves to its output once the answer is shown. */
  async function perform(action) {
    await page.click(`#${action}`);
    const output = page.locator(`#${action}-out`);
    await page.waitForFunction(
      (id) => ["ok", "error"].includes(document.getElementById(id).dataset.state),
      `${action}-out`,
    );
    return { state: await output.getAttribute("data-state"), text: await output.textContent() };
  }

  async function verify(kind, pin) {
    await page.click(kind === 0 ? 'label[for="kind-user"]' : 'label[for="kind-so"]');
    await page.fill("#pin", pin);
    return perform("verify");
  }

  test("connects to the service on load", async () => {
    await page.waitForSelector('#status[data-state="connected"]');
    assert.equal(await page.isHidden("#connect-error"), true);
  });

  test("runs a whole session: every action's answer shown next to it", async () => {
    await page.fill("#pid", PID);
    assert.deepEqual(await perform("find"), { state: "ok", text: `1 token with PID ${PID}` });
    await page.fill("#position", "1");
    assert.deepEqual(await perform("open"), { state: "ok", text: "Token 1 is open" });
    assert.deepEqual(await perform("serial"), { state: "ok", text: `Serial ${SERIAL}` });

    // A changed user PIN is the one that verifies; then the old one comes back.
    for (const [current, next] of [[USER_PIN, NEW_PIN], [NEW_PIN, USER_PIN]]) {
      await page.fill("#pin-current", current);
      await page.fill("#pin-new", next);
      assert.deepEqual(await perform("changepin"), { state: "ok", text: "User PIN changed" });
      assert.deepEqual(await verify(0, next), { state: "ok", text: "User PIN verified" });
    }

    // Storage: the length sent is the text's UTF-8 length, and it reads back whole.
    const stored = "Hello from the page ✓";
    const bytes = Buffer.byteLength(stored);
    await page.fill("#write-offset", "100");
    await page.fill("#write-data", stored);
    assert.deepEqual(await perform("write"), {
      state: "ok",
      text: `Wrote ${bytes} bytes at offset 100`,
    });
    await page.fill("#read-offset", "100");
    await page.fill("#read-length", String(bytes));
    assert.deepEqual(await perform("read"), { state: "ok", text: `Read “${stored}”` });

    // A key is stored under the SO PIN, used under the user PIN.
    const key = "a key of the page";
    const message = "the quick brown fox — über";
    assert.deepEqual(await verify(1, SO_PIN), { state: "ok", text: "SO PIN verified" });
    await page.fill("#key-slot", "1");
    await page.fill("#key", key);
    assert.deepEqual(await perform("setkey"), { state: "ok", text: "Key stored in slot 1" });
    assert.deepEqual(await verify(0, USER_PIN), { state: "ok", text: "User PIN verified" });
    await page.fill("#message", message);
    const digest = crypto.createHmac("md5", key).update(message).digest("hex").toUpperCase();
    assert.deepEqual(await perform("hmac"), { state: "ok", text: `HMAC ${digest}` });

    const draws = [];
    for (let i = 0; i < 2; i++) {
      const { state, text } = await perform("random");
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

    assert.deepEqual(await perform("close"), { state: "ok", text: "Token closed" });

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

    fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
    await page.screenshot({ path: SCREENSHOT, fullPage: true });

    // Closed, the token answers no more until it is opened again.
    const after = await perform("serial");
    assert.equal(after.state, "error");
    assert.match(after.text, /no open token/);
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
    await page?.evaluate(() => window.client?.close());
  });

  test("failures of the token reject with kind token and its code", async () => {
    assert.deepEqual(await call(page, `c.findToken("${PID}")`), { ok: true, value: 1 });
    // Every row: a call, the code it fails with, the meaning its message names.
    const FAILURES = [
      [`c.getSN()`, 2, "no open token"],
      [`c.openToken("${PID}", 2)`, 5, "no token at that position"],
      [`c.openToken("${PID}", 1).then(() => c.write(0, "x"))`, 1, "access denied"],
      [`c.genPID("seed")`, null, "no result code"],
      [`c.read(0, 61)`, 3, "refused parameter"],
    ];
    for (const [expression, code, meaning] of FAILURES) {
      const outcome = await call(page, expression);
      assert.equal(outcome.kind, "token", expression);
      assert.equal(outcome.code, code, expression);
      assert.ok(outcome.message.includes(meaning), `${expression}: ${outcome.message}`);
    }
  });

  test("overlapping calls each get their own answer", async () => {
    assert.deepEqual(await call(page, `c.verify(0, "${USER_PIN}")`), { ok: true, value: undefined });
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

  test("a call pending when the page closes the connection rejects with kind closed", async () => {
    const outcome = await page.evaluate(() => {
      const pending = window.outcome(window.client.genRandom());
      window.client.close();
      return pending;
    });
    assert.equal(outcome.kind, "closed");
    assert.equal(outcome.method, "VL40_GenRandom");
    assert.deepEqual(page.errors, []);
  });
});

test("a page from an origin the service does not admit gets kind connect; vl40d logs the 403", async () => {
  const page = await openPage(browser, `${foreign.origin}/blank.html`);
  await loadClient(page);
  const outcome = await connect(page);
  assert.equal(outcome.kind, "connect");
  assert.ok(outcome.message.includes(`(${foreign.origin})`), outcome.message);
  assert.ok(outcome.message.includes("VL40D_ALLOWED_ORIGINS"), outcome.message);

  // The refusal names the origin; the handshake's end, on the lines after it, the status.
  const refusal = new RegExp(
    `refused a page from origin ${foreign.origin.replaceAll(".", "\\.")}\n(.*\n){0,3}.*HTTP error: 403`,
  );
  const deadline = Date.now() + LOG_WAIT_MS;
  while (!refusal.test(service.log()) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.match(service.log(), refusal);
  assert.deepEqual(page.errors, []);
});
