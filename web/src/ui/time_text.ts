// A time the server wrote (RFC 3339, any number of fraction digits) as the user reads it: in the user's
// own zone, "2026/12/30 18:40". An empty or unreadable text stays as it is.
const FORMAT = new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

export function parseServerTime(value: string): number | null {
  const trimmed = value.trim();
  if (!trimmed) return null;
  // Date.parse reads at most milliseconds: nanoseconds are cut to three digits first.
  const cut = trimmed.replace(/(\.\d{3})\d+/, "$1");
  const at = Date.parse(cut);
  return Number.isFinite(at) ? at : null;
}

export function readableTime(value: string | null | undefined): string {
  if (!value) return "";
  const at = parseServerTime(value);
  return at === null ? value : FORMAT.format(at);
}
