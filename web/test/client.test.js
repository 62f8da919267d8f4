// The client against a scripted service, in Chromium, in Firefox and in Node
// itself (over its own WebSocket): what goes on the wire, what is refused
// before it, and every way a call can fail.
import assert from "node:assert/strict";
import { once } from "node:events";
import net from "node:net";
import { after, before, beforeEach, describe, test } from "node:test";

import { WebSocketServer } from "ws";

import {
  ENGINES,
  begin,
  call,
  connect,
  launchAll,
  loadClient,
  nodeRealm,
  openPage,
  serveWeb,
  settled,
  takeRefusals,
} from "./harness.js";

const SHORT_TIMEOUT_MS = 300;
const REALMS = [...ENGINES, "node"];

/** A stand-in for vl40d that records each request and answers as told. */
class ScriptedService {
  #server;
  #socket = null;
  // The connection's TCP socket, under the WebSocket.
  #stream = null;
  #requests = [];
  #waiters = [];

  static async start() {
    const s = new ScriptedService();
    s.#server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    await once(s.#server, "listening");
    s.#server.on("connection", (socket, request) => {
      // What an earlier connection sent unanswered belongs to an earlier test.
      s.#socket = socket;
      s.#stream = request.socket;
      s.#requests = [];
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

  /** Ends the connection with a close frame of this code and reason. */
  closeWith(code, reason) {
    this.#socket.close(code, reason);
  }

  /**
   * Sends the close frame but reads nothing more, so the connection is not
   * torn down underneath: the page's socket stays closing, its close event
   * not yet fired. Returns a function that lets the connection end.
   */
  closeAndHold(code, reason) {
    this.#socket.close(code, reason);
    this.#stream.pause();
    return () => this.#stream.resume();
  }

  close() {
    for (const c of this.#server.clients) c.terminate();
    return new Promise((resolve) => this.#server.close(resolve));
  }
}

const syntaxReply = (reason) => ({ MsgId: "InvalidSyntax", Result: false, Response: reason });

let web, service, browsers;

before(async () => {
  browsers = launchAll();
  [web, service] = await Promise.all([serveWeb("127.0.0.1"), ScriptedService.start()]);
});

after(async () => {
  await Promise.all([browsers?.closeAll(), web?.close(), service?.close()]);
});

for (const engine of REALMS) {
  describe(engine, () => {
    let browser, page;

    before(async () => {
      if (engine === "node") {
        page = nodeRealm();
      } else {
        browser = await browsers.get(engine);
        page = await openPage(browser, `${web.origin}/blank.html`);
      }
      await loadClient(page);
    });

    after(async () => {
      await page?.evaluate(() => globalThis.client?.close());
      await browser?.close();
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
        ["c.setupToken(3, 2, 1)", "VL40_SetupToken", [3, 2, 1], "0", undefined],
        ["c.getSN()", "VL40_GetSN", undefined, "5654303030303031", "5654303030303031"],
        ["c.genRandom()", "VL40_GenRandom", undefined, "00FF", "00FF"],
        ["c.closeToken()", "VL40_CloseToken", undefined, "0", undefined],
      ];

      // Calls at the edges of what the service takes: either the request sent,
      // or the error and the argument it names. The service would take offset
      // 65 536 as 0 and setup value 259 as 3: the client refuses them instead.
      const ARGUMENTS = [
        // Storage: a transfer of at most 60 bytes within 6144.
        ["c.read(6084, 60)", ["VL40_Read", [6084, 60]]],
        ["c.read(6144, 0)", ["VL40_Read", [6144, 0]]],
        ["c.read(6085, 60)", RangeError, "offset"],
        ["c.read(65536, 1)", RangeError, "offset"],
        ["c.read(-1, 1)", RangeError, "offset"],
        ["c.read(0.5, 1)", RangeError, "offset"],
        ["c.read('0', 1)", TypeError, "offset"],
        ["c.read(0, 61)", RangeError, "length"],
        ["c.read(0, -1)", RangeError, "length"],
        ["c.read(0, NaN)", RangeError, "length"],
        ["c.read(0)", TypeError, "length"],
        ["c.write(6143, 'x')", ["VL40_Write", [6143, 1, "x"]]],
        ["c.write(6084, '\u00e9'.repeat(30))", ["VL40_Write", [6084, 60, "\u00e9".repeat(30)]]],
        ["c.write(6144, 'x')", RangeError, "offset"],
        ["c.write(65536, 'x')", RangeError, "offset"],
        ["c.write(6085, '\u00e9'.repeat(30))", RangeError, "offset"],
        ["c.write(0, '\u00e9'.repeat(30) + 'x')", RangeError, "data"],
        ["c.write(0, '')", RangeError, "data"],
        ["c.write(0, 5)", TypeError, "data"],
        // Key slots 1 to 8, keys of at most 32 bytes, HMAC messages of at most 51.
        ["c.setKey(8, 'k'.repeat(32))", ["VL40_SetKey", [8, "k".repeat(32)]]],
        ["c.setKey(1, 'k'.repeat(33))", RangeError, "key"],
        ["c.setKey(0, 'k')", RangeError, "slot"],
        ["c.setKey(257, 'k')", RangeError, "slot"],
        ["c.setKey(1, null)", TypeError, "key"],
        ["c.hmacMD5(1, '\u2713'.repeat(17))", ["VL40_HMAC_MD5", [1, 51, "\u2713".repeat(17)]]],
        ["c.hmacMD5(8, '')", ["VL40_HMAC_MD5", [8, 0, ""]]],
        ["c.hmacMD5(1, '\u2713'.repeat(17) + 'm')", RangeError, "message"],
        ["c.hmacMD5(9, 'm')", RangeError, "slot"],
        ["c.hmacMD5('1', 'm')", TypeError, "slot"],
        // PIN kinds 0 and 1; a PIN of 16 hex digits, exactly so for a change.
        ["c.verify(1, 'abcdef0123456789')", ["VL40_Verify", [1, "abcdef0123456789"]]],
        // The service reads the first 16 characters of a PIN to verify.
        ["c.verify(0, '1111111111111111 ')", ["VL40_Verify", [0, "1111111111111111 "]]],
        ["c.verify(2, '1111111111111111')", RangeError, "kind"],
        ["c.verify(-1, '1111111111111111')", RangeError, "kind"],
        ["c.verify(0, '111111111111111')", RangeError, "pin"],
        ["c.verify(0, '111111111111111G')", RangeError, "pin"],
        ["c.verify(0, 1111111111111111)", TypeError, "pin"],
        ["c.changeUserPIN('1111111111111111', '3333333333333333 ')", RangeError, "next"],
        ["c.changeUserPIN('111111111111111x', '3333333333333333')", RangeError, "current"],
        // Setup halves 0 to 15, the flag 0 or 1.
        ["c.setupToken(15, 15, 0)", ["VL40_SetupToken", [15, 15, 0]]],
        ["c.setupToken(259, 2, 1)", RangeError, "high"],
        ["c.setupToken(0, 16, 0)", RangeError, "low"],
        ["c.setupToken(0, 0, 2)", RangeError, "flag"],
        ["c.setupToken(0, 0, true)", TypeError, "flag"],
        // PIDs of 8 hex digits, positions from 1, seeds of at most 51 bytes.
        ["c.findToken('abcdef01')", ["VL40_FindToken", ["abcdef01"]]],
        ["c.findToken('0123ABC')", RangeError, "pid"],
        ["c.findToken('0123ABCG')", RangeError, "pid"],
        ["c.findToken(0x0123abcd)", TypeError, "pid"],
        ["c.openToken('0123ABCD', 1)", ["VL40_OpenToken", ["0123ABCD", 1]]],
        ["c.openToken('0123ABCD', 0)", RangeError, "position"],
        ["c.openToken('0123ABCD', '1')", TypeError, "position"],
        ["c.openToken('0123ABCD9', 1)", RangeError, "pid"],
        ["c.genPID('s'.repeat(51))", ["VL40_GenPID", ["s".repeat(51)]]],
        ["c.genPID('s'.repeat(52))", RangeError, "seed"],
      ];

      test(`${engine}: each method sends its parameters as JSON text and resolves to its answer`, async () => {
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

      test(`${engine}: overlapping calls settle by id; stray and unreadable messages are ignored`, async () => {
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

      test(`${engine}: out-of-range arguments are refused, named, before anything is sent`, async () => {
        for (const [expression, expected, argument] of ARGUMENTS) {
          const method = /^c\.(\w+)\(/.exec(expression)[1];
          await begin(page, expression, expression);
          if (Array.isArray(expected)) {
            // At the edge, yet inside: sent as it is.
            const request = await service.nextRequest();
            assert.deepEqual([request.Method, JSON.parse(request.Param)], expected, expression);
            service.answer(request, true, "0");
            assert.equal((await settled(page, expression)).ok, true, expression);
            continue;
          }
          const outcome = await settled(page, expression);
          assert.equal(outcome.ok, false, expression);
          assert.equal(outcome.name, expected.name, `${expression}: ${outcome.message}`);
          assert.ok(outcome.isError && !outcome.isVL40Error, expression);
          assert.ok(
            outcome.message.startsWith(`${method}: ${argument} must be `),
            `${expression}: ${outcome.message}`,
          );
          // A PIN or a key is never quoted back into a message that may be logged.
          assert.doesNotMatch(outcome.message, /[0-9A-Fa-f]{12}|kkkk/, expression);
        }
        // Requests keep their order: had a refused call gone out, it would come before this one.
        await begin(page, "last", "c.getSN()");
        assert.equal((await service.nextRequest()).Method, "VL40_GetSN");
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
        ["c.verify(0, '0000000000000000')", "1", 1, "access denied (verify a PIN first)"],
        ["c.getSN()", "2", 2, "no open token"],
        ["c.findToken('FFFFFFFF')", "3", 3, "refused parameter or unknown method"],
        ["c.verify(1, '0000000000000000')", "4", 4, "PIN locked"],
        ["c.openToken('0123ABCD', 9)", "5", 5, "no token at that position"],
        ["c.hmacMD5(2, 'm')", "6", 6, "no key in that slot"],
        ["c.verify(0, '0000000000000000')", "240", 240, "wrong PIN, or a command the token does not know"],
        ["c.verify(0, '0000000000000000')", "241", 241, "wrong PIN, 1 try left"],
        ["c.verify(0, '0000000000000000')", "244", 244, "wrong PIN, 4 tries left"],
        ["c.verify(0, '0000000000000000')", "255", 255, "wrong PIN, 15 tries left"],
        ["c.findToken('0123ABCD')", "-110", -110, "timed out: the token did not answer in time"],
        ["c.genRandom()", "-5", -5, "USB error -5"],
        ["c.getSN()", "7", 7, "token error 7"],
        ["c.getSN()", "256", 256, "token error 256"],
        ["c.genPID('seed')", "", null, "no result code"],
      ];

      test(`${engine}: a refusal of the token rejects with kind token, its code and meaning`, async () => {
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

      test(`${engine}: a syntax rejection settles the oldest pending call only`, async () => {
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
        test(`${engine}: an answer after its call timed out is dropped (${name})`, async () => {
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
        ["the page", () => page.evaluate(() => globalThis.client.close())],
        ["the service", () => service.dropConnection()],
      ];

      for (const [who, closeIt] of CLOSERS) {
        test(`${engine}: calls pending when ${who} closes the connection reject with kind closed`, async () => {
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

      // How the service ends a connection while two calls wait: the kind of the
      // calls' errors, and what their messages (and those of calls made after
      // the close) must say and must not. ORIGIN stands for the page's origin,
      // and stays as it is in Node, which has no page.
      const CLOSES = [
        [1008, "the user refused this site", "denied",
          ["the user refused this site", "`vl40-token forget ORIGIN`"], ["the service said", "again"]],
        // A site list's deny: the service's own words come along.
        [1008, "the site was denied", "denied",
          ["the user refused this site", '(the service said "the site was denied")',
            "`vl40-token forget ORIGIN`"], ["again"]],
        [1008, "", "denied", ["the user refused this site", "`vl40-token forget ORIGIN`"], ["the service said"]],
        // Nothing was recorded: there is nothing to forget.
        [1008, "nobody answered on the desktop", "denied",
          ["nobody answered the question on the desktop", "reconnecting later asks again"], ["forget", "refused"]],
        [1008, "too many requests while waiting for the user", "denied",
          ["sent too many requests while the user was asked", "wait for the answer"], ["forget", "refused"]],
        // A connection that asked nothing is let go: no refusal at all.
        [1008, "nothing was asked", "closed", ["had sent nothing", "connect again"], ["forget", "refused"]],
        // Only 1008 is a refusal, whatever the reason says.
        [1000, "", "closed", ["the connection"], ["forget", "refused"]],
        [1001, "going away", "closed", ["the connection"], ["forget", "refused"]],
        [1011, "the user refused this site", "closed", ["the connection"], ["forget", "refused"]],
      ];

      for (const [code, reason, kind, says, neverSays] of CLOSES) {
        test(`${engine}: a close with ${code} "${reason}" rejects waiting and later calls with kind ${kind}`, async () => {
          const origin = engine === "node" ? "ORIGIN" : web.origin;
          const site = engine === "node" ? "this site" : `this site (${origin})`;
          await begin(page, "one", "c.getSN()");
          await begin(page, "two", "c.verify(0, '1111111111111111')");
          await service.nextRequest();
          await service.nextRequest();
          service.closeWith(code, reason);
          const outcomes = [await settled(page, "one"), await settled(page, "two")];
          // Made after the close: rejected at once, for the same cause.
          const startedAt = Date.now();
          outcomes.push(await call(page, "c.genRandom()"));
          assert.ok(Date.now() - startedAt < SHORT_TIMEOUT_MS, "waited for a closed socket");

          const methods = ["VL40_GetSN", "VL40_Verify", "VL40_GenRandom"];
          outcomes.forEach((outcome, i) => {
            const { message } = outcome;
            assert.ok(outcome.isVL40Error, message);
            assert.equal(outcome.kind, kind, message);
            assert.equal(outcome.method, methods[i]);
            assert.equal(outcome.reason, kind === "denied" ? reason : null);
            assert.ok(message.startsWith(`${methods[i]} failed: `), message);
            for (const needle of says) {
              const text = needle.replace("ORIGIN", origin);
              assert.ok(message.includes(text), `"${text}" missing from: ${message}`);
            }
            for (const needle of neverSays) assert.ok(!message.includes(needle), `"${needle}" in: ${message}`);
            if (kind === "denied") assert.ok(message.includes(site), `"${site}" missing from: ${message}`);
          });
        });
      }

      // Firefox fires the close event as soon as the close frame arrives, so
      // it has no such time; Chromium and Node wait for the connection's end.
      const noClosingTime = engine === "firefox" && "Firefox's socket is never closing for long";
      test(`${engine}: a call made while the service's 1008 close is under way waits for it and says denied`, { skip: noClosingTime }, async () => {
        // The client's socket, to see when it is closing.
        await page.evaluate(() => {
          const t = globalThis;
          t.NativeWebSocket ??= t.WebSocket;
          t.WebSocket = class extends t.NativeWebSocket {
            constructor(...args) {
              super(...args);
              t.lastSocket = this;
            }
          };
        });
        try {
          assert.equal((await connect(page, { url: service.url, timeoutMs: 5000 })).ok, true);
          await begin(page, "before", "c.getSN()");
          await service.nextRequest();
          const release = service.closeAndHold(1008, "the user refused this site");
          const state = await page.evaluate(async () => {
            while (globalThis.lastSocket.readyState === 1 /* OPEN */) {
              await new Promise((resolve) => setTimeout(resolve, 10));
            }
            return globalThis.lastSocket.readyState;
          });
          assert.equal(state, 2 /* CLOSING */);
          await begin(page, "during", "c.genRandom()");
          // The socket has not closed yet, so neither call may have settled.
          const first = await page.evaluate(() =>
            Promise.race([
              globalThis.pending.get("before"),
              globalThis.pending.get("during"),
              new Promise((resolve) => setTimeout(() => resolve("none"), 200)),
            ]),
          );
          assert.equal(first, "none", JSON.stringify(first));
          release();
          for (const [name, method] of [["before", "VL40_GetSN"], ["during", "VL40_GenRandom"]]) {
            const outcome = await settled(page, name);
            assert.equal(outcome.kind, "denied", `${name}: ${outcome.message}`);
            assert.equal(outcome.method, method);
          }
        } finally {
          await page.evaluate(() => {
            globalThis.WebSocket = globalThis.NativeWebSocket;
          });
        }
      });

      test(`${engine}: a connection that cannot be opened rejects with kind connect and what to check`, async () => {
        // A port that was free a moment ago: nothing listens there.
        const probe = net.createServer().listen(0, "127.0.0.1");
        await once(probe, "listening");
        const port = probe.address().port;
        await new Promise((resolve) => probe.close(resolve));

        const url = `ws://127.0.0.1:${port}`;
        const outcome = await connect(page, { url });
        assert.equal(outcome.ok, false);
        assert.ok(outcome.isVL40Error && outcome.isError);
        assert.equal(outcome.kind, "connect");
        assert.equal(outcome.method, null);
        await takeRefusals(page, url);
        for (const needle of [
          url,
          "vl40d is running",
          // Node has no page, hence no origin to name.
          engine === "node" ? "this page's origin" : `this page's origin (${web.origin})`,
          "vl40-token allow",
          "local network access",
          "https",
        ]) {
          assert.ok(outcome.message.includes(needle), `"${needle}" missing from: ${outcome.message}`);
        }
      });
    });

    test(`${engine}: the page saw no uncaught errors`, () => {
      assert.deepEqual(page.errors, []);
    });
  });
}
