// What the page has seen of every answer that is streaming, in every conversation, open or not. The chat
// view reads it whenever it loses sight of a run (a reload, a switch to another conversation and back, a
// second tab, a socket that came back) and shows the whole answer so far, then goes on from there. A socket
// opened mid-answer gets the answer's text so far first ("streaming:resume"), then only what comes after
// it; what the page kept fills in while that frame is on its way, and for a server that sends none. The
// streams are written to the browser's local storage, under this page's own key, so that a reload and
// every other tab find them.
import type { BrowserEventFrame } from "../events/frame";

export interface KeptStream {
  runId: string;
  text: string;
  // What the stream showed before it was last started again, should the new attempt show nothing yet.
  shownBefore?: string;
  // The socket frame through which `text` holds (0: none, the text came from storage).
  epoch: number;
  seq: number;
  // Some of the stream may be missing between the stored text and what came after it: a page that went
  // away (a reload) missed what streamed meanwhile.
  gap: boolean;
  // The stored text was only the answer's beginning (a long answer, or a storage too full for all of it):
  // more than a few characters may be missing where it ends.
  cut?: boolean;
  // How many characters are missing where `gap` is, when the server said so.
  missing?: number;
}

interface Entry extends KeptStream {
  conversationId: string;
  // The deltas since the stored text was taken while `gap` holds: a newer stored text that ends with
  // their beginning closes the gap exactly.
  since: string[] | null;
  // The stored text the stream started from.
  base: string;
}

export interface KeeperStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  readonly length: number;
  key(index: number): string | null;
}

const PREFIX = "tarvo.liveStreams:";
// A stream kept longer than this is kept by its beginning: a browser gives local storage a few megabytes.
const MAX_TEXT = 200_000;
// What is tried when the storage refuses the whole text: the beginning alone still shows a reload where
// the answer started.
const HEAD_TEXT = 4_000;
// What another page wrote longer ago than this is of an answer long over.
const STALE_MS = 24 * 60 * 60 * 1000;
// A gap is looked for only across this many deltas; beyond, the stream goes on with its note.
const MAX_SINCE = 200;

function rec(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}
function str(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}
function frameConversation(frame: BrowserEventFrame): string | null {
  const payload = rec(frame.payload);
  return frame.sessionId ?? str(payload?.sessionId) ?? str(payload?.conversationId);
}
function clip(text: string, most: number): string {
  return text.length > most ? text.slice(0, most) : text;
}

// `base` followed by the deltas that came after it, where `base` may already hold the first of them (it
// was written a moment after they arrived): the longest run of leading deltas that `base` ends with is not
// added twice. Null when `base` holds none of them: something may be missing between the two.
export function joinAfter(base: string, deltas: string[]): string | null {
  let prefix = "";
  let overlap = -1;
  for (let i = 0; i < deltas.length; i += 1) {
    prefix += deltas[i];
    if (prefix.length > base.length) break;
    if (base.endsWith(prefix)) overlap = i;
  }
  if (overlap < 0) return null;
  return base + deltas.slice(overlap + 1).join("");
}

export class StreamKeeper {
  private readonly entries = new Map<string, Entry>();
  private readonly dirty = new Set<string>();
  // Runs this page has seen stream: what it holds of them is newer than anything stored.
  private readonly seen = new Set<string>();
  private readonly listeners = new Set<(conversationId: string, stream: KeptStream) => void>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly pageKey: string;

  constructor(
    private readonly storage: KeeperStorage | null,
    private readonly now: () => number = Date.now,
    pageId: string = Math.random().toString(36).slice(2),
    // Writes wait this long to gather deltas (0: the caller flushes).
    private readonly writeDelayMs = 300,
  ) {
    this.pageKey = pageId;
  }

