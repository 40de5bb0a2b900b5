// Request ids the server echoes: 1 to 96 of [A-Za-z0-9_-].
const ID_PATTERN = /^[A-Za-z0-9_-]{1,96}$/;

export function isValidRequestId(id: string): boolean {
  return ID_PATTERN.test(id);
}

let counter = 0;

export function newRequestId(): string {
  counter += 1;
  const random = globalThis.crypto?.randomUUID?.().replace(/-/g, "") ?? Math.random().toString(36).slice(2);
  return `web-${Date.now().toString(36)}-${counter.toString(36)}-${random.slice(0, 12)}`;
}
