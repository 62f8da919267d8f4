// A promise per token method over one WebSocket to the local vl40d service.
// No build step and no dependencies: a page imports this file as it is.

const DEFAULT_URL = "ws://127.0.0.1:1237";
// A request of a site the user has not yet decided on waits while the service
// asks on the desktop, for up to 60 s; once admitted, a request ends within
// 25 s, the wait for the token lock included. Above both, so a call is never
// given up while the user is still reading the question.
const DEFAULT_TIMEOUT_MS = 90000;
// The close code the service ends a connection with when the site may not use
// the token: the user refused it, a site list denies it, nobody answered the
// desktop question, or the page sent too much while the user was asked.
const POLICY_VIOLATION = 1008;
// The service's close reasons; those but the first are no refusal by the user.
const USER_REFUSED = "the user refused this site";
const NOBODY_ANSWERED = "nobody answered on the desktop";
const TOO_MANY_WAITING = "too many requests while waiting for the user";
// Not a refusal: a connection of an undecided site that sent nothing within a
// few seconds is let go, so that it keeps no other site's page out.
const NOTHING_ASKED = "nothing was asked";
// The id the service puts on a rejection of a malformed request; such a reply
// cannot name the request it answers.
const SYNTAX_ID = "InvalidSyntax";
// A method without parameters sends no "Param" at all.
const NO_PARAMS = undefined;
const PIN_TRIES_BASE = 240;
const PIN_TRIES_LAST = 255;
// The service's request ran out of time (a slow or stuck token, or another
// program holding the token lock). A find whose time ran out before it found
// any token answers it too, so the page never takes it for "no such token".
const TIMED_OUT = -110;

const CODE_MEANINGS = new Map([
  [1, "access denied (verify a PIN first)"],
  [2, "no open token"],
  [3, "refused parameter or unknown method"],
  [4, "PIN locked"],
  [5, "no token at that position"],
  [6, "no key in that slot"],
  [TIMED_OUT, "timed out: the token did not answer in time"],
  [PIN_TRIES_BASE, "wrong PIN, or a command the token does not know"],
]);

function meaningOf(code) {
  if (code === null) return "no result code given";
  if (CODE_MEANINGS.has(code)) return CODE_MEANINGS.get(code);
  if (code > PIN_TRIES_BASE && code <= PIN_TRIES_LAST) {
    const left = code - PIN_TRIES_BASE;
    return `wrong PIN, ${left} ${left === 1 ? "try" : "tries"} left`;
  }
  if (code < 0) return `USB error ${code}`;
  return `token error ${code}`;
}

/** Every failure of a call or of a connection. `kind` says which. */
export class VL40Error extends Error {
  constructor(kind, message, { code = null, method = null, reason = null } = {}) {
    super(message);
    this.name = "VL40Error";
    this.kind = kind;
    this.code = code;
    this.method = method;
    this.reason = reason;
  }
}

function tokenError(method, response) {
  const code = /^-?\d+$/.test(response) ? Number(response) : null;
  const detail = code === null && response !== "" ? ` (the service said "${response}")` : "";
  const suffix = code === null ? "" : ` (code ${code})`;
  return new VL40Error("token", `${method} failed: ${meaningOf(code)}${suffix}${detail}.`, {
    code,
    method,
  });
}

/** The page's origin, or null where there is none to name (Node, a sandboxed frame). */
function pageOrigin() {
  const origin = globalThis.location?.origin;
  return origin && origin !== "null" ? origin : null;
}

function connectError(url, detail) {
  const origin = pageOrigin();
  const known = origin !== null;
  const page = known ? `this page's origin (${origin})` : "this page's origin";
  return new VL40Error(
    "connect",
    `Could not connect to the VL40 service at ${url}${detail ? ` (${detail})` : ""}. ` +
      `Check that vl40d is running, and that ${page} is admitted: loopback pages are, ` +
      `others must be allowed by the user (vl40-token allow ${known ? origin : "ORIGIN"}). ` +
      `In Chromium-based browsers from ` +
      `version 147, a page on a public origin also needs the user's "local network access" ` +
      `permission and must itself be served over https; a plain-http public page cannot ` +
      `reach the service at all.`,
  );
}