  // A stream's text changed other than by a delta of this page's socket (a gap closed from another tab's
  // text): the open view takes it.
  onReplaced(listener: (conversationId: string, stream: KeptStream) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  apply(epoch: number, frame: BrowserEventFrame): void {
    const conversationId = frameConversation(frame);
    const payload = rec(frame.payload);
    const runId = frame.runId ?? str(payload?.runId);
    if (conversationId === null || runId === null || !payload) return;
    const key = `${conversationId}\n${runId}`;
    switch (frame.type) {
      case "streaming:delta": {
        const delta = str(payload.delta);
        if (delta === null) return;
        let entry = this.entries.get(key);
        if (entry && entry.epoch === epoch && frame.seq <= entry.seq) return;
        const fresh = !entry;
        if (!entry) {
          // Storage is asked only the first time: a later step of the run starts from nothing.
          const stored = this.seen.has(key) ? null : this.storedStream(conversationId, runId);
          this.seen.add(key);
          entry = { conversationId, runId, text: stored?.text ?? "", base: stored?.text ?? "", shownBefore: stored?.shownBefore, epoch, seq: frame.seq, gap: false, since: null };
          if (stored?.cut) entry.cut = true;
          if (stored?.text) {
            // The stored text may already hold this delta (its writer saw it a moment earlier).
            const joined = stored.cut ? null : joinAfter(stored.text, [delta]);
            entry.text = joined ?? stored.text + delta;
            entry.gap = joined === null;
            entry.since = entry.gap ? [delta] : null;
          } else entry.text = delta;
          this.entries.set(key, entry);
        } else {
          entry.text += delta;
          if (entry.since) entry.since = entry.since.length < MAX_SINCE ? [...entry.since, delta] : null;
        }
        entry.epoch = epoch;
        entry.seq = frame.seq;
        this.changed(conversationId);
        // The view that shows the stream learns that a piece of it may be missing.
        if (fresh && entry.gap) this.replaced(entry);
        return;
      }
      case "streaming:resume": {
        // The server's text of the answer so far, sent first on a socket opened mid-answer: what the deltas
        // after it continue, in place of anything stored or kept before.
        const text = str(payload.text);
        if (text === null) return;
        const prior = this.entries.get(key);
        if (prior && prior.epoch === epoch && frame.seq <= prior.seq) return;
        this.seen.add(key);
        const missing = typeof payload.missing === "number" && payload.missing > 0 ? payload.missing : undefined;
        const entry: Entry = { conversationId, runId, text, base: text, shownBefore: prior?.shownBefore, epoch, seq: frame.seq, gap: missing !== undefined, since: null };
        if (missing !== undefined) entry.missing = missing;
        this.entries.set(key, entry);
        this.changed(conversationId);
        this.replaced(entry);
        return;
      }
      case "streaming:retry-reset": {
        const entry = this.entries.get(key);
        if (!entry) return;
        if (entry.text.trim()) entry.shownBefore = entry.text;
        entry.text = "";
        entry.base = "";
        entry.gap = false;
        entry.since = null;
        entry.epoch = epoch;
        entry.seq = frame.seq;
        this.changed(conversationId);
        return;
      }
      case "message:updated": {
        // The stored step replaces what streamed; a stored failure in place of the answer leaves what
        // streamed for the view to keep as a partial answer.
        if (str(payload.role) !== "assistant") return;
        const entry = this.entries.get(key);
        const stored = str(rec(payload.content)?.text) ?? str(payload.content) ?? "";
        const failed = rec(payload.error) !== null && !(Array.isArray(payload.toolCalls) && payload.toolCalls.length > 0);
        if (entry && failed && entry.text.trim() && !stored.includes(entry.text.trim())) return;
        this.drop(conversationId, key);
        return;
      }
      case "turn:completed":
        // A conversation runs one turn at a time: once it succeeded, all of it is stored, and what any page
        // kept of the conversation's streams is of no use.
        if (str(payload.outcome) === "Success") this.forget(conversationId);
        return;
    }
  }

  // The streams of a conversation: this page's, else what a reload or another tab left in storage.
  streams(conversationId: string): KeptStream[] {
    const out = new Map<string, KeptStream>();
    for (const [runId, s] of this.storedStreams(conversationId)) if (!this.seen.has(`${conversationId}\n${runId}`)) out.set(runId, s);
    for (const e of this.entries.values()) {
      if (e.conversationId !== conversationId) continue;
      out.set(e.runId, { runId: e.runId, text: e.text, shownBefore: e.shownBefore, epoch: e.epoch, seq: e.seq, gap: e.gap, cut: e.cut, missing: e.missing });
    }
    return [...out.values()].filter((s) => s.text.trim() || s.shownBefore?.trim());
  }

  // The conversation's runs have ended and its view has taken what they showed.
  forget(conversationId: string): void {
    for (const [key, e] of this.entries) if (e.conversationId === conversationId) this.entries.delete(key);
    this.dirty.delete(conversationId);
    if (!this.storage) return;
    try {
      for (const key of this.storageKeys()) if (key.startsWith(`${PREFIX}${conversationId}:`)) this.storage.removeItem(key);
    } catch {
      // A refused storage keeps what it had: the next view of the conversation ends it again.
    }
  }

  // Sign-out: nothing the account streamed stays in this page or in the browser's storage for the next one.
  forgetAll(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.entries.clear();
    this.dirty.clear();
    this.seen.clear();
    if (!this.storage) return;
    try {
      for (const key of this.storageKeys()) this.storage.removeItem(key);
    } catch {
      // A refused storage keeps what it had; the sweep ends it within a day.
    }
  }

  // Another page wrote its streams: a gap here closes once that text holds what came after it.
  storageChanged(key: string | null): void {
    if (key !== null && (!key.startsWith(PREFIX) || key.endsWith(`:${this.pageKey}`))) return;
    for (const e of this.entries.values()) {
      if (!e.gap || !e.since) continue;
      const stored = this.storedStream(e.conversationId, e.runId);
      if (!stored || stored.text.length <= e.base.length) continue;
      const joined = joinAfter(stored.text, e.since);
      if (joined === null) continue;
      e.text = joined;
      e.base = stored.text;
      e.gap = false;
      e.since = null;
      this.changed(e.conversationId);
      this.replaced(e);
    }
  }

  private replaced(e: Entry): void {
    const kept: KeptStream = { runId: e.runId, text: e.text, shownBefore: e.shownBefore, epoch: e.epoch, seq: e.seq, gap: e.gap, cut: e.cut, missing: e.missing };
    for (const l of this.listeners) l(e.conversationId, kept);
  }

  // What pages long gone left behind is removed.
  sweep(): void {
    if (!this.storage) return;
    try {
      for (const key of this.storageKeys()) {
        const value = rec(JSON.parse(this.storage.getItem(key) ?? "null"));
        const savedAt = typeof value?.savedAt === "number" ? value.savedAt : 0;
        if (this.now() - savedAt > STALE_MS) this.storage.removeItem(key);
      }
    } catch {
      // A storage that cannot be read keeps what it holds.
    }
  }

  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (!this.storage) return;
    for (const conversationId of this.dirty) {
      const held = [...this.entries.values()].filter((e) => e.conversationId === conversationId && (e.text.trim() || e.shownBefore?.trim()));
      const record = (most: number) =>
        JSON.stringify({
          savedAt: this.now(),
          streams: held.map((e) => ({
            runId: e.runId,
            text: clip(e.text, most),
            shownBefore: e.shownBefore === undefined ? undefined : clip(e.shownBefore, most),
            gap: e.gap,
            cut: e.cut === true || e.text.length > most || undefined,
          })),
        });
      const key = `${PREFIX}${conversationId}:${this.pageKey}`;
      try {
        if (held.length === 0) {
          this.storage.removeItem(key);
          continue;
        }
        if (!this.write(key, record(MAX_TEXT)) && !this.write(key, record(HEAD_TEXT))) continue;
        this.dropSuperseded(conversationId, held);
      } catch {
        // A storage that cannot be written keeps what it had: this page still shows the whole answer.
      }
    }
    this.dirty.clear();
  }

