// A page's use of the client, with the types a page has at hand: every method,
// the options and every kind of error. Compiles under `tsc --strict`.
import {
  VL40Client,
  VL40Error,
  type VL40ConnectOptions,
  type VL40ErrorKind,
  type VL40PinKind,
} from "vl40-client";

const options: VL40ConnectOptions = { url: "ws://127.0.0.1:1237", timeoutMs: 5000 };

/** What the page tells its user; every kind is handled, or this stops compiling. */
export function explain(error: unknown): string {
  if (!(error instanceof VL40Error)) return String(error);
  const kind: VL40ErrorKind = error.kind;
  switch (kind) {
    case "token":
      return `${error.method ?? "?"} answered ${error.code ?? "no code"}: ${error.message}`;
    case "syntax":
      return `refused as malformed: ${error.reason ?? ""}`;
    case "denied":
      // The reason tells a refusal from a question nobody answered.
      return error.reason === "nobody answered on the desktop" ? "ask again?" : error.message;
    case "timeout":
    case "closed":
    case "connect":
      return error.message;
    default: {
      const unhandled: never = kind;
      return unhandled;
    }
  }
}

export async function session(form: { pid: string; pin: string; so: boolean }): Promise<string[]> {
  const client: VL40Client = await VL40Client.connect(options);
  const shown: string[] = [];
  try {
    const found: number = await client.findToken(form.pid);
    if (found === 0) return shown;
    const position: number = Number.parseInt("1", 10);
    await client.openToken(form.pid, position);
    const kind: VL40PinKind = form.so ? 1 : 0;
    await client.verify(kind, form.pin);
    await client.changeUserPIN("1111111111111111", "0123456789ABCDEF");
    await client.setKey(1, "a key");
    const digest: string = await client.hmacMD5(1, "a message");
    await client.write(0, "text");
    const text: string = await client.read(0, 4);
    const pid: string = await client.genPID("a seed");
    await client.setupToken(3, 2, form.so ? 1 : 0);
    const serial: string = await client.getSN();
    const random: string = await client.genRandom();
    await client.closeToken();
    shown.push(digest, text, pid, serial, random);
  } catch (e) {
    shown.push(explain(e));
    // Out of range: refused before anything is sent.
    if (e instanceof RangeError || e instanceof TypeError) shown.push(e.message);
  } finally {
    client.close();
  }
  return shown;
}
