// The broken answers of a conversation, kept in the tab's session storage so that a reload shows them
// again (the streams that were showing are the stream keeper's, in local storage; an entry written before
// holds them too and is read as it was). Read strictly, since the storage may hold anything; a full or
// refused storage keeps nothing and breaks nothing.
import { rec, str, type BreakReason, type KeptAnswers, type PartialAnswer } from "./state";

const PREFIX = "tarvo.unsavedAnswers:";
// A stream longer than this is kept by its end: the storage of a tab is a few megabytes.
const MAX_TEXT = 200_000;

function storage(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

function clip(text: string): string {
  return text.length > MAX_TEXT ? text.slice(text.length - MAX_TEXT) : text;
}

function readReason(value: unknown): BreakReason | null {
  const r = rec(value);
  const text = str(r?.text);
  if (!r || text === null) return null;
  return { text, raw: str(r.raw), retried: r.retried === true };
}

function readPartial(value: unknown): PartialAnswer | null {
  const r = rec(value);
  const runId = str(r?.runId);
  const text = str(r?.text);
  if (!r || runId === null || text === null || !text.trim()) return null;
  return { runId, text, reason: readReason(r.reason), turnId: str(r.turnId) };
}

function readStream(value: unknown): { runId: string; text: string } | null {
  const r = rec(value);
  const runId = str(r?.runId);
  const text = str(r?.text);
  return runId !== null && text !== null && text.trim() ? { runId, text } : null;
}

export function readKeptAnswers(conversationId: string): KeptAnswers {
  const empty: KeptAnswers = { partials: [], live: [] };
  let raw: string | null = null;
  try {
    raw = storage()?.getItem(PREFIX + conversationId) ?? null;
  } catch {
    return empty;
  }
  if (!raw) return empty;
  try {
    const r = rec(JSON.parse(raw));
    const list = <T,>(value: unknown, read: (v: unknown) => T | null): T[] =>
      Array.isArray(value) ? value.map(read).filter((x): x is T => x !== null) : [];
    return { partials: list(r?.partials, readPartial), live: list(r?.live, readStream) };
  } catch {
    return empty;
  }
}

export function writeKeptAnswers(conversationId: string, kept: KeptAnswers): void {
  const s = storage();
  if (!s) return;
  const live = kept.live.filter((r) => r.text.trim()).map((r) => ({ runId: r.runId, text: clip(r.text) }));
  const partials = kept.partials.map((p) => ({ ...p, text: clip(p.text) }));
  try {
    if (partials.length === 0 && live.length === 0) s.removeItem(PREFIX + conversationId);
    else s.setItem(PREFIX + conversationId, JSON.stringify({ partials, live }));
  } catch {
    // A full storage keeps what it had: the screen still shows the answer until the page goes.
  }
}

// Sign-out: no broken answer of the account stays in the tab for the next one.
export function forgetKeptAnswers(): void {
  const kept = storage();
  if (!kept) return;
  try {
    for (let i = kept.length - 1; i >= 0; i -= 1) {
      const key = kept.key(i);
      if (key?.startsWith(PREFIX)) kept.removeItem(key);
    }
  } catch {
    // A refused storage keeps what it had; the tab's end takes it.
  }
}