  private write(key: string, value: string): boolean {
    try {
      this.storage?.setItem(key, value);
      return true;
    } catch {
      return false;
    }
  }

  // One stored copy per running answer: what a page before a reload (or another tab) left of runs this
  // page now holds at least as much of goes, once this page's own copy is written.
  private dropSuperseded(conversationId: string, held: Entry[]): void {
    if (!this.storage) return;
    for (const key of this.storageKeys()) {
      if (!key.startsWith(`${PREFIX}${conversationId}:`) || key.endsWith(`:${this.pageKey}`)) continue;
      const value = rec(JSON.parse(this.storage.getItem(key) ?? "null"));
      const streams = Array.isArray(value?.streams) ? value.streams : [];
      const covered = streams.every((item: unknown) => {
        const r = rec(item);
        const mine = held.find((e) => e.runId === str(r?.runId));
        return mine !== undefined && mine.text.length >= (str(r?.text) ?? "").length;
      });
      if (covered) this.storage.removeItem(key);
    }
  }

  private changed(conversationId: string): void {
    this.dirty.add(conversationId);
    if (this.writeDelayMs > 0 && this.timer === null) this.timer = setTimeout(() => this.flush(), this.writeDelayMs);
  }

  private drop(conversationId: string, key: string): void {
    if (this.entries.delete(key)) this.changed(conversationId);
  }

