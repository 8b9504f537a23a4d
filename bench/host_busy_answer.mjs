// How fast an authenticated command answers on the real host while 64 connections without the token
// drip their heads and 32 event streams stay open (what a hostile local page, or 32 tabs, would do),
// then while 600 clients without the token reconnect as fast as they are answered, against the same
// command on an idle host. A benchmark, not a test: run after a release build:
//   node bench/host_busy_answer.mjs [commands] [flooding clients]      (BCX_PROGRAM overrides the path)
// Each command is a fresh connection (the host answers one request per connection), timed from
// connect to the last byte of its answer; prints the median and the slowest of each phase.
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { startHost } from "./page_bench_common.mjs";

const commands = Number(process.argv[2] ?? 25);
const kFlood = Number(process.argv[3] ?? 600);
const kSlow = 64;
const kStreams = 32;

const home = fs.mkdtempSync(path.join(os.tmpdir(), "bcx-busy-"));
const started = await startHost({ home });
const host = started.host;
const address = new URL(started.url);
const port = Number(address.port);
const token = address.searchParams.get("token");
const hostHeader = `127.0.0.1:${port}`;

function connect() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1", () => resolve(socket));
    socket.once("error", reject);
  });
}

// One command on its own connection; milliseconds from connect to the end of the answer.
async function timedCommand() {
  const started = process.hrtime.bigint();
  const socket = await connect();
  const body = "{}";
  socket.write(
    `POST /invoke/list_saved_sessions HTTP/1.1\r\nHost: ${hostHeader}\r\nAuthorization: Bearer ${token}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`,
  );
  let answer = "";
  socket.on("data", (chunk) => (answer += chunk));
  await new Promise((resolve) => socket.once("close", resolve));
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  if (!answer.startsWith("HTTP/1.1 200")) throw new Error(`unexpected answer: ${answer.slice(0, 200)}`);
  return ms;
}

async function phase(name) {
  const times = [];
  let unanswered = 0;
  for (let i = 0; i < commands; i++) {
    try {
      times.push(await timedCommand());
    } catch {
      unanswered++;  // closed without an answer: the host had no room for it
    }
    // Spread over several seconds, so that slow clients are cut off and replaced meanwhile.
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  if (unanswered > 0) console.log(`${name}: ${unanswered} of ${commands} commands closed without an answer`);
  if (times.length === 0) return;
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`${name}: median ${median.toFixed(1)} ms over ${times.length} commands (min ${times[0].toFixed(1)}, max ${times[times.length - 1].toFixed(1)}; target 200 ms)`);
}

await phase("idle host");

// Slow clients: a head without the token, one header line every 500 ms. The host ends each after a
// few seconds; a replacement is opened at once, so 64 are always there.
let running = true;
const slow = new Set();
let slowOpened = 0;
async function openSlow() {
  if (!running) return;
  const socket = await connect();
  slowOpened++;
  slow.add(socket);
  socket.write(`POST /invoke/list_saved_sessions HTTP/1.1\r\nHost: ${hostHeader}\r\n`);
  let n = 0;
  const timer = setInterval(() => socket.write(`X-Drip-${n++}: ${"x".repeat(16)}\r\n`), 500);
  socket.on("data", () => {});
  socket.on("error", () => {});
  socket.once("close", () => {
    clearInterval(timer);
    slow.delete(socket);
    openSlow();
  });
}
for (let i = 0; i < kSlow; i++) await openSlow();

const streams = [];
for (let i = 0; i < kStreams; i++) {
  const socket = await connect();
  socket.write(`GET /events HTTP/1.1\r\nHost: ${hostHeader}\r\nAuthorization: Bearer ${token}\r\nAccept: text/event-stream\r\n\r\n`);
  await new Promise((resolve) => {
    let seen = "";
    const onData = (chunk) => {
      seen += chunk;
      if (seen.includes("retry:")) {
        socket.off("data", onData);
        socket.on("data", () => {});
        resolve();
      }
    };
    socket.on("data", onData);
  });
  streams.push(socket);
}
let streamsOpen = streams.length;
for (const s of streams) s.once("close", () => streamsOpen--);

await phase(`with ${kSlow} slow clients without the token and ${kStreams} event streams`);
console.log(`  still open at the end: ${slow.size} slow clients (${slowOpened} opened in all), ${streamsOpen} event streams`);

running = false;
for (const s of slow) s.destroy();
for (const s of streams) s.destroy();

// A flood: each client sends a whole request without the token and, once answered or cut off,
// connects again at once.
let flooding = true;
let floodRequests = 0;
const flooders = new Set();
function flood() {
  if (!flooding) return;
  const socket = net.connect(port, "127.0.0.1", () => {
    floodRequests++;
    socket.write(`POST /invoke/list_saved_sessions HTTP/1.1\r\nHost: ${hostHeader}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}`);
  });
  flooders.add(socket);
  socket.on("data", () => {});
  socket.on("error", () => {});
  socket.once("close", () => {
    flooders.delete(socket);
    setImmediate(flood);
  });
}
for (let i = 0; i < kFlood; i++) flood();
await new Promise((resolve) => setTimeout(resolve, 1000));
await phase(`with ${kFlood} reconnecting clients without the token`);
console.log(`  refused meanwhile: ${floodRequests} requests`);
flooding = false;
for (const s of flooders) s.destroy();
host.kill("SIGTERM");
await new Promise((resolve) => host.once("exit", resolve));
fs.rmSync(home, { recursive: true, force: true });
console.log(`load average: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")} on ${os.cpus().length} cores`);
