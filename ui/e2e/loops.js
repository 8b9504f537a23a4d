// Loop devices, mounts and frozen file systems for the browser tests that need the machine's own
// block layer (root only). Each test keeps one Machine and calls release() in `finally`: it thaws,
// unmounts and detaches only what it made itself, in reverse order, also after a failure.
import { execFile } from "node:child_process";
import { readdir, readFile, mkdir, open } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

export const isRoot = () => process.getuid?.() === 0;

export class Machine {
  #undo = [];

  // A new loop device over `file`; its path.
  async attach(file) {
    const { stdout } = await run("losetup", ["-f", "--show", file]);
    const loop = stdout.trim();
    this.#undo.push(() => run("losetup", ["-d", loop]));
    return loop;
  }

  // A zero-filled file of `bytes` (sparse).
  async blankFile(file, bytes) {
    const handle = await open(file, "w");
    await handle.truncate(bytes);
    await handle.close();
    return file;
  }

  // A fresh ext4 file system in a new file of `bytes`, on a loop device mounted at `where`.
  async mountedExt4(file, bytes, where) {
    await this.blankFile(file, bytes);
    await run("mke2fs", ["-q", "-F", "-t", "ext4", file]);
    return this.mounted(await this.attach(file), where);
  }

  // `device` mounted read-write at `where` (made when missing); the device.
  async mounted(device, where) {
    await mkdir(where, { recursive: true });
    await run("mount", [device, where]);
    // The program may still hold a file there until it ends: then the mount goes lazily, and the
    // loop device under it with the program.
    this.#undo.push(() => run("umount", [where]).catch(() => run("umount", ["-l", where])));
    return device;
  }

  // Writes to the file system at `where` wait until it is thawed (by thaw() or release()).
  async freeze(where) {
    await run("fsfreeze", ["-f", where]);
    const thaw = () => run("fsfreeze", ["-u", where]).catch(() => {});
    this.#undo.push(thaw);
    this.thaw = thaw;
  }

  async release() {
    for (const step of this.#undo.reverse()) await step().catch(() => {});
    this.#undo = [];
  }
}

// The threads of process `pid` that wait in the kernel (state D).
async function threadsInKernel(pid) {
  const waiting = new Set();
  for (const task of await readdir(`/proc/${pid}/task`).catch(() => [])) {
    const stat = await readFile(path.join(`/proc/${pid}/task`, task, "stat"), "utf8").catch(() => "");
    // "tid (comm) S ...": the state follows the last ")".
    if (stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) === "D") waiting.add(task);
  }
  return waiting;
}

// Whether a thread of process `pid` stays waiting in the kernel for half a second, as one writing
// to a frozen file system does (a read from a disk is over sooner).
export async function staysInKernel(pid) {
  const first = await threadsInKernel(pid);
  if (first.size === 0) return false;
  await new Promise((resolve) => setTimeout(resolve, 500));
  const second = await threadsInKernel(pid);
  return [...first].some((task) => second.has(task));
}
