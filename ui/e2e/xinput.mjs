// Real pointer input on the flows' X display, through the X server's XTEST
// extension, spoken over the display's socket with no library.
//
// Why: WebKitWebDriver's wheel action sends each notch as a pair of wheel
// events of opposite deltas (+120 then -120), so the page never scrolls
// by it; a wheel button pressed on the X server goes the photographer's
// way instead (X, GTK, the web view's own scrolling and its animation).
//
//   const x = await XInput.open(app.display);
//   await x.moveTo(800, 500);
//   await x.wheel(1);   // one notch down (-1: up)
//   x.close();

import { createConnection } from "node:net";

const BUTTON_PRESS = 4;
const BUTTON_RELEASE = 5;
const MOTION = 6;

export class XInput {
  #socket;
  #root = 0;
  #xtest = 0;
  #buffer = Buffer.alloc(0);
  #waiting = [];

  constructor(socket) {
    this.#socket = socket;
    socket.on("data", (d) => {
      this.#buffer = Buffer.concat([this.#buffer, d]);
      this.#drain();
    });
  }

  // Connects to ":N" (the flows' Xvfb takes local clients without a cookie).
  static async open(display) {
    const n = /^:(\d+)/.exec(display)?.[1];
    if (n === undefined) throw new Error(`not a local X display: ${display}`);
    const socket = createConnection(`/tmp/.X11-unix/X${n}`);
    await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
    const x = new XInput(socket);
    await x.#setUp();
    return x;
  }

  // Replies come in order; each waiter takes the bytes it asked for.
  #drain() {
    while (this.#waiting.length) {
      const w = this.#waiting[0];
      const need = w.size(this.#buffer);
      if (need === null || this.#buffer.length < need) return;
      this.#waiting.shift();
      const part = this.#buffer.subarray(0, need);
      this.#buffer = this.#buffer.subarray(need);
      w.resolve(Buffer.from(part));
    }
  }

  #read(size) {
    return new Promise((resolve) => {
      this.#waiting.push({ size, resolve });
      this.#drain();
    });
  }

  // A reply of 32 bytes plus its extra length; events and errors (also 32
  // bytes) that come first are passed over, an error is thrown.
  async #reply() {
    for (;;) {
      const r = await this.#read((b) => (b.length < 32 ? null : b[0] === 1 ? 32 + 4 * b.readUInt32LE(4) : 32));
      if (r[0] === 1) return r;
      if (r[0] === 0) throw new Error(`X error ${r[1]} for request ${r[10]}`);
    }
  }

  async #setUp() {
    const hello = Buffer.alloc(12);
    hello.write("l", 0); // little-endian
    hello.writeUInt16LE(11, 2);
    this.#socket.write(hello);
    const head = await this.#read((b) => (b.length < 8 ? null : 8 + 4 * b.readUInt16LE(6)));
    if (head[0] !== 1) throw new Error("the X server refused the connection");
    const vendorLength = head.readUInt16LE(24);
    const formats = head[29];
    const screens = 40 + Math.ceil(vendorLength / 4) * 4 + 8 * formats;
    this.#root = head.readUInt32LE(screens);
    const name = Buffer.from("XTEST");
    const ask = Buffer.alloc(8 + Math.ceil(name.length / 4) * 4);
    ask[0] = 98; // QueryExtension
    ask.writeUInt16LE(ask.length / 4, 2);
    ask.writeUInt16LE(name.length, 4);
    name.copy(ask, 8);
    this.#socket.write(ask);
    const r = await this.#reply();
    if (!r[8]) throw new Error("the X server has no XTEST");
    this.#xtest = r[9];
  }

  #fake(type, detail, x = 0, y = 0) {
    const q = Buffer.alloc(36);
    q[0] = this.#xtest;
    q[1] = 2; // FakeInput
    q.writeUInt16LE(9, 2);
    q[4] = type;
    q[5] = detail;
    q.writeUInt32LE(type === MOTION ? this.#root : 0, 12);
    q.writeInt16LE(x, 24);
    q.writeInt16LE(y, 26);
    this.#socket.write(q);
  }

  // Resolves once the server has handled everything sent before.
  async sync() {
    const q = Buffer.alloc(4);
    q[0] = 43; // GetInputFocus
    q.writeUInt16LE(1, 2);
    this.#socket.write(q);
    await this.#reply();
  }

  async moveTo(x, y) {
    this.#fake(MOTION, 0, Math.round(x), Math.round(y));
    await this.sync();
  }

  // Notches of the wheel: positive down, negative up.
  async wheel(notches) {
    const button = notches > 0 ? 5 : 4;
    for (let k = 0; k < Math.abs(notches); k++) {
      this.#fake(BUTTON_PRESS, button);
      this.#fake(BUTTON_RELEASE, button);
    }
    await this.sync();
  }

  close() {
    this.#socket.end();
  }
}
