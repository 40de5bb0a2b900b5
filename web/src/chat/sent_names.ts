// The names the user saw for the files they sent. The stored message keeps them now; a message stored
// before it did names a pasted or picked picture by its prepared copy (a generated name), so the page
// still remembers the name its composer showed, in local storage for every tab and reload.
const KEY = "tarvo.sentNames";
// The newest names are kept; an older message then shows its file's own name.
const MAX_NAMES = 500;

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function read(): [string, string][] {
  try {
    const value: unknown = JSON.parse(storage()?.getItem(KEY) ?? "[]");
    return Array.isArray(value) ? value.filter((e): e is [string, string] => Array.isArray(e) && typeof e[0] === "string" && typeof e[1] === "string") : [];
  } catch {
    return [];
  }
}

let names: Map<string, string> | null = null;

function known(): Map<string, string> {
  names ??= new Map(read());
  return names;
}

export function fileBaseName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

// Remembers the names shown for files being sent, where they differ from the file's own.
export function rememberSentNames(attachments: { filePath: string; fileName: string }[]): void {
  const map = known();
  let changed = false;
  for (const a of attachments) {
    const name = a.fileName.trim();
    if (!name || name === fileBaseName(a.filePath) || map.get(a.filePath) === name) continue;
    map.delete(a.filePath);
    map.set(a.filePath, name);
    changed = true;
  }
  if (!changed) return;
  while (map.size > MAX_NAMES) map.delete(map.keys().next().value as string);
  try {
    storage()?.setItem(KEY, JSON.stringify([...map]));
  } catch {
    // A full storage keeps the names for this page only.
  }
}

// The name shown for a sent file at `path`, or null when the page never showed another.
export function sentName(path: string): string | null {
  // Another tab may have sent it: its names are read again when this page does not know the file.
  if (!known().has(path)) names = new Map(read());
  return known().get(path) ?? null;
}

// For tests: forget what was read.
export function resetSentNames(): void {
  names = null;
}

// Sign-out: the names of the account's files go with it.
export function forgetSentNames(): void {
  names = null;
  try {
    storage()?.removeItem(KEY);
  } catch {
    // Nothing to clear.
  }
}
