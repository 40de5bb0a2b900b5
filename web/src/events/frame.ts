// The strict reader of the event socket's frames: one JSON object with exactly the seven members
// version, eventId, type, sessionId, runId, event, payload. Anything else is refused with a reason.

export interface BrowserEventFrame {
  version: "v1";
  eventId: string;
  seq: number; // the number after "web-"
  type: string;
  sessionId: string | null;
  runId: string | null;
  event: string;
  payload: unknown;
}

export type FrameReading = { ok: true; frame: BrowserEventFrame } | { ok: false; reason: string };

const MEMBERS = ["version", "eventId", "type", "sessionId", "runId", "event", "payload"] as const;
const EVENT_ID = /^web-([1-9][0-9]*)$/;

function nullableString(value: unknown): value is string | null {
  return value === null || typeof value === "string";
}

export function readFrame(text: unknown): FrameReading {
  if (typeof text !== "string") return { ok: false, reason: "not a text message" };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, reason: "not JSON" };
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    return { ok: false, reason: "not an object" };
  }
  const record = value as Record<string, unknown>;
  for (const member of MEMBERS) {
    if (!(member in record)) return { ok: false, reason: `missing ${member}` };
  }
  if (Object.keys(record).length !== MEMBERS.length) return { ok: false, reason: "unexpected member" };
  if (record.version !== "v1") return { ok: false, reason: "unknown version" };
  if (typeof record.eventId !== "string") return { ok: false, reason: "eventId not a string" };
  const match = EVENT_ID.exec(record.eventId);
  if (!match) return { ok: false, reason: "eventId malformed" };
  const seq = Number(match[1]);
  if (!Number.isSafeInteger(seq)) return { ok: false, reason: "eventId out of range" };
  if (typeof record.type !== "string" || record.type === "") return { ok: false, reason: "type not a string" };
  if (record.event !== record.type) return { ok: false, reason: "event differs from type" };
  if (!nullableString(record.sessionId)) return { ok: false, reason: "sessionId not a string or null" };
  if (!nullableString(record.runId)) return { ok: false, reason: "runId not a string or null" };
  return {
    ok: true,
    frame: {
      version: "v1",
      eventId: record.eventId,
      seq,
      type: record.type,
      sessionId: record.sessionId,
      runId: record.runId,
      event: record.event as string,
      payload: record.payload,
    },
  };
}
