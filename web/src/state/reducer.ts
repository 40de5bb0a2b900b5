// The page's view state of the conversation lists and the live sessions: a pure function of the HTTP
// snapshots and the event frames it is given, with no DOM. A frame that is not above the last one
// applied on its socket is a duplicate and changes nothing; frames that arrive while a re-read is
// running wait and are applied after its snapshot, so a snapshot and the later frames give the same
// state as an unbroken stream.
import type { ArchivedBrief, ConversationSummary } from "../api/types";
import type { BrowserEventFrame } from "../events/frame";

export const DEFAULT_TITLE = "新对话";

export interface RunText {
  text: string;
  thinking: string;
  done: boolean;
}

export interface SessionState {
  pending: unknown[] | null;
  runs: Record<string, RunText>;
}

export interface ViewState {
  active: ConversationSummary[];
  archived: ArchivedBrief[];
  loaded: boolean;
  // The newest re-read asked for; snapshots of older ones are stale.
  syncWanted: number;
  syncing: boolean;
  held: BrowserEventFrame[];
  socketEpoch: number;
  lastSeq: number;
  sessions: Record<string, SessionState>;
  authExpired: string | null;
}

export type LocalChange =
  | { kind: "insert"; id: string; at: string }
  | { kind: "rename"; id: string; title: string }
  | { kind: "pin"; id: string; pinned: boolean }
  | { kind: "archive"; id: string }
  | { kind: "restore"; id: string }
  | { kind: "delete"; id: string };

export type Action =
  | { type: "socket-open"; epoch: number }
  | { type: "frame"; epoch: number; frame: BrowserEventFrame }
  | { type: "sync-start"; gen: number }
  | { type: "snapshot"; gen: number; active: ConversationSummary[]; archived: ArchivedBrief[] }
  | { type: "sync-failed"; gen: number }
  | { type: "local"; change: LocalChange }
  | { type: "revert"; active: ConversationSummary[]; archived: ArchivedBrief[] }
  | { type: "auth-expired-seen" }
  | { type: "reset" };

export function initialState(): ViewState {
  return {
    active: [],
    archived: [],
    loaded: false,
    syncWanted: 0,
    syncing: false,
    held: [],
    socketEpoch: 0,
    lastSeq: 0,
    sessions: {},
    authExpired: null,
  };
}

export type FrameRoute = "list" | "auth" | "session" | "ignored";

const LIST_TYPES = new Set(["conversation:title-updated", "conversation:created"]);
const SESSION_TYPES = new Set([
  "streaming:delta",
  "streaming:thinking-delta",
  "streaming:done",
  "pending:snapshot",
  "pending:queued",
  "pending:drained",
  "pending:removed",
]);

// Where a frame goes, by its type and its addressing members.
export function routeFrame(frame: BrowserEventFrame): FrameRoute {
  if (frame.type === "auth:expired") return "auth";
  if (LIST_TYPES.has(frame.type)) return "list";
  if (SESSION_TYPES.has(frame.type) && frame.sessionId !== null) return "session";
  return "ignored";
}

function record(payload: unknown): Record<string, unknown> | null {
  return payload !== null && typeof payload === "object" && !Array.isArray(payload)
    ? (payload as Record<string, unknown>)
    : null;
}