/** A call ended by the service's close with code 1008; reason is the close's. */
function deniedError(method, reason) {
  const origin = pageOrigin();
  const site = origin === null ? "this site" : `this site (${origin})`;
  let what;
  if (reason === NOBODY_ANSWERED) {
    // Nothing was recorded: the next connection puts the question again.
    what =
      `nobody answered the question on the desktop whether ${site} may use the VL40 token; ` +
      `reconnecting later asks again`;
  } else if (reason === TOO_MANY_WAITING) {
    // Not the user's doing, so forgetting a decision would not help.
    what =
      `${site} sent too many requests while the user was asked whether it may use the VL40 ` +
      `token; reconnect, and wait for the answer before sending more`;
  } else {
    // The user's refusal, or a site list that denies the site: the service's
    // own words tell them apart.
    const said = reason && reason !== USER_REFUSED ? ` (the service said "${reason}")` : "";
    what =
      `the user refused ${site} the use of the VL40 token${said}; ` +
      `running \`vl40-token forget ${origin ?? "ORIGIN"}\` on the user's computer undoes that`;
  }
  return new VL40Error("denied", `${method} failed: ${what}.`, { method, reason });
}

const utf8 = new TextEncoder();
// The service counts bytes; lone surrogates count as the three bytes both the
// encoder and the service give them.
const byteLength = (text) => utf8.encode(text).length;

// What the service accepts. It reads an offset modulo 65 536 and a setup value
// modulo 256, so a page's out-of-range number would not be refused there but
// would act on another place: offset 65 536 overwrites offset 0. Everything
// outside these ranges is refused here, before it is sent.
const STORAGE_BYTES = 6144;
const TRANSFER_MAX_BYTES = 60;
const HMAC_MESSAGE_MAX_BYTES = 51;
const SEED_MAX_BYTES = 51;
const KEY_MAX_BYTES = 32;
const KEY_SLOT_FIRST = 1;
const KEY_SLOT_LAST = 8;
const SETUP_HALF_MAX = 15;
// The service reads a position as a signed 32-bit integer.
const POSITION_MAX = 2 ** 31 - 1;
const PID_TEXT = /^[0-9A-Fa-f]{8}$/;
const PIN_TEXT = /^[0-9A-Fa-f]{16}$/;
// A verification reads the first 16 characters only.
const PIN_PREFIX = /^[0-9A-Fa-f]{16}/;

const typeName = (value) => (value === null ? "null" : typeof value);

function integerArg(method, name, value, min, max) {
  if (typeof value !== "number") {
    throw new TypeError(`${method}: ${name} must be a number, not ${typeName(value)}.`);
  }
  if (!Number.isInteger(value) || value < min || value > max) {
    throw new RangeError(`${method}: ${name} must be an integer from ${min} to ${max}, not ${value}.`);
  }
  return value;
}

function textArg(method, name, value) {
  if (typeof value !== "string") {
    throw new TypeError(`${method}: ${name} must be a string, not ${typeName(value)}.`);
  }
  return value;
}

/** The text's UTF-8 length, which is what the service counts. */
function bytesArg(method, name, value, min, max) {
  const length = byteLength(textArg(method, name, value));
  if (length < min || length > max) {
    const range = min === 0 ? `at most ${max}` : `${min} to ${max}`;
    throw new RangeError(`${method}: ${name} must be ${range} bytes in UTF-8, not ${length}.`);
  }
  return length;
}

// PINs are never quoted back: an error message may end up in a log.
function patternArg(method, name, value, pattern, what, quote) {
  if (!pattern.test(textArg(method, name, value))) {
    const shown = quote ? `, not "${value}"` : "";
    throw new RangeError(`${method}: ${name} must be ${what}${shown}.`);
  }
  return value;
}

const pidArg = (method, pid) => patternArg(method, "pid", pid, PID_TEXT, "8 hex digits", true);
const slotArg = (method, slot) => integerArg(method, "slot", slot, KEY_SLOT_FIRST, KEY_SLOT_LAST);

/** The bytes from offset on, length of them, must lie within the token's storage. */
function storageArgs(method, offset, length) {
  integerArg(method, "offset", offset, 0, STORAGE_BYTES);
  if (offset + length > STORAGE_BYTES) {
    const bytes = `${length} byte${length === 1 ? "" : "s"}`;
    throw new RangeError(
      `${method}: offset must be at most ${STORAGE_BYTES - length} for ${bytes} ` +
        `(storage ends at ${STORAGE_BYTES}), not ${offset}.`,
    );
  }
}

/**
 * One connection to vl40d. A call whose arguments the service would refuse or
 * misread rejects with a TypeError or RangeError that names the argument, and
 * sends nothing.
 */
