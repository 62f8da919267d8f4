// Mistakes the declarations must catch: each line marked `// error:` fails to
// compile under `tsc --strict`, and no other line does.
import { VL40Client, VL40Error } from "vl40-client";

export async function mistakes(client: VL40Client, error: VL40Error): Promise<void> {
  await client.findToken(0x0123abcd); // error: a PID is text
  await client.openToken("0123ABCD", "1"); // error: a position is a number
  await client.verify(2, "1111111111111111"); // error: PIN kinds are 0 and 1
  await client.verify(0); // error: the PIN is missing
  await client.changeUserPIN("1111111111111111"); // error: the new PIN is missing
  await client.setKey("1", "key"); // error: a slot is a number
  await client.hmacMD5(1, new Uint8Array(4)); // error: the message is text
  await client.read("0", 10); // error: an offset is a number
  await client.write(0, 42); // error: the data is text
  await client.genPID(7); // error: the seed is text
  await client.setupToken(1, 2, true); // error: the flag is 0 or 1
  await client.getSN("0"); // error: no parameters
  await client.genRandom(16); // error: no parameters
  await client.closeToken(1); // error: no parameters
  await client.lock(); // error: no such method
  const count: string = await client.findToken("0123ABCD"); // error: a count is a number
  const serial: number = await client.getSN(); // error: a serial number is hex text
  await VL40Client.connect({ url: "ws://127.0.0.1:1237", timeout: 5 }); // error: the option is timeoutMs
  new VL40Client(); // error: only connect makes a client
  if (error.kind === "network") return; // error: no such kind
  error.kind = "token"; // error: read-only
  const code: number = error.code; // error: a code may be null
  void count, serial, code;
}
