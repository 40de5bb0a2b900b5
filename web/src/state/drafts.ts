// Drafts kept per conversation in localStorage, so a reload keeps what was typed. Cleared when the
// server accepted the change.
const PREFIX = "tarvo.draft.";

export type DraftKind = "rename" | "composer";

function key(kind: DraftKind, id: string): string {
  return `${PREFIX}${kind}.${id}`;
}

export function readDraft(kind: DraftKind, id: string): string | null {
  try {
    return localStorage.getItem(key(kind, id));
  } catch {
    return null;
  }
}

export function writeDraft(kind: DraftKind, id: string, text: string): void {
  try {
    localStorage.setItem(key(kind, id), text);
  } catch {
    // Storage full or refused: the draft lives only in the page.
  }
}

export function clearDraft(kind: DraftKind, id: string): void {
  try {
    localStorage.removeItem(key(kind, id));
  } catch {
    // Nothing to clear.
  }
}

// Sign-out: every draft of the account goes.
export function clearAllDrafts(): void {
  try {
    for (let i = localStorage.length - 1; i >= 0; i -= 1) {
      const k = localStorage.key(i);
      if (k?.startsWith(PREFIX)) localStorage.removeItem(k);
    }
  } catch {
    // Nothing to clear.
  }
}