  private storageKeys(): string[] {
    const keys: string[] = [];
    if (!this.storage) return keys;
    for (let i = 0; i < this.storage.length; i += 1) {
      const key = this.storage.key(i);
      if (key?.startsWith(PREFIX)) keys.push(key);
    }
    return keys;
  }

  // What other pages (and this tab before a reload) left of a conversation's streams: the longest text of
  // each run; what is stale is removed.
  private storedStreams(conversationId: string): Map<string, KeptStream> {
    const out = new Map<string, KeptStream>();
    if (!this.storage) return out;
    try {
      for (const key of this.storageKeys()) {
        if (!key.startsWith(`${PREFIX}${conversationId}:`) || key.endsWith(`:${this.pageKey}`)) continue;
        const value = rec(JSON.parse(this.storage.getItem(key) ?? "null"));
        const savedAt = typeof value?.savedAt === "number" ? value.savedAt : 0;
        if (this.now() - savedAt > STALE_MS) {
          this.storage.removeItem(key);
          continue;
        }
        for (const item of Array.isArray(value?.streams) ? value.streams : []) {
          const r = rec(item);
          const runId = str(r?.runId);
          const text = str(r?.text);
          if (!r || runId === null || text === null) continue;
          const before = out.get(runId);
          if (before && before.text.length >= text.length) continue;
          const shownBefore = str(r.shownBefore) ?? undefined;
          const kept: KeptStream = { runId, text, shownBefore, epoch: 0, seq: 0, gap: r.gap === true };
          if (r.cut === true) kept.cut = true;
          out.set(runId, kept);
        }
      }
    } catch {
      // A storage that cannot be read, or holds anything else, keeps nothing for this page.
    }
    return out;
  }

  private storedStream(conversationId: string, runId: string): KeptStream | null {
    return this.storedStreams(conversationId).get(runId) ?? null;
  }
}

function browserStorage(): KeeperStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

let keeper: StreamKeeper | null = null;

// The page's one keeper, written out as the page goes and told when another tab writes.
export function streamKeeper(): StreamKeeper {
  if (keeper) return keeper;
  const k = new StreamKeeper(browserStorage());
  keeper = k;
  k.sweep();
  if (typeof window !== "undefined") {
    window.addEventListener("pagehide", () => k.flush());
    window.addEventListener("storage", (event) => k.storageChanged(event.key));
  }
  return k;
}

// Sign-out: every stream the page or a reload kept, in this tab and in storage.
export function forgetKeptStreams(): void {
  (keeper ?? new StreamKeeper(browserStorage())).forgetAll();
}
