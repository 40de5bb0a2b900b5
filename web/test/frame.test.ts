import { describe, expect, it } from "vitest";
import { readFrame } from "../src/events/frame";

const good = {
  version: "v1",
  eventId: "web-41",
  type: "streaming:delta",
  sessionId: "c-7",
  runId: "r-2",
  event: "streaming:delta",
  payload: { conversationId: "c-7", runId: "r-2", delta: "Hi" },
};

function text(over: Record<string, unknown>, drop: string[] = []): string {
  const value: Record<string, unknown> = { ...good, ...over };
  for (const key of drop) delete value[key];
  return JSON.stringify(value);
}

describe("readFrame", () => {
  it("reads a frame of the server with its sequence number", () => {
    const reading = readFrame(JSON.stringify(good));
    expect(reading).toEqual({ ok: true, frame: { ...good, seq: 41 } });
  });

  it.each([
    ["null addressing", text({ sessionId: null, runId: null, type: "auth:expired", event: "auth:expired", payload: { message: "x" } })],
    ["a payload that is a plain string", text({ payload: "hello" })],
    ["an unknown type (routed later, not refused here)", text({ type: "future:thing", event: "future:thing" })],
  ])("accepts %s", (_name, input) => {
    expect(readFrame(input).ok).toBe(true);
  });

  it.each([
    ["not JSON", "{oops", "not JSON"],
    ["a binary message", new ArrayBuffer(4), "not a text message"],
    ["an array", "[1,2]", "not an object"],
    ["JSON null", "null", "not an object"],
    ["no payload", text({}, ["payload"]), "missing payload"],
    ["no sessionId", text({}, ["sessionId"]), "missing sessionId"],
    ["no version", text({}, ["version"]), "missing version"],
    ["an eighth member", text({ extra: 1 }), "unexpected member"],
    ["another version", text({ version: "v2" }), "unknown version"],
    ["an eventId without the prefix", text({ eventId: "41" }), "eventId malformed"],
    ["an eventId of zero", text({ eventId: "web-0" }), "eventId malformed"],
    ["a numeric eventId", text({ eventId: 41 }), "eventId not a string"],
    ["an eventId beyond safe integers", text({ eventId: "web-99999999999999999999" }), "eventId out of range"],
    ["a type that is a number", text({ type: 5 }), "type not a string"],
    ["event differing from type", text({ event: "streaming:done" }), "event differs from type"],
    ["a numeric sessionId", text({ sessionId: 5 }), "sessionId not a string or null"],
    ["an object runId", text({ runId: {} }), "runId not a string or null"],
  ])("refuses %s", (_name, input, reason) => {
    expect(readFrame(input)).toEqual({ ok: false, reason });
  });
});
