// The client in Chromium against a scripted service: what goes on the wire,
// and every way a call can fail.
import assert from "node:assert/strict";
import { once } from "node:events";
import net from "node:net";
import { after, before, beforeEach, describe, test } from "node:test";

import { WebSocketServer } from "ws";

import { begin, call, connect, launchBrowser, loadClient, openPage, serveWeb, settled } from "./harness.js";

const SHORT_TIMEOUT_MS = 300;

/** A stand-in for vl40d that records each request and answers as told. */
class ScriptedService {
  #server;
  #socket = null;
  #requests = [];
  #waiters = [];

  static async start() {
    const s = new ScriptedService();
    s.#server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    await once(s.#server, "listening");
    s.#server.on("connection", (socket) => {
      s.#socket = socket;
      socket.on("message", (data) => {
        const request = JSON.parse(String(data));
        const waiter = s.#waiters.shift();
        if (waiter) waiter(request);
        else s.#requests.push(request);
      });
    });
    return s;
  }

  get url() {
    return `ws://127.0.0.1:${this.#server.address().port}`;
  }

  nextRequest() {
    if (this.#requests.length > 0) return Promise.resolve(this.#requests.shift());
    return new Promise((resolve) => this.#waiters.push(resolve));
  }

  send(reply) {
    this.#socket.send(typeof reply === "string" ? reply : JSON.stringify(reply));
  }

  answer(request, result, response) {
    this.send({ MsgId: request.MsgId, Result: result, Response: response });
  }

  dropConnection() {
    this.#socket.close();
  }

  close() {
    for (const c of this.#server.clients) c.terminate();
    return new Promise((resolve) => this.#server.close(resolve));
  }
}

const syntaxReply = (reason) => ({ MsgId: "InvalidSyntax", Result: false, Response: reason });

let browser, web, service, page;

before(async () => {
  [browser, web, service] = await Promise.all([
    launchBrowser(),
    serveWeb("127.0.0.1"),
    ScriptedService.start(),
  ]);
  page = await openPage(browser, `${web.origin}/blank.html`);
  await loadClient(page);
});

after(async () => {
  await page?.evaluate(() => window.client?.close());
  await browser?.close();
  await Promise.all([web?.close(), service?.close()]);
});

describe("requests", () => {
  beforeEach(async () => {
    // Long enough for any answer here, short enough that a lost one fails fast.
    assert.deepEqual(await connect(page, { url: service.url, timeoutMs: 5000 }), {
      ok: true,
      value: undefined,
    });
  });

  // Each call, the request it must send, the service's text and what the call resolves to.
  const CASES = [
    ["c.findToken('0123ABCD')", "VL40_FindToken", ["0123ABCD"], "2", 2],
    ["c.openToken('0123ABCD', 1)", "VL40_OpenToken", ["0123ABCD", 1], "0", undefined],
    ["c.verify(1, '2222222222222222')", "VL40_Verify", [1, "2222222222222222"], "0", undefined],
    ["c.changeUserPIN('1111111111111111', '3333333333333333')", "VL40_ChangeUserPIN",
      ["1111111111111111", "3333333333333333"], "0", undefined],
    ["c.setKey(2, 'k\u00e9y')", "VL40_SetKey", [2, "k\u00e9y"], "0", undefined],
    // Lengths are UTF-8 bytes: é is two, ✓ three, a lone surrogate three.
    ["c.hmacMD5(1, 'h\u00e9llo \u2713')", "VL40_HMAC_MD5", [1, 10, "h\u00e9llo \u2713"],
      "0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"],
    ["c.read(10, 5)", "VL40_Read", [10, 5], "hello", "hello"],
    ["c.write(7, '\u65e5\u672c')", "VL40_Write", [7, 6, "\u65e5\u672c"], "0", undefined],
    ["c.write(0, 'a\\ud800')", "VL40_Write", [0, 4, "a\ud800"], "0", undefined],
    ["c.genPID('seed')", "VL40_GenPID", ["seed"], "1A2B3C4D", "1A2B3C4D"],
    ["c.setupToken(259, 2, 1)", "VL40_SetupToken", [259, 2, 1], "0", undefined],
    ["c.getSN()", "VL40_GetSN", undefined, "5654303030303031", "5654303030303031"],
    ["c.genRandom()", "VL40_GenRandom", undefined, "00FF", "00FF"],
    ["c.closeToken()", "VL40_CloseToken", undefined, "0", undefined],
  ];

  test("each method sends its parameters as JSON text and resolves to its answer", async () => {
    const ids = new Set();
    for (const [expression, method, params, response, expected] of CASES) {
      await begin(page, expression, expression);
      const request = await service.nextRequest();
      assert.equal(request.Method, method, expression);
      if (params === undefined) {
        assert.ok(!("Param" in request), `${expression} sent Param ${request.Param}`);
      } else {
        assert.equal(typeof request.Param, "string", expression);
        assert.deepEqual(JSON.parse(request.Param), params, expression);
      }
      assert.equal(typeof request.MsgId, "string");
      assert.ok(!ids.has(request.MsgId), `MsgId ${request.MsgId} used twice`);
      ids.add(request.MsgId);
      service.answer(request, true, response);
      assert.deepEqual(await settled(page, expression), { ok: true, value: expected }, expression);
    }
  });

  test("overlapping calls settle by id; stray and unreadable messages are ignored", async () => {
    await begin(page, "a", "c.read(0, 1)");
    await begin(page, "b", "c.read(1, 1)");
    const [a, b] = [await service.nextRequest(), await service.nextRequest()];
    service.send("not json");
    service.send({ MsgId: "no such request", Result: true, Response: "stray" });
    service.answer(b, true, "B");
    service.answer(a, true, "A");
    assert.deepEqual(await settled(page, "a"), { ok: true, value: "A" });
    assert.deepEqual(await settled(page, "b"), { ok: true, value: "B" });
  });
});

describe("failures", () => {
  beforeEach(async () => {
    assert.deepEqual(await connect(page, { url: service.url, timeoutMs: SHORT_TIMEOUT_MS }), {
      ok: true,
      value: undefined,
    });
  });

  // The service's failure text, the code the error carries and what its message must say.
  const TOKEN_FAILURES = [
    ["c.verify(0, '0')", "1", 1, "access denied (verify a PIN first)"],
    ["c.getSN()", "2", 2, "no open token"],
    ["c.findToken('x')", "3", 3, "refused parameter or unknown method"],
    ["c.verify(1, '0')", "4", 4, "PIN locked"],
    ["c.openToken('0123ABCD', 9)", "5", 5, "no token at that position"],
    ["c.hmacMD5(2, 'm')", "6", 6, "no key in that slot"],
    ["c.verify(0, '0')", "240", 240, "wrong PIN, or a command the token does not know"],
    ["c.verify(0, '0')", "241", 241, "wrong PIN, 1 try left"],
    ["c.verify(0, '0')", "244", 244, "wrong PIN, 4 tries left"],
    ["c.verify(0, '0')", "255", 255, "wrong PIN, 15 tries left"],
    ["c.genRandom()", "-110", -110, "USB error -110"],
    ["c.getSN()", "7", 7, "token error 7"],
    ["c.getSN()", "256", 256, "token error 256"],
    ["c.genPID('seed')", "", null, "no result code"],
  ];

  test("a refusal of the token rejects with kind token, its code and meaning", async () => {
    for (const [expression, response, code, meaning] of TOKEN_FAILURES) {
      await begin(page, expression, expression);
      const request = await service.nextRequest();
      service.answer(request, false, response);
      const outcome = await settled(page, expression);
      assert.equal(outcome.ok, false, expression);
      assert.ok(outcome.isVL40Error && outcome.isError, expression);
      assert.equal(outcome.name, "VL40Error");
      assert.equal(outcome.kind, "token", expression);
      assert.equal(outcome.code, code, `${expression} answered ${response}`);
      assert.equal(outcome.method, request.Method);
      assert.ok(outcome.message.includes(meaning), `${response}: ${outcome.message}`);
      assert.ok(outcome.message.startsWith(request.Method), outcome.message);
    }
  });

  test("a syntax rejection settles the oldest pending call only", async () => {
    const reason = "Invalid syntax, reason: message not have MsgId";
    await begin(page, "first", "c.getSN()");
    await begin(page, "second", "c.genRandom()");
    await begin(page, "third", "c.read(0, 2)");
    const [, second, third] = [
      await service.nextRequest(),
      await service.nextRequest(),
      await service.nextRequest(),
    ];
    service.send(syntaxReply(reason));
    service.answer(second, true, "RANDOM");
    service.answer(third, false, "2");
    assert.deepEqual(await settled(page, "first"), {
      ok: false,
      isVL40Error: true,
      isError: true,
      name: "VL40Error",
      kind: "syntax",
      code: null,
      method: "VL40_GetSN",
      reason,
      message: `VL40_GetSN was refused as malformed: ${reason}`,
    });
    assert.deepEqual(await settled(page, "second"), { ok: true, value: "RANDOM" });
    const outcome = await settled(page, "third");
    assert.equal(outcome.kind, "token");
    assert.equal(outcome.code, 2);
  });

  // However the late answer comes, it belongs to the call that gave up on it.
  const LATE_ANSWERS = [
    ["by its id", (late) => ({ MsgId: late.MsgId, Result: true, Response: "LATE" })],
    ["as a syntax rejection", () => syntaxReply("Invalid syntax, reason: Bad request")],
    ["as a failure", (late) => ({ MsgId: late.MsgId, Result: false, Response: "3" })],
  ];

  for (const [name, lateAnswer] of LATE_ANSWERS) {
    test(`an answer after its call timed out is dropped (${name})`, async () => {
      await begin(page, "slow", "c.getSN()");
      const late = await service.nextRequest();
      const timedOut = await settled(page, "slow");
      assert.equal(timedOut.kind, "timeout");
      assert.equal(timedOut.method, "VL40_GetSN");
      assert.match(timedOut.message, /no answer within 300 ms/);

      await begin(page, "next", "c.read(0, 4)");
      const next = await service.nextRequest();
      service.send(lateAnswer(late));
      service.answer(next, true, "NEXT");
      assert.deepEqual(await settled(page, "next"), { ok: true, value: "NEXT" });
    });
  }

  // Who ends the connection while two calls wait for their answers.
  const CLOSERS = [
    ["the page", () => page.evaluate(() => window.client.close())],
    ["the service", () => service.dropConnection()],
  ];

  for (const [who, closeIt] of CLOSERS) {
    test(`calls pending when ${who} closes the connection reject with kind closed`, async () => {
      await begin(page, "one", "c.getSN()");
      await begin(page, "two", "c.verify(0, '1111111111111111')");
      await service.nextRequest();
      await service.nextRequest();
      await closeIt();
      for (const [name, method] of [["one", "VL40_GetSN"], ["two", "VL40_Verify"]]) {
        const outcome = await settled(page, name);
        assert.equal(outcome.kind, "closed", name);
        assert.equal(outcome.method, method);
      }
      // Calls after the close fail at once, without a timeout.
      const startedAt = Date.now();
      const later = await call(page, "c.genRandom()");
      assert.equal(later.kind, "closed");
      assert.ok(Date.now() - startedAt < SHORT_TIMEOUT_MS, "waited for a closed socket");
    });
  }

  test("a connection that cannot be opened rejects with kind connect and what to check", async () => {
    // A port that was free a moment ago: nothing listens there.
    const probe = net.createServer().listen(0, "127.0.0.1");
    await once(probe, "listening");
    const port = probe.address().port;
    await new Promise((resolve) => probe.close(resolve));

    const outcome = await connect(page, { url: `ws://127.0.0.1:${port}` });
    assert.equal(outcome.ok, false);
    assert.ok(outcome.isVL40Error && outcome.isError);
    assert.equal(outcome.kind, "connect");
    assert.equal(outcome.method, null);
    for (const needle of [
      `ws://127.0.0.1:${port}`,
      "vl40d is running",
      web.origin,
      "VL40D_ALLOWED_ORIGINS",
      "local network access",
      "https",
    ]) {
      assert.ok(outcome.message.includes(needle), `"${needle}" missing from: ${outcome.message}`);
    }
  });
});

test("the page saw no uncaught errors", () => {
  assert.deepEqual(page.errors, []);
});