export class VL40Client {
  #ws;
  #timeoutMs;
  #nextId = 1;
  // Requests in the order they were sent, answered or given up or not yet:
  // the service answers in that order, and a rejection of a malformed request
  // (which carries no usable id) belongs to the oldest one still waiting.
  // A request that timed out stays here, marked, until its reply comes, so
  // that the late reply is dropped instead of settling a later request.
  #queue = [];
  #closed = false;
  // The close reason when the service ended the connection with 1008, so that
  // calls made afterwards say why rather than merely that it is closed.
  #denial = null;
  // The service let the connection go because it sent nothing in time.
  #idle = false;

  constructor(ws, timeoutMs) {
    this.#ws = ws;
    this.#timeoutMs = timeoutMs;
    ws.addEventListener("message", (event) => this.#onMessage(event.data));
    ws.addEventListener("close", (event) => this.#onClose(event));
  }

  /**
   * Opens the connection. Rejects with kind "connect" when the socket cannot
   * be opened: the service is not running, or it refused this page's origin.
   */
  static connect({ url = DEFAULT_URL, timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    return new Promise((resolve, reject) => {
      const Socket = globalThis.WebSocket;
      if (typeof Socket !== "function") {
        reject(connectError(url, "this environment has no WebSocket"));
        return;
      }
      let ws;
      try {
        ws = new Socket(url);
      } catch (e) {
        reject(connectError(url, e && e.message));
        return;
      }
      ws.binaryType = "arraybuffer";
      // A browser tells a page nothing about why a handshake failed (a refused
      // origin and a stopped service look alike), so the message lists both.
      const fail = (detail) => {
        clearTimeout(timer);
        ws.onopen = ws.onerror = ws.onclose = null;
        try {
          ws.close();
        } catch {
          // Already closing: nothing left to release.
        }
        reject(connectError(url, detail));
      };
      const timer = setTimeout(() => fail(`no answer within ${timeoutMs} ms`), timeoutMs);
      ws.onerror = () => fail("");
      ws.onclose = () => fail("");
      ws.onopen = () => {
        clearTimeout(timer);
        ws.onopen = ws.onerror = ws.onclose = null;
        resolve(new VL40Client(ws, timeoutMs));
      };
    });
  }

  /** Number of tokens with this PID (8 hex digits). */
  async findToken(pid) {
    pidArg("findToken", pid);
    return Number(await this.#call("VL40_FindToken", [pid]));
  }

  /** Opens the token at this position (1-based) of the most recent find. */
  async openToken(pid, position) {
    pidArg("openToken", pid);
    integerArg("openToken", "position", position, 1, POSITION_MAX);
    await this.#call("VL40_OpenToken", [pid, position]);
  }

  /** kind 0 is the user PIN, 1 the SO PIN. */
  async verify(kind, pin) {
    integerArg("verify", "kind", kind, 0, 1);
    patternArg("verify", "pin", pin, PIN_PREFIX, "16 hex digits");
    await this.#call("VL40_Verify", [kind, pin]);
  }

  async changeUserPIN(current, next) {
    patternArg("changeUserPIN", "current", current, PIN_TEXT, "exactly 16 hex digits");
    patternArg("changeUserPIN", "next", next, PIN_TEXT, "exactly 16 hex digits");
    await this.#call("VL40_ChangeUserPIN", [current, next]);
  }

  async setKey(slot, key) {
    slotArg("setKey", slot);
    bytesArg("setKey", "key", key, 0, KEY_MAX_BYTES);
    await this.#call("VL40_SetKey", [slot, key]);
  }

  /** HMAC-MD5 of the message computed inside the token, as hex digits. */
  async hmacMD5(slot, message) {
    slotArg("hmacMD5", slot);
    const length = bytesArg("hmacMD5", "message", message, 0, HMAC_MESSAGE_MAX_BYTES);
    return this.#call("VL40_HMAC_MD5", [slot, length, message]);
  }

  /** The text stored at offset, up to length bytes or the first zero byte. */
  async read(offset, length) {
    integerArg("read", "length", length, 0, TRANSFER_MAX_BYTES);
    storageArgs("read", offset, length);
    return this.#call("VL40_Read", [offset, length]);
  }

  async write(offset, data) {
    const length = bytesArg("write", "data", data, 1, TRANSFER_MAX_BYTES);
    storageArgs("write", offset, length);
    await this.#call("VL40_Write", [offset, length, data]);
  }

  async genPID(seed) {
    bytesArg("genPID", "seed", seed, 0, SEED_MAX_BYTES);
    return this.#call("VL40_GenPID", [seed]);
  }

  async setupToken(high, low, flag) {
    integerArg("setupToken", "high", high, 0, SETUP_HALF_MAX);
    integerArg("setupToken", "low", low, 0, SETUP_HALF_MAX);
    integerArg("setupToken", "flag", flag, 0, 1);
    await this.#call("VL40_SetupToken", [high, low, flag]);
  }

  async getSN() {
    return this.#call("VL40_GetSN", NO_PARAMS);
  }

  async genRandom() {
    return this.#call("VL40_GenRandom", NO_PARAMS);
  }

  async closeToken() {
    await this.#call("VL40_CloseToken", NO_PARAMS);
  }

  /** Closes the socket; calls still waiting reject with kind "closed". */
  close() {
    if (this.#closed) return;
    this.#ws.close();
    this.#onClose(null);
  }

  #call(method, params) {
    return new Promise((resolve, reject) => {
      if (this.#closed) {
        reject(this.#endError(method, "the connection is closed"));
        return;
      }
      const id = String(this.#nextId++);
      const request = { MsgId: id, Method: method };
      if (params !== NO_PARAMS) request.Param = JSON.stringify(params);
      const text = JSON.stringify(request);
      const entry = { id, method, resolve, reject, timer: null, gaveUp: false };
      entry.timer = setTimeout(() => {
        entry.gaveUp = true;
        reject(
          new VL40Error(
            "timeout",
            `${method} got no answer within ${this.#timeoutMs} ms.`,
            { method },
          ),
        );
      }, this.#timeoutMs);
      this.#queue.push(entry);
      // Closing, yet not closed: the service's close has arrived but its event
      // has not, and only that event tells a refusal from a dropped connection.
      // The call waits for it, unsent.
      if (this.#ws.readyState === 1 /* OPEN */) this.#ws.send(text);
    });
  }

  #onMessage(data) {
    let reply;
    try {
      reply = JSON.parse(typeof data === "string" ? data : new TextDecoder().decode(data));
    } catch {
      return; // Not a reply of the service.
    }
    if (reply === null || typeof reply !== "object") return;
    let at;
    if (reply.MsgId === SYNTAX_ID) {
      at = 0;
    } else {
      at = this.#queue.findIndex((e) => e.id === reply.MsgId);
    }
    if (at < 0 || at >= this.#queue.length) return;
    const entry = this.#queue[at];
    // Replies keep request order, so given-up requests sent before this one
    // will hear nothing more: forget them with it.
    this.#queue = this.#queue.filter((e, i) => i > at || (i < at && !e.gaveUp));
    clearTimeout(entry.timer);
    if (entry.gaveUp) return;
    const response = typeof reply.Response === "string" ? reply.Response : String(reply.Response ?? "");
    if (reply.MsgId === SYNTAX_ID) {
      entry.reject(
        new VL40Error("syntax", `${entry.method} was refused as malformed: ${response}`, {
          method: entry.method,
          reason: response,
        }),
      );
    } else if (reply.Result === true) {
      entry.resolve(response);
    } else {
      entry.reject(tokenError(entry.method, response));
    }
  }

  /** Why calls end once the connection has: the service's refusal, or a plain close. */
  #endError(method, closedText) {
    if (this.#denial !== null) return deniedError(method, this.#denial);
    if (this.#idle) {
      return new VL40Error(
        "closed",
        `${method} failed: the service closed the connection, which had sent nothing while the ` +
          `user had not yet decided on this site; connect again when there is a request to send.`,
        { method },
      );
    }
    return new VL40Error("closed", `${method} failed: ${closedText}.`, { method });
  }

  // event is the socket's close event, or null when the page itself closed.
  #onClose(event) {
    // After the page's own close() the socket's event still comes: the page's
    // decision stands.
    if (this.#closed) return;
    this.#closed = true;
    if (event?.code === POLICY_VIOLATION) {
      const reason = String(event.reason ?? "");
      if (reason === NOTHING_ASKED) {
        this.#idle = true;
      } else {
        this.#denial = reason;
      }
    }
    const waiting = this.#queue;
    this.#queue = [];
    for (const entry of waiting) {
      clearTimeout(entry.timer);
      if (entry.gaveUp) continue;
      entry.reject(this.#endError(entry.method, "the connection closed before the answer came"));
    }
  }
}
