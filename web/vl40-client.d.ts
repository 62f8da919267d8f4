/**
 * Why a call or a connection failed:
 * - "token": the service answered `Result: false`; see `code` and `method`.
 * - "syntax": the service refused the request as malformed; see `reason`.
 * - "timeout": no answer within the client's `timeoutMs`.
 * - "closed": the connection closed while the call waited, or before it began;
 *   also when the service let go of a connection that sent nothing within a
 *   few seconds while the user had not yet decided on its site (close 1008
 *   "nothing was asked"): connect again when there is a request to send.
 * - "denied": the service ended the connection because this site may not use
 *   the token (close code 1008), while the call waited or before it began; see
 *   `reason`. The user refused the site on the desktop or in a site list
 *   ("the user refused this site", "the site was denied"): the message names
 *   `vl40-token forget ORIGIN`, which undoes the user's refusal. Or nobody
 *   answered the desktop question in time ("nobody answered on the desktop"):
 *   nothing was recorded, and a later connection asks again. Or the page sent
 *   too much while the user was asked ("too many requests while waiting for
 *   the user").
 * - "connect": the connection could not be opened.
 */
export type VL40ErrorKind = "token" | "syntax" | "timeout" | "closed" | "denied" | "connect";

export declare class VL40Error extends Error {
  readonly name: "VL40Error";
  readonly kind: VL40ErrorKind;
  /**
   * For kind "token": the service's result code — 1 access denied (verify a
   * PIN first), 2 no open token, 3 refused parameter or unknown method, 4 PIN
   * locked, 5 no token at that position, 6 no key in that slot, 241–255 wrong
   * PIN with (code − 240) tries left, 240 wrong PIN or a command the token
   * does not know, negative a USB error. null when the failure carried no
   * number (genPID fails with an empty text) and for the other kinds.
   */
  readonly code: number | null;
  /** The service method of the failed call, e.g. "VL40_Verify"; null for kind "connect". */
  readonly method: string | null;
  /**
   * For kind "syntax": the service's text. For kind "denied": the reason the
   * service gave when it closed the connection. null otherwise.
   */
  readonly reason: string | null;
}

export interface VL40ConnectOptions {
  /** The service's address. Default "ws://127.0.0.1:1237". */
  url?: string;
  /**
   * How long one call (and the connection's opening) may wait for its answer,
   * in milliseconds. Default 90000: a call from a site the user has not yet
   * decided on waits while the service asks on the desktop (up to 60 s), and
   * an admitted request ends within 25 s, the token lock's wait included.
   */
  timeoutMs?: number;
}

/** PIN kinds of `verify`. */
export type VL40PinKind = 0 | 1;

/**
 * One connection to vl40d. Calls may overlap; each promise settles with its
 * own answer. For a site the user has not yet decided on, the connection opens
 * at once while the service asks the user on the desktop; calls made meanwhile
 * wait for the answer, and run in order if the user allows the site. Every failure of the service or the connection rejects with a
 * {@link VL40Error}. An argument outside the ranges below (which the service
 * would refuse, or would wrap around: it reads an offset modulo 65 536) rejects
 * instead with a `TypeError` (not a number, not a string) or a `RangeError`
 * whose message begins with the method and the argument, e.g.
 * "read: offset must be …", and nothing is sent.
 */
export declare class VL40Client {
  private constructor();

  /** Opens a connection; rejects with kind "connect" when it cannot. */
  static connect(options?: VL40ConnectOptions): Promise<VL40Client>;

  /** Searches for tokens by PID (8 hex digits); resolves to how many were found. */
  findToken(pid: string): Promise<number>;
  /** Opens the token at this position (an integer from 1) of the latest find. */
  openToken(pid: string, position: number): Promise<void>;
  /**
   * Verifies a PIN: kind 0 the user PIN, 1 the SO PIN. The PIN's first 16
   * characters are hex digits; only those are sent on to the token.
   */
  verify(kind: VL40PinKind, pin: string): Promise<void>;
  /** Replaces the user PIN; each is exactly 16 hex digits. */
  changeUserPIN(current: string, next: string): Promise<void>;
  /** Stores a key (text of at most 32 UTF-8 bytes) in a slot (1–8); needs the SO PIN. */
  setKey(slot: number, key: string): Promise<void>;
  /**
   * HMAC-MD5 of the message (at most 51 UTF-8 bytes) under the key in the slot
   * (1–8), computed inside the token; resolves to 32 hex digits. The length
   * sent is the message's UTF-8 byte length.
   */
  hmacMD5(slot: number, message: string): Promise<string>;
  /**
   * Reads `length` bytes (0–60) of storage from `offset` (offset + length at
   * most 6144); the text ends at the first zero byte.
   */
  read(offset: number, length: number): Promise<string>;
  /**
   * Writes the text at `offset`; the length sent is its UTF-8 byte length
   * (1–60, and offset + length at most 6144). Needs the user PIN.
   */
  write(offset: number, data: string): Promise<void>;
  /** Derives a PID (8 hex digits) from a seed of at most 51 UTF-8 bytes; needs the SO PIN. */
  genPID(seed: string): Promise<string>;
  /** Sets the token up: the setup byte's halves (0–15 each) and its flag; needs the SO PIN. */
  setupToken(high: number, low: number, flag: 0 | 1): Promise<void>;
  /** The token's serial number, 16 hex digits. */
  getSN(): Promise<string>;
  /** 16 random bytes drawn by the token, as 32 hex digits. */
  genRandom(): Promise<string>;
  /** Closes the open token. */
  closeToken(): Promise<void>;
  /** Closes the connection; calls still waiting reject with kind "closed". */
  close(): void;
}
