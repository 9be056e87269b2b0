// A stand-in for the program's command channel in page tests: records
// every call and answers from the test's table of bodies. A name without a
// body is refused the way the program refuses an unknown command.

import { postedText } from "../lib/ipc";
import { appGradeColumnsOf, columnsOf } from "./photo-columns";

export interface Sent {
  cmd: string;
  args: Record<string, any>;
}

type Body = (args: Record<string, any>) => unknown;

export function fakeChannel(bodies: Record<string, Body> = {}) {
  const calls: Sent[] = [];
  const table: Record<string, Body> = { ...bodies };
  (globalThis as any).webkit = {
    messageHandlers: {
      quillmere: {
        postMessage: async (message: Sent | string | Parameters<typeof postedText>[0]) => {
          // The page posts the JSON text of {cmd, args}, or its pieces,
          // read as the window reads them.
          const { cmd, args } = typeof message === "string" || Array.isArray(message)
            ? (JSON.parse(postedText(message as Parameters<typeof postedText>[0])) as Sent) : (message as Sent);
          calls.push({ cmd, args });
          const body = table[cmd];
          if (!body) throw `Command ${cmd} not found`;
          const value = await body(args);
          // A list of photos answers the page's windowed reading as the
          // program answers its first window: the whole list, anew.
          if (cmd === "list_photos" && Array.isArray(value) && (args?.limit != null || args?.since != null))
            return JSON.stringify({ version: "1", reset: true, more: false, photos: columnsOf(value), removed: [], app_grades: appGradeColumnsOf() });
          // As the program answers: the value's JSON text.
          return JSON.stringify(value);
        },
      },
    },
  };
  return {
    calls,
    set(cmd: string, body: Body) {
      table[cmd] = body;
    },
    names: () => calls.map((c) => c.cmd),
    reset() {
      calls.length = 0;
    },
    remove() {
      delete (globalThis as any).webkit;
    },
  };
}

// Lets pending promise callbacks run.
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
