// What the largest command bodies cost the real host: 16 connections with the token each send a
// recovery of the largest body the host takes (a list of ids, as a recovery of every row sends),
// all at once; prints the host's peak resident memory before and after. A benchmark, not a test:
// run after a release build:
//   node bench/host_body_memory.mjs [body MiB] [parallel]      (BCX_PROGRAM overrides the path)
// The scan id names no scan, so each command parses its arguments and fails without recovering.
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { startHost } from "./page_bench_common.mjs";

const bodyMiB = Number(process.argv[2] ?? 48);
const parallel = Number(process.argv[3] ?? 16);

// A million-row NTFS scan's ids: record numbers of up to seven digits in the common forms.
function idList(bytes) {
  const forms = [
    (n) => `mft-${n}`,
    (n) => `ntfs-usn-meta-${n}-${n + 5}-${(n * 2654435761).toString(16).padStart(16, "0").slice(-16)}`,
    (n) => `ntfs-index-${n}-${n + 7}-${(n * 40503).toString(16).padStart(16, "0").slice(-16)}`,
    (n) => `sig-jpg-${n * 4096}`,
  ];
  const parts = [];
  let size = 0;
  for (let n = 1000000; ; n++) {
    const id = JSON.stringify(forms[n % forms.length](n));
    if (size + id.length + 1 > bytes) break;
    parts.push(id);
    size += id.length + 1;
  }
  return parts;
}

function vm(pid, field) {
  const line = fs.readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith(field));
  return Number(line.split(/\s+/)[1]) / 1024;
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), "bcx-body-"));
const started = await startHost({ home });
const host = started.host;
const address = new URL(started.url);
const port = Number(address.port);
const token = address.searchParams.get("token");

const prefix = `{"scanId":"scan-none","outputDir":"${home}/out","fileIds":[`;
const ids = idList(bodyMiB * 1024 * 1024 - prefix.length - 2);
const body = Buffer.from(prefix + ids.join(",") + "]}");
console.log(`body: ${(body.length / 1048576).toFixed(1)} MiB, ${ids.length} ids`);

function send() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1", () => {
      socket.write(
        `POST /invoke/recover_selected_files HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
          `Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n`,
      );
      socket.write(body);
    });
    let answer = "";
    socket.on("data", (chunk) => (answer += chunk));
    socket.once("error", reject);
    socket.once("close", () => resolve(answer.split("\r\n")[0] + " " + answer.slice(answer.indexOf("\r\n\r\n") + 4, answer.indexOf("\r\n\r\n") + 84)));
  });
}

const idle = vm(host.pid, "VmHWM:");
const t0 = Date.now();
const answers = await Promise.all(Array.from({ length: parallel }, send));
const seconds = (Date.now() - t0) / 1000;
console.log(`answers: ${[...new Set(answers)].join(" | ")}`);
console.log(`peak resident memory: ${idle.toFixed(0)} MiB idle, ${vm(host.pid, "VmHWM:").toFixed(0)} MiB after ${parallel} parallel bodies (${seconds.toFixed(1)} s); now ${vm(host.pid, "VmRSS:").toFixed(0)} MiB`);

host.kill("SIGTERM");
await new Promise((resolve) => host.once("exit", resolve));
fs.rmSync(home, { recursive: true, force: true });
console.log(`load average: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")} on ${os.cpus().length} cores`);
