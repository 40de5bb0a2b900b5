// The readers every lenient answer of the cloud goes through.
export function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function text(value: unknown): string {
  return typeof value === "string" ? value : typeof value === "number" ? String(value) : "";
}

export function list(value: unknown, ...keys: string[]): unknown[] {
  if (Array.isArray(value)) return value;
  const r = record(value);
  if (!r) return [];
  for (const key of keys) if (Array.isArray(r[key])) return r[key] as unknown[];
  return [];
}
