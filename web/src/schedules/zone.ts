// Times of a schedule are entered and shown as wall-clock times of its IANA zone, and sent to the server
// as UTC instants. The conversion goes through the browser's time-zone data (Intl), nothing of our own.
export const DEFAULT_ZONE = "Asia/Shanghai";

// Every zone the browser knows, with the default and the given names (a stored zone the list lacks) in it.
export function zoneNames(...extra: string[]): string[] {
  let names: string[] = [];
  try {
    names = Intl.supportedValuesOf("timeZone");
  } catch {
    names = [];
  }
  const all = new Set(names);
  for (const name of [DEFAULT_ZONE, "UTC", ...extra]) if (name) all.add(name);
  return [...all].sort();
}

export function browserZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || DEFAULT_ZONE;
  } catch {
    return DEFAULT_ZONE;
  }
}

const formatters = new Map<string, Intl.DateTimeFormat | null>();

function formatter(zone: string): Intl.DateTimeFormat | null {
  let f = formatters.get(zone);
  if (f === undefined) {
    try {
      f = new Intl.DateTimeFormat("en-US", {
        timeZone: zone,
        hourCycle: "h23",
        year: "numeric",
        month: "2-digit",
        day: "2-digit",
        hour: "2-digit",
        minute: "2-digit",
        second: "2-digit",
      });
    } catch {
      f = null; // a name the browser does not know
    }
    formatters.set(zone, f);
  }
  return f;
}

export function isKnownZone(zone: string): boolean {
  return formatter(zone) !== null;
}

interface Wall {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

function wallOf(ms: number, zone: string): Wall | null {
  const f = formatter(zone);
  if (!f) return null;
  const parts: Record<string, number> = {};
  for (const part of f.formatToParts(new Date(ms))) if (part.type !== "literal") parts[part.type] = Number(part.value);
  return { year: parts.year, month: parts.month, day: parts.day, hour: parts.hour % 24, minute: parts.minute, second: parts.second };
}

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

// The zone's offset from UTC at an instant, in milliseconds (whole seconds).
function offsetAt(ms: number, zone: string): number | null {
  const w = wallOf(ms, zone);
  if (!w) return null;
  const asUtc = Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute, w.second);
  return asUtc - Math.floor(ms / 1000) * 1000;
}

// "YYYY-MM-DDTHH:MM", the form of a datetime-local field, for an instant in a zone; "" when unreadable.
export function toWall(instant: string | number, zone: string): string {
  const ms = typeof instant === "number" ? instant : Date.parse(instant);
  if (!Number.isFinite(ms)) return "";
  const w = wallOf(ms, zone);
  if (!w) return "";
  return `${pad(w.year, 4)}-${pad(w.month)}-${pad(w.day)}T${pad(w.hour)}:${pad(w.minute)}`;
}

// The instant (milliseconds) of a wall-clock time in a zone, or null for a text that is no such time. The
// zone's offsets a day before and a day after are the candidates: a time that a clock change repeats is
// read as the earlier instant, one that it skips with the offset from before the change.
export function fromWall(wall: string, zone: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(wall.trim());
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1).map((v) => Number(v ?? 0));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return null;
  const guess = Date.UTC(year, month - 1, day, hour, minute, second);
  if (new Date(guess).getUTCDate() !== day) return null; // 31 February and the like
  const before = offsetAt(guess - 86_400_000, zone);
  const after = offsetAt(guess + 86_400_000, zone);
  if (before === null || after === null) return null;
  const held = [guess - before, guess - after].filter((ms) => offsetAt(ms, zone) === guess - ms);
  return held.length > 0 ? Math.min(...held) : guess - before;
}

// An instant as RFC 3339 UTC text with "Z", the fraction only when there is one.
export function utcText(ms: number): string {
  return new Date(ms).toISOString().replace(".000Z", "Z");
}

// How the screen shows an instant: "YYYY/MM/DD HH:MM" in the zone, as its date fields write one; the text as
// it came when unreadable.
export function showInstant(instant: string | null, zone: string): string {
  if (instant === null) return "—";
  const wall = toWall(instant, zone);
  return wall ? wall.replace(/^(\d{4})-(\d{2})-(\d{2})T/, "$1/$2/$3 ") : instant;
}