function str(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function withTitle<T extends { id: string; title: string }>(items: T[], id: string, title: string): T[] {
  const index = items.findIndex((item) => item.id === id);
  if (index < 0 || items[index].title === title) return items;
  const next = items.slice();
  next[index] = { ...items[index], title };
  return next;
}

// Where the server would list a conversation just made or touched: after the pinned ones.
function insertAfterPinned(items: ConversationSummary[], item: ConversationSummary): ConversationSummary[] {
  let at = 0;
  while (at < items.length && items[at].isPinned) at += 1;
  return [...items.slice(0, at), item, ...items.slice(at)];
}

function newSummary(id: string, at: string): ConversationSummary {
  return { id, title: DEFAULT_TITLE, createdAt: at, updatedAt: at, isArchived: false, isPinned: false, kind: "user" };
}

function session(state: ViewState, id: string): SessionState {
  return state.sessions[id] ?? { pending: null, runs: {} };
}

function withSession(state: ViewState, id: string, next: SessionState): ViewState {
  return { ...state, sessions: { ...state.sessions, [id]: next } };
}

function applySessionFrame(state: ViewState, frame: BrowserEventFrame): ViewState {
  const id = frame.sessionId as string;
  const payload = record(frame.payload);
  if (!payload) return state;
  const current = session(state, id);
  switch (frame.type) {
    case "streaming:delta":
    case "streaming:thinking-delta": {
      const runId = frame.runId;
      const delta = str(payload.delta);
      if (runId === null || delta === null) return state;
      const run = current.runs[runId] ?? { text: "", thinking: "", done: false };
      const nextRun =
        frame.type === "streaming:delta" ? { ...run, text: run.text + delta } : { ...run, thinking: run.thinking + delta };
      return withSession(state, id, { ...current, runs: { ...current.runs, [runId]: nextRun } });
    }
    case "streaming:done": {
      const runId = frame.runId;
      if (runId === null) return state;
      const run = current.runs[runId] ?? { text: "", thinking: "", done: false };
      return withSession(state, id, { ...current, runs: { ...current.runs, [runId]: { ...run, done: true } } });
    }
    case "pending:snapshot":
      return Array.isArray(payload.items) ? withSession(state, id, { ...current, pending: payload.items.slice() }) : state;
    case "pending:queued":
      return payload.item !== undefined
        ? withSession(state, id, { ...current, pending: [...(current.pending ?? []), payload.item] })
        : state;
    case "pending:drained": {
      if (!Array.isArray(payload.drainedIds) || current.pending === null) return state;
      const gone = new Set(payload.drainedIds.filter((x): x is string => typeof x === "string"));
      return withSession(state, id, { ...current, pending: current.pending.filter((item) => !gone.has(str(record(item)?.id) ?? "")) });
    }
    case "pending:removed": {
      const itemId = str(payload.itemId);
      if (itemId === null || current.pending === null) return state;
      return withSession(state, id, { ...current, pending: current.pending.filter((item) => str(record(item)?.id) !== itemId) });
    }
  }
  return state;
}

function applyListFrame(state: ViewState, frame: BrowserEventFrame): ViewState {
  const payload = record(frame.payload);
  const id = str(payload?.conversationId) ?? frame.sessionId;
  if (!payload || id === null) return state;
  if (frame.type === "conversation:title-updated") {
    const title = str(payload.title);
    if (title === null) return state;
    const active = withTitle(state.active, id, title);
    const archived = withTitle(state.archived, id, title);
    return active === state.active && archived === state.archived ? state : { ...state, active, archived };
  }
  if (frame.type === "conversation:created") {
    if (state.active.some((c) => c.id === id) || state.archived.some((c) => c.id === id)) return state;
    return { ...state, active: insertAfterPinned(state.active, newSummary(id, "")) };
  }
  return state;
}

// Applies one accepted frame to the view.
export function applyFrame(state: ViewState, frame: BrowserEventFrame): ViewState {
  switch (routeFrame(frame)) {
    case "list":
      return applyListFrame(state, frame);
    case "session":
      return applySessionFrame(state, frame);
    case "auth": {
      const message = str(record(frame.payload)?.message) ?? "";
      return { ...state, authExpired: message };
    }
    default:
      return state;
  }
}

function applyLocal(state: ViewState, change: LocalChange): ViewState {
  switch (change.kind) {
    case "insert":
      if (state.active.some((c) => c.id === change.id)) return state;
      return { ...state, active: insertAfterPinned(state.active, newSummary(change.id, change.at)) };
    case "rename":
      return { ...state, active: withTitle(state.active, change.id, change.title), archived: withTitle(state.archived, change.id, change.title) };
    case "pin": {
      const index = state.active.findIndex((c) => c.id === change.id);
      if (index < 0) return state;
      const item = { ...state.active[index], isPinned: change.pinned };
      const rest = state.active.filter((_, i) => i !== index);
      return { ...state, active: change.pinned ? [item, ...rest] : insertAfterPinned(rest, item) };
    }
    case "archive": {
      const item = state.active.find((c) => c.id === change.id);
      if (!item) return state;
      const brief: ArchivedBrief = { id: item.id, title: item.title, updatedAt: item.updatedAt, isArchived: true };
      return { ...state, active: state.active.filter((c) => c.id !== change.id), archived: [brief, ...state.archived] };
    }
    case "restore": {
      const brief = state.archived.find((c) => c.id === change.id);
      if (!brief) return state;
      const item: ConversationSummary = { ...newSummary(brief.id, brief.updatedAt), title: brief.title };
      return { ...state, archived: state.archived.filter((c) => c.id !== change.id), active: insertAfterPinned(state.active, item) };
    }
    case "delete":
      return {
        ...state,
        active: state.active.filter((c) => c.id !== change.id),
        archived: state.archived.filter((c) => c.id !== change.id),
      };
  }
}

export function reduce(state: ViewState, action: Action): ViewState {
  switch (action.type) {
    case "socket-open":
      // A new socket counts its event ids afresh.
      return { ...state, socketEpoch: action.epoch, lastSeq: 0 };
    case "frame": {
      if (action.epoch !== state.socketEpoch) return state; // from a socket that is gone
      if (action.frame.seq <= state.lastSeq) return state; // a duplicate
      const next = { ...state, lastSeq: action.frame.seq };
      if (next.syncing && routeFrame(action.frame) === "list") return { ...next, held: [...next.held, action.frame] };
      return applyFrame(next, action.frame);
    }
    case "sync-start":
      return { ...state, syncWanted: Math.max(state.syncWanted, action.gen), syncing: true };
    case "snapshot": {
      if (action.gen < state.syncWanted) return state; // an older re-read answered late
      let next: ViewState = { ...state, active: action.active, archived: action.archived, loaded: true, syncing: false, held: [] };
      for (const frame of state.held) next = applyFrame(next, frame);
      return next;
    }
    case "sync-failed": {
      if (action.gen < state.syncWanted) return state;
      let next: ViewState = { ...state, syncing: false, held: [] };
      for (const frame of state.held) next = applyFrame(next, frame);
      return next;
    }
    case "local":
      return applyLocal(state, action.change);
    case "revert":
      return { ...state, active: action.active, archived: action.archived };
    case "auth-expired-seen":
      return { ...state, authExpired: null };
    case "reset":
      return { ...initialState(), socketEpoch: state.socketEpoch, lastSeq: state.lastSeq };
  }
}
