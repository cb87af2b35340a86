#!/usr/bin/env node
// Checks a live Kestrane service against the documents it serves (the task and process API at
// /swagger.json, the operations routes at /extensions.json) with Dredd, an OpenAPI-driven HTTP
// test tool: every operation of a document is sent to the service, and Dredd checks the status,
// the headers and the body against what the document promises.
//
//   node run-dredd.js [SOCKET]   exit 0 when every transaction passes (SOCKET defaults to
//                                $KESTRANE_SOCKET)
//
// The service must listen on SOCKET and run tasks (a bus with systemd or its stand-in);
// tests/contract/with-service starts one. Dredd
// speaks TCP only, so the script relays a loopback port to the UNIX socket. Each document is the
// one the service serves, with example values for the path parameters and the
// body added (the document itself carries none): the ids of tasks the script creates first, in
// the states each operation needs.
"use strict";

const fs = require("fs");
const http = require("http");
const net = require("net");
const os = require("os");
const path = require("path");
const Dredd = require("dredd");

const socketPath = process.argv[2] || process.env.KESTRANE_SOCKET;
if (!socketPath) {
  console.error("usage: run-dredd.js SOCKET");
  process.exit(2);
}

function relay() {
  return new Promise((resolve, reject) => {
    const server = net.createServer((client) => {
      const upstream = net.connect(socketPath);
      client.pipe(upstream).pipe(client);
      client.on("error", () => upstream.destroy());
      upstream.on("error", () => client.destroy());
    });
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

function request(method, target, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(
      {
        socketPath,
        method,
        path: target,
        headers: payload === undefined ? {} : { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(payload) },
      },
      (res) => {
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (data += chunk));
        res.on("end", () => resolve({ status: res.statusCode, body: data }));
      },
    );
    req.on("error", reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

async function expectStatus(method, target, status, body) {
  const answer = await request(method, target, body);
  if (answer.status !== status) {
    throw new Error(`${method} ${target}: expected ${status}, got ${answer.status}: ${answer.body}`);
  }
  return answer.body === "" ? null : JSON.parse(answer.body);
}

async function waitFor(what, check) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function createTask(cmd, stdin) {
  const body = { cmd, description: "contract check", requestorId: "dredd" };
  if (stdin !== undefined) body.stdin = Buffer.from(stdin).toString("base64");
  return (await expectStatus("POST", "/tasks", 201, body)).id;
}

async function processesOf(taskId) {
  return expectStatus("GET", `/tasks/${taskId}/proc`, 200);
}

// Tasks in the states the operations need: one finished with output, one running (to be
// stopped), and one failed (to be retried).
async function prepareTasks() {
  const finished = await createTask(["/bin/sh", "-c", "cat; echo err >&2"], "hello\n");
  const running = await createTask(["/bin/sleep", "300"]);
  const failed = await createTask(["/bin/sleep", "300"]);
  const finishedProcess = await waitFor("the first task to finish", async () => {
    const task = await expectStatus("GET", `/tasks/${finished}`, 200);
    const processes = await processesOf(finished);
    return task.status === "success" && processes.length === 1 && processes[0];
  });
  const runningProcess = await waitFor("the long tasks to start", async () => {
    const [first, second] = [await processesOf(running), await processesOf(failed)];
    return first.length === 1 && second.length === 1 && first[0].status === "started" && first[0];
  });
  await expectStatus("POST", `/tasks/${failed}/stop`, 204);
  return { finished, running, failed, finishedProcess: finishedProcess.id, runningProcess: runningProcess.id };
}

// Formats that OpenAPI 2.0 names but JSON Schema does not define; Dredd's schema validator
// refuses a schema that uses them, so they are dropped from the copy it gets.
const openApiOnlyFormats = new Set(["int32", "int64", "float", "double", "byte", "binary", "password", "text"]);

function dropOpenApiFormats(node) {
  if (Array.isArray(node)) {
    node.forEach(dropOpenApiFormats);
  } else if (node && typeof node === "object") {
    if (typeof node.format === "string" && openApiOnlyFormats.has(node.format)) delete node.format;
    Object.values(node).forEach(dropOpenApiFormats);
  }
}

// The document with an example for every parameter: Dredd needs one per path parameter and a
// body for POST /tasks; the list filters and the Range header get values the prepared tasks
// answer with a page and a byte range.
function withExamples(doc, ids) {
  const copy = JSON.parse(JSON.stringify(doc));
  dropOpenApiFormats(copy.definitions);
  for (const operations of Object.values(copy.paths)) {
    for (const operation of Object.values(operations)) dropOpenApiFormats(operation.responses);
  }
  for (const [route, operations] of Object.entries(copy.paths)) {
    for (const [method, operation] of Object.entries(operations)) {
      if (typeof operation !== "object" || !Array.isArray(operation.parameters)) continue;
      for (const parameter of operation.parameters) {
        if (parameter.in === "path" && parameter.name === "id") {
          parameter["x-example"] = exampleId(route, method, ids);
        } else if (parameter.in === "path" && parameter.name === "stream") {
          parameter["x-example"] = "stdout";
        } else if (parameter.in === "query") {
          // The list filters: the finished task and its process pass them; its wait ends at once.
          const examples = { status: ["success"], limit: 10, after: 0, taskId: ids.finished, wait: "30s" };
          if (parameter.name in examples) parameter["x-example"] = examples[parameter.name];
        } else if (parameter.in === "header" && parameter.name === "Range") {
          parameter["x-example"] = "bytes=0-2";
        } else if (parameter.in === "body") {
          parameter.schema = { ...parameter.schema, example: { cmd: ["/bin/true"], description: "from dredd", requestorId: "dredd" } };
        }
      }
    }
  }
  return copy;
}

function exampleId(route, method, ids) {
  if (route.startsWith("/proc/")) return route.endsWith("/stop") ? ids.runningProcess : ids.finishedProcess;
  if (route.endsWith("/retry")) return ids.failed;
  if (route.endsWith("/stop")) return ids.running;
  return ids.finished;
}

// Hooks run in Dredd's own process. /swagger is documented under that name but served as
// /swagger.json. A 204 answer has no body and so no Content-Type, although the operation's
// document lists the type its error answers use.
function writeHooks(dir) {
  const file = path.join(dir, "hooks.js");
  fs.writeFileSync(
    file,
    `const hooks = require("hooks");
hooks.beforeEach((transaction) => {
  if (transaction.request.uri === "/swagger") transaction.fullPath = transaction.request.uri = "/swagger.json";
  if (transaction.expected.statusCode === "204") delete transaction.expected.headers["Content-Type"];
});
`,
  );
  return file;
}

function countOperations(doc) {
  let count = 0;
  for (const operations of Object.values(doc.paths)) {
    for (const [method, operation] of Object.entries(operations)) {
      if (method !== "parameters" && Object.keys(operation.responses).some((code) => code.startsWith("2"))) count++;
    }
  }
  return count;
}

function runDredd(endpoint, documentPath, hooksPath) {
  return new Promise((resolve, reject) => {
    const dredd = new Dredd({
      endpoint,
      path: [documentPath],
      hookfiles: [hooksPath],
      loglevel: "warning",
      color: false,
    });
    dredd.run((error, stats) => (error ? reject(error) : resolve(stats)));
  });
}

// Runs Dredd over one document the service serves and says whether every operation passed.
async function checkDocument(endpoint, documentRoute, ids) {
  const doc = await expectStatus("GET", documentRoute, 200);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrane-dredd-"));
  try {
    const documentPath = path.join(dir, "document.json");
    fs.writeFileSync(documentPath, JSON.stringify(withExamples(doc, ids)));
    const stats = await runDredd(endpoint, documentPath, writeHooks(dir));
    console.log(
      `dredd ${documentRoute}: ${stats.tests} transactions, ${stats.passes} passed, ${stats.failures} failed, ` +
        `${stats.errors} errors, ${stats.skipped} skipped`,
    );
    // Dredd sends every operation once, expecting its success answer; the documented error
    // answers are listed as skipped.
    const operations = countOperations(doc);
    if (stats.passes !== operations) console.error(`dredd ${documentRoute}: expected ${operations} operations to pass`);
    return stats.passes === operations && stats.failures === 0 && stats.errors === 0;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const server = await relay();
  try {
    const ids = await prepareTasks();
    const endpoint = `http://127.0.0.1:${server.address().port}`;
    // The task and process API, then the operations document's routes.
    let passed = true;
    for (const documentRoute of ["/swagger.json", "/extensions.json"]) {
      if (!(await checkDocument(endpoint, documentRoute, ids))) passed = false;
    }
    return passed ? 0 : 1;
  } finally {
    server.close();
  }
}

main().then(
  (code) => process.exit(code),
  (error) => {
    console.error(`dredd check failed: ${error.stack || error}`);
    process.exit(1);
  },
);
