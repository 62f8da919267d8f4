import { VL40Client, VL40Error } from "../vl40-client.js";

const LOG_ROWS = 30;
// The service asks the user on the desktop before a site it does not know may
// use the token, and holds the site's requests meanwhile, telling the page
// nothing. Only an https page off loopback can be asked about; a call of such
// a page that has waited this long, on a connection that has not answered yet,
// is taken to wait for the user. A slow first answer for a site already
// allowed (a token lock held elsewhere) shows the same text: the page cannot
// tell the two apart.
const ASKING_AFTER_MS = 1000;
const LOOPBACK_HOSTS = new Set(["localhost", "127.0.0.1", "[::1]"]);
const mayBeAsked = location.protocol === "https:" && !LOOPBACK_HOSTS.has(location.hostname);
const WAITING_FOR_TOKEN = "Waiting for the token…";
const WAITING_FOR_USER = "Waiting for your permission on the desktop…";
// Secrets are shown in the log by their length only.
const mask = (secret) => "•".repeat(Math.min(String(secret).length, 16));

const $ = (id) => document.getElementById(id);
const utf8 = new TextEncoder();

let client = null;
let connecting = null;
// Whether the current connection has answered anything: once it has, the
// user's decision is behind it.
let answered = false;

function setStatus(state, text) {
  const status = $("status");
  status.dataset.state = state;
  status.textContent = text;
  $("reconnect").hidden = state !== "disconnected";
}

function showConnectError(error) {
  const banner = $("connect-error");
  banner.hidden = error === null;
  banner.textContent = error === null ? "" : error.message;
}

// One connection, made when first needed and again after it drops.
function ensureClient() {
  if (client !== null) return Promise.resolve(client);
  if (connecting !== null) return connecting;
  setStatus("connecting", "Connecting…");
  connecting = VL40Client.connect()
    .then((c) => {
      client = c;
      answered = false;
      setStatus("connected", "Connected to vl40d");
      showConnectError(null);
      return c;
    })
    .catch((error) => {
      setStatus("disconnected", "Not connected");
      showConnectError(error);
      throw error;
    })
    .finally(() => {
      connecting = null;
    });
  return connecting;
}

function dropClient(status = "Connection lost") {
  if (client !== null) client.close();
  client = null;
  setStatus("disconnected", status);
}

// Errors that are the service's reply to a request, not the connection's end.
const isReply = (error) => error instanceof VL40Error && ["token", "syntax"].includes(error.kind);

function show(output, state, parts) {
  output.dataset.state = state;
  output.replaceChildren(
    ...parts.map((p) => {
      if (typeof p === "string") return document.createTextNode(p);
      const span = document.createElement("span");
      span.className = p.cls;
      span.textContent = p.text;
      return span;
    }),
  );
}

const value = (text) => ({ cls: "value", text });
const badge = (text) => ({ cls: "badge", text });

function errorParts(error) {
  if (!(error instanceof VL40Error)) return [String(error)];
  // A token's code is in the message already; other kinds say what went wrong.
  return error.kind === "token" ? [error.message] : [error.message, badge(error.kind)];
}

function logRow(method, params, state, answer, ms) {
  const row = document.createElement("tr");
  row.dataset.state = state;
  const time = new Date().toLocaleTimeString([], { hour12: false });
  for (const text of [time, method, params || "—", answer, String(ms)]) {
    const cell = document.createElement("td");
    cell.textContent = text;
    row.append(cell);
  }
  row.lastChild.className = "num";
  const log = $("log");
  log.prepend(row);
  while (log.rows.length > LOG_ROWS) log.deleteRow(-1);
  $("log-empty").hidden = true;
}

/**
 * Runs one action: the button waits, the result or error appears in the
 * action's output, and the request goes to the log (secrets masked).
 */
async function act(name, method, logParams, call, render) {
  const button = $(name);
  const output = $(`${name}-out`);
  // One call per action at a time. Not `disabled`: that would take the focus
  // away from a keyboard user's button.
  if (button.getAttribute("aria-disabled") === "true") return;
  button.setAttribute("aria-disabled", "true");
  show(output, "busy", [WAITING_FOR_TOKEN]);
  const started = performance.now();
  let c;
  try {
    c = await ensureClient();
  } catch (error) {
    show(output, "error", errorParts(error));
    button.removeAttribute("aria-disabled");
    return;
  }
  const asking = mayBeAsked
    ? setTimeout(() => {
        if (!answered && c === client) show(output, "busy", [WAITING_FOR_USER]);
      }, ASKING_AFTER_MS)
    : null;
  try {
    const result = await call(c);
    if (c === client) answered = true;
    const ms = Math.round(performance.now() - started);
    logRow(method, logParams, "ok", result === undefined ? "ok" : JSON.stringify(result), ms);
    show(output, "ok", render(result));
  } catch (error) {
    if (c === client && isReply(error)) answered = true;
    const ms = Math.round(performance.now() - started);
    const answer =
      error instanceof VL40Error ? (error.code !== null ? `${error.code}` : error.kind) : "error";
    logRow(method, logParams, "error", answer, ms);
    show(output, "error", errorParts(error));
    if (error instanceof VL40Error && error.kind === "closed" && c === client) dropClient();
    if (error instanceof VL40Error && error.kind === "denied" && c === client) {
      // The whole page is refused, not this action: say so where the
      // connection's state is shown, too.
      dropClient("Not connected");
      showConnectError(error);
    }
  } finally {
    clearTimeout(asking);
    button.removeAttribute("aria-disabled");
  }
}

