#!/usr/bin/env node
// Validates OpenAPI 2.0 documents with @apidevtools/swagger-parser: the document must match
// the official Swagger 2.0 JSON Schema and pass the parser's semantic checks (unique
// operation ids, declared path parameters, resolvable references, ...).
//
//   node check.js DOCUMENT...                  exit 0 when every document is valid
//   node check.js --expect-invalid DOCUMENT... exit 0 when every document is rejected
"use strict";

const fs = require("fs");
const SwaggerParser = require("@apidevtools/swagger-parser");

async function check(path) {
  // Validation dereferences the document in place, so each run gets a fresh copy.
  const doc = JSON.parse(fs.readFileSync(path, "utf8"));
  if (doc.swagger !== "2.0") throw new Error(`not an OpenAPI 2.0 document (swagger: ${JSON.stringify(doc.swagger)})`);
  await SwaggerParser.validate(doc);
}

async function main(args) {
  const expectInvalid = args[0] === "--expect-invalid";
  const paths = expectInvalid ? args.slice(1) : args;
  if (paths.length === 0) {
    console.error("usage: check.js [--expect-invalid] DOCUMENT...");
    return 2;
  }
  let failures = 0;
  for (const path of paths) {
    try {
      await check(path);
      if (expectInvalid) {
        console.error(`${path}: accepted, but it is broken`);
        failures++;
      } else {
        console.log(`${path}: valid OpenAPI 2.0`);
      }
    } catch (err) {
      if (expectInvalid) {
        console.log(`${path}: rejected as expected: ${err.message}`);
      } else {
        console.error(`${path}: ${err.message}`);
        failures++;
      }
    }
  }
  return failures === 0 ? 0 : 1;
}

main(process.argv.slice(2)).then((code) => {
  process.exitCode = code;
});
