// The declarations in vl40-client.d.ts against a page's use and misuse under
// `tsc --strict`, and against the module itself, so that they cannot drift
// from it unnoticed. No browser here.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import ts from "typescript";

import { VL40Client } from "../vl40-client.js";

const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

const TSC = createRequire(import.meta.url).resolve("typescript/bin/tsc");
const TYPES = path.join(WEB_ROOT, "test", "types");
const DECLARATIONS = path.join(WEB_ROOT, "vl40-client.d.ts");
const MODULE = path.join(WEB_ROOT, "vl40-client.js");
// ES modules as Node and browsers load them, the package imported by its name
// through package.json. No DOM types: the declarations need none (so they serve
// Node too), and leaving them out takes two thirds off the check's time.
const TSC_OPTIONS = ["--strict", "--noEmit", "--module", "nodenext", "--target", "es2022", "--lib", "es2022"];

const USAGE = path.join(TYPES, "usage.ts");
const MISUSE = path.join(TYPES, "misuse.ts");

/**
 * Runs tsc once over both files (modules: neither sees the other's names);
 * resolves to its output and its errors as "file:line".
 */
async function compileBoth() {
  let output = "";
  try {
    await promisify(execFile)(process.execPath, [TSC, ...TSC_OPTIONS, USAGE, MISUSE], { cwd: WEB_ROOT });
  } catch (e) {
    if (typeof e.code !== "number") throw e;
    output = e.stdout + e.stderr;
  }
  const errors = [...output.matchAll(/^(\S+)\((\d+),\d+\): error TS\d+/gm)].map(
    (m) => `${path.basename(m[1])}:${m[2]}`,
  );
  return { output, errors };
}

let compiled;
const compile = () => (compiled ??= compileBoth());

/** The declared methods of VL40Client (name -> required parameters) and the error kinds. */
function declaredMembers() {
  const source = ts.createSourceFile(
    DECLARATIONS,
    fs.readFileSync(DECLARATIONS, "utf8"),
    ts.ScriptTarget.ES2022,
  );
  const members = { instance: new Map(), static: new Map(), kinds: [] };
  for (const statement of source.statements) {
    if (ts.isClassDeclaration(statement) && statement.name?.text === "VL40Client") {
      for (const member of statement.members) {
        if (!ts.isMethodDeclaration(member)) continue;
        const isStatic = member.modifiers?.some((m) => m.kind === ts.SyntaxKind.StaticKeyword);
        // As a function's length counts them: up to the first optional one.
        const required = member.parameters.findIndex((p) => p.questionToken);
        const count = required < 0 ? member.parameters.length : required;
        members[isStatic ? "static" : "instance"].set(member.name.text, count);
      }
    }
    if (ts.isTypeAliasDeclaration(statement) && statement.name.text === "VL40ErrorKind") {
      members.kinds = statement.type.types.map((t) => t.literal.text).sort();
    }
  }
  return members;
}

test("a page's use of every method compiles under tsc --strict", async () => {
  const { output, errors } = await compile();
  // Every error is the misuse file's: none in this one, none in the declarations.
  assert.deepEqual(errors.filter((e) => !e.startsWith("misuse.ts:")), [], output);
  // Every declared method is called there.
  const text = fs.readFileSync(USAGE, "utf8");
  const called = new Set([...text.matchAll(/\.(\w+)\(/g)].map((m) => m[1]));
  const declared = declaredMembers();
  const uncalled = [...declared.instance.keys(), ...declared.static.keys()].filter((m) => !called.has(m));
  assert.deepEqual(uncalled, []);
});

test("each deliberate misuse fails to compile, on its own line", async () => {
  const lines = fs.readFileSync(MISUSE, "utf8").split("\n");
  const marked = lines.flatMap((line, i) => (/\S.*; \/\/ error: /.test(line) ? [i + 1] : []));
  assert.ok(marked.length >= 20, `only ${marked.length} misuses`);
  const { output, errors } = await compile();
  const failed = new Set(errors.filter((e) => e.startsWith("misuse.ts:")));
  assert.deepEqual([...failed], marked.map((line) => `misuse.ts:${line}`), output);
});

test("the declarations name exactly the module's methods, parameters and error kinds", () => {
  const declared = declaredMembers();
  const methods = (o) =>
    new Map(
      Object.getOwnPropertyNames(o)
        .filter((name) => name !== "constructor" && typeof o[name] === "function")
        .map((name) => [name, o[name].length]),
    );
  assert.deepEqual(declared.instance, methods(VL40Client.prototype));
  assert.deepEqual(declared.static, methods(VL40Client));
  // Every kind the module can give a VL40Error, read from its source.
  const source = fs.readFileSync(MODULE, "utf8");
  const kinds = [...new Set([...source.matchAll(/new VL40Error\(\s*"(\w+)"/g)].map((m) => m[1]))].sort();
  assert.deepEqual(declared.kinds, kinds);
});