const int = (id) => Number.parseInt($(id).value, 10);
const pinKind = () => Number(document.querySelector('input[name="kind"]:checked').value);

const actions = {
  find() {
    const pid = $("pid").value.trim();
    return act("find", "VL40_FindToken", JSON.stringify([pid]), (c) => c.findToken(pid), (n) => [
      value(String(n)),
      ` token${n === 1 ? "" : "s"} with PID ${pid}`,
    ]);
  },
  open() {
    const pid = $("pid").value.trim();
    const position = int("position");
    return act(
      "open",
      "VL40_OpenToken",
      JSON.stringify([pid, position]),
      (c) => c.openToken(pid, position),
      () => [`Token ${position} is open`],
    );
  },
  verify() {
    const kind = pinKind();
    const pin = $("pin").value.trim();
    return act(
      "verify",
      "VL40_Verify",
      `[${kind}, "${mask(pin)}"]`,
      (c) => c.verify(kind, pin),
      () => [`${kind === 0 ? "User" : "SO"} PIN verified`],
    );
  },
  changepin() {
    const current = $("pin-current").value.trim();
    const next = $("pin-new").value.trim();
    return act(
      "changepin",
      "VL40_ChangeUserPIN",
      `["${mask(current)}", "${mask(next)}"]`,
      (c) => c.changeUserPIN(current, next),
      () => ["User PIN changed"],
    );
  },
  write() {
    const offset = int("write-offset");
    const data = $("write-data").value;
    const length = utf8.encode(data).length;
    return act(
      "write",
      "VL40_Write",
      JSON.stringify([offset, length, data]),
      (c) => c.write(offset, data),
      () => [`Wrote ${length} bytes at offset ${offset}`],
    );
  },
  read() {
    const offset = int("read-offset");
    const length = int("read-length");
    return act(
      "read",
      "VL40_Read",
      JSON.stringify([offset, length]),
      (c) => c.read(offset, length),
      (text) => (text === "" ? ["Nothing stored there"] : ["Read ", value(`“${text}”`)]),
    );
  },
  setkey() {
    const slot = int("key-slot");
    const key = $("key").value;
    return act(
      "setkey",
      "VL40_SetKey",
      `[${slot}, "${mask(key)}"]`,
      (c) => c.setKey(slot, key),
      () => [`Key stored in slot ${slot}`],
    );
  },
  hmac() {
    const slot = int("key-slot");
    const message = $("message").value;
    return act(
      "hmac",
      "VL40_HMAC_MD5",
      JSON.stringify([slot, utf8.encode(message).length, message]),
      (c) => c.hmacMD5(slot, message),
      (digest) => ["HMAC ", value(digest)],
    );
  },
  random() {
    return act("random", "VL40_GenRandom", "", (c) => c.genRandom(), (hex) => {
      drawBytes(hex);
      return [value(hex)];
    });
  },
  serial() {
    return act("serial", "VL40_GetSN", "", (c) => c.getSN(), (sn) => ["Serial ", value(sn)]);
  },
  close() {
    return act("close", "VL40_CloseToken", "", (c) => c.closeToken(), () => ["Token closed"]);
  },
};

// Each byte as a tile whose shade is its value: two draws never look alike.
function drawBytes(hex) {
  const tiles = [];
  for (let i = 0; i + 2 <= hex.length; i += 2) {
    const byte = Number.parseInt(hex.slice(i, i + 2), 16);
    const tile = document.createElement("span");
    tile.style.background = `hsl(${228 + (byte % 32) - 16} 70% ${88 - (byte / 255) * 52}%)`;
    tile.title = hex.slice(i, i + 2);
    tiles.push(tile);
  }
  $("random-bytes").replaceChildren(...tiles);
}

function init() {
  for (const form of document.querySelectorAll("form[data-action]")) {
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      actions[form.dataset.action]();
    });
  }
  for (const name of ["random", "serial", "close"]) {
    $(name).addEventListener("click", () => actions[name]());
  }
  $("reconnect").addEventListener("click", () => ensureClient().catch(() => {}));
  $("clear-log").addEventListener("click", () => {
    $("log").replaceChildren();
    $("log-empty").hidden = false;
  });
  $("random-bytes").replaceChildren(...Array.from({ length: 16 }, () => document.createElement("span")));
  ensureClient().catch(() => {});
}

init();
