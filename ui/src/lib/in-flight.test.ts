import { describe, expect, it } from "vitest";
import { askLatest } from "./in-flight";

// A question whose answers come when the test says, and what the asker heard.
function asker() {
  const asked: { q: string; ticket: number; answer: (a: string) => void; refuse: (e: unknown) => void }[] = [];
  const stopped: number[] = [];
  const heard: string[] = [];
  const latest = askLatest<string, string>(
    (q, ticket) => new Promise((answer, refuse) => asked.push({ q, ticket, answer, refuse })),
    (ticket) => stopped.push(ticket),
    (a) => heard.push(a),
    (e) => heard.push(`failed: ${e}`),
  );
  return { latest, asked, stopped, heard };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("askLatest", () => {
  it("asks each question at once and stops the one on its way, taking only the latest answer", async () => {
    const { latest, asked, stopped, heard } = asker();
    latest.ask("a");
    latest.ask("b");
    latest.ask("c");
    expect(asked.map((x) => x.q)).toEqual(["a", "b", "c"]);
    expect(new Set(asked.map((x) => x.ticket)).size).toBe(3);
    expect(stopped).toEqual([asked[0].ticket, asked[1].ticket]);
    asked[2].answer("C");
    asked[0].answer("A"); // late, and for a question no longer wanted
    asked[1].refuse("stopped");
    await tick();
    expect(heard).toEqual(["C"]);
    // Nothing is on its way now: the next question stops nothing.
    latest.ask("d");
    expect(stopped.length).toBe(2);
    asked[3].refuse("too many");
    await tick();
    expect(heard).toEqual(["C", "failed: too many"]);
  });

  it("drops the one on its way: stopped, and its answer passed over", async () => {
    const { latest, asked, stopped, heard } = asker();
    latest.ask("a");
    latest.drop();
    latest.drop(); // nothing left to stop
    expect(stopped).toEqual([asked[0].ticket]);
    asked[0].answer("A");
    await tick();
    expect(heard).toEqual([]);
    latest.ask("b");
    asked[1].answer("B");
    await tick();
    expect(heard).toEqual(["B"]);
  });

  it("gives tickets that two askers never share", () => {
    const one = asker(), two = asker();
    one.latest.ask("a");
    two.latest.ask("a");
    one.latest.ask("b");
    const tickets = [...one.asked, ...two.asked].map((x) => x.ticket);
    expect(new Set(tickets).size).toBe(3);
  });
});
