// The open conversation as a pure function of its HTTP snapshots, the event frames addressed to it and
// the page's own sends. Frames of other conversations, of a socket that is gone, or not above the last
// one applied are ignored; frames that arrive while a re-read runs wait and are applied after it, so a
// snapshot and the later frames give the same view as an unbroken stream.
import type { BrowserEventFrame } from "../events/frame";
import type { PreviewSource } from "./preview";

export interface MessageError {
  kind: string;
  message: string;
  raw?: unknown;
}

export interface ToolResult {
  toolCallId: string | null;
  name: string | null;
  content: unknown;
  isError: boolean;
  durationMs?: number | null;
}

// One stored message in its client form.
export interface ClientMessage {
  id: string;
  conversationId?: string;
  role: string;
  content: unknown;
  createdAt: string;
  sender?: unknown;
  toolCalls?: unknown[];
  toolResult?: ToolResult;
  subtype?: string;
  isCompactSummary?: boolean;
  metadata?: unknown;
  error?: MessageError;
}

export interface ToolCard {
  toolCallId: string;
  toolName: string;
  input: unknown;
  stdoutTail: string | null;
  totalBytes: number | null;
  result: { content: unknown; isError: boolean; durationMs: number | null } | null;
}

export interface Notice {
  level: string;
  message: string;
}

export interface LiveRun {
  runId: string;
  text: string;
  thinking: string;
  thinkingActive: boolean;
  // Deltas may have been missed while the socket was away.
  interrupted: boolean;
  retryReason: string | null;
  // How often the stream was started again.
  retries: number;
  notices: Notice[];
  // What the stream had shown before it was last started again: still what the user saw, should the
  // new attempt break off before it shows anything.
  shownBefore?: string;
  // The text came from what the page kept of the stream (the view lost sight of it and came back): it
  // holds the frames of this socket up to this number, which are not applied again.
  throughSeq?: number;
  // Some of it may be missing where the kept text ends and the stream went on (the page was reloaded).
  gap?: boolean;
  // The kept text was only the answer's beginning: a longer part may be missing there.
  cut?: boolean;
  // How many characters are missing where `gap` is, when the server said so.
  missing?: number;
}

// What the page kept of a stream while the view did not show it: its text, and the frame of the current
// socket it holds through (epoch 0: none, it came from storage).
export interface RecoveredStream {
  runId: string;
  text: string;
  shownBefore?: string;
  epoch?: number;
  seq?: number;
  gap?: boolean;
  cut?: boolean;
  missing?: number;
}

// Why an answer broke off: the failure's text and raw text as the server gave them (the view reads them
// in Chinese), or null when the server itself went away with the run.
export interface BreakReason {
  text: string;
  raw: string | null;
  retried: boolean;
}

// What the stream of a run that broke off showed and nothing stored: kept on screen, marked unsaved.
export interface PartialAnswer {
  runId: string;
  text: string;
  reason: BreakReason | null;
  // The user message whose turn it answered, when the page knew it.
  turnId: string | null;
}

// What a reload finds of a conversation's broken answers in the tab's session storage: those already kept,
// and the streams that were showing when the page went (the server may have gone with them).
export interface KeptAnswers {
  partials: PartialAnswer[];
  live: RecoveredStream[];
}

export interface Attachment {
  id: string;
  fileName: string;
  filePath: string;
  kind: string;
  fileSize: number;
  fileType: string;
  mimeType: string | null;
  compressionState: string | null;
}

export interface Outgoing {
  clientMessageId: string;
  content: string;
  attachments: Attachment[];
  state: "sending" | "running" | "queued" | "refused";
  runId: string | null;
  error: string | null;
}

export interface PermissionAsk {
  toolCallId: string;
  toolName: string;
  message: string;
  mode: string;
  suggestions: string[];
  rememberOptions: string[];
  defaultDestination: string | null;
  // The folder a remembered approval grants, shown beside that choice.
  grantedDirectory: string | null;
  runId: string | null;
}

export interface Interaction {
  interactionId: string;
  toolCallId: string;
  toolName: string;
  kind: string;
  payload: unknown;
  runId: string | null;
}

export interface StreamError {
  runId: string | null;
  error: string;
  rawError: string | null;
  code: string | null;
  handling: string | null;
  retryable: boolean | null;
}

export interface TurnOutcome {
  runId: string | null;
  outcome: string;
  iterations: number | null;
  reason: string | null;
  message: string | null;
}

export interface ChatState {
  conversationId: string;
  loaded: boolean;
  messages: ClientMessage[];
  outgoing: Outgoing[];
  live: LiveRun[];
  // What the streams of runs that broke off showed and nothing stored: kept on screen, marked unsaved,
  // until the user sends again or dismisses them (a reload finds them in the tab's session storage).
  partials: PartialAnswer[];
  // Streams the page kept while this view did not show them (a reload, another conversation, another
  // tab): the whole answer so far once a re-read shows their run still going, partial answers once it
  // shows the run ended without storing them.
  recovered: RecoveredStream[];
  // Runs whose stream was started again (an automatic retry).
  retriedRuns: string[];
  // Runs seen to end (their turn completed, their stream done, or a re-read found nothing running): a
  // stream frame of theirs that comes late changes nothing.
  ended: string[];
  // Whether the frames that were on their way while the last re-read ran may still come: until a newly
  // stored message shows that the server has gone past that read.
  reread: boolean;
  // Streams of runs the page is not showing that, since that re-read, only repeat what it stored: held
  // out of view, and shown in full once they say something new.
  echoes: LiveRun[];
  tools: Record<string, ToolCard>;
  permissions: PermissionAsk[];
  interactions: Interaction[];
  pending: unknown[];
  stage: { kind: string; value: Record<string, unknown>; startedAtMs: number | null } | null;
  heartbeat: { stageElapsedMs: number; turnElapsedMs: number } | null;
  running: boolean;
  stopping: boolean;
  outcome: TurnOutcome | null;
  error: StreamError | null;
  epoch: number;
  lastSeq: number;
  syncWanted: number;
  syncing: boolean;
  held: BrowserEventFrame[];
  // The file open in the conversation's viewer: it stays open while the messages change under it (a
  // live answer replaced by the stored one), until the user closes it or leaves the conversation.
  preview: PreviewSource | null;
}

export interface ChatSnapshot {
  messages: ClientMessage[];
  active: boolean;
  stage: unknown;
  permissions: unknown[];
  interactions: unknown[];
  pending: unknown[];
  // The list of active runs could not be read: whether this conversation runs is not known.
  activeUnknown?: boolean;
  // What the page kept of the conversation's streams when the re-read came back.
  kept?: RecoveredStream[];
}

export type ChatAction =
  | { type: "open"; conversationId: string; kept?: KeptAnswers }
  | { type: "socket-open"; epoch: number }
  | { type: "frames"; epoch: number; frames: BrowserEventFrame[] }
  | { type: "sync-start"; gen: number }
  | { type: "snapshot"; gen: number; snapshot: ChatSnapshot }
  | { type: "sync-failed"; gen: number }
  | { type: "send"; outgoing: Outgoing }
  | { type: "sent"; clientMessageId: string; runId: string; status: string }
  | { type: "refused"; clientMessageId: string; error: string }
  | { type: "drop-outgoing"; clientMessageId: string }
  | { type: "stopping"; on: boolean }
  | { type: "permission-gone"; toolCallId: string }
  | { type: "interaction-gone"; interactionId: string }
  | { type: "dismiss-error" }
  | { type: "dismiss-partial"; runId: string }
  | { type: "run-failed"; runId: string; error: string }
  | { type: "kept-stream"; stream: RecoveredStream }
  | { type: "preview"; source: PreviewSource | null };

export function initialChat(conversationId: string, kept?: KeptAnswers): ChatState {
  return {
    conversationId,
    loaded: false,
    messages: [],
    outgoing: [],
    live: [],
    partials: kept?.partials ?? [],
    recovered: kept?.live ?? [],
    retriedRuns: [],
    ended: [],
    reread: false,
    echoes: [],
    tools: {},
    permissions: [],
    interactions: [],
    pending: [],
    stage: null,
    heartbeat: null,
    running: false,
    stopping: false,
    outcome: null,
    error: null,
    epoch: 0,
    lastSeq: 0,
    syncWanted: 0,
    syncing: false,
    held: [],
    preview: null,
  };
}

export function rec(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}
export function str(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

// Whether stored metadata says the gateway was asked more than once.
export function retriedIn(metadata: unknown): boolean {
  const m = rec(metadata);
  const n = (v: unknown) => (typeof v === "number" ? v : 0);
  return n(m?.attempts) > 1 || n(m?.retryCount) > 0 || n(m?.retries) > 0;
}

// A stored user message's attachments: "files" as the chat runtime stores them, else "attachments".
export function storedAttachments(content: unknown): unknown[] {
  const c = rec(content);
  if (Array.isArray(c?.files)) return c.files;
  return Array.isArray(c?.attachments) ? c.attachments : [];
}

// A stored message's text: its content when that is a string, else the content's "text".
export function messageText(content: unknown): string {
  if (typeof content === "string") return content;
  return str(rec(content)?.text) ?? "";
}
function num(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}
function strings(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((x): x is string => typeof x === "string") : [];
}

// The conversation a frame is addressed to: the payload's sessionId, else its conversationId.
export function frameConversation(frame: BrowserEventFrame): string | null {
  const payload = rec(frame.payload);
  return frame.sessionId ?? str(payload?.sessionId) ?? str(payload?.conversationId);
}

export function readPermission(value: unknown, runId: string | null): PermissionAsk | null {
  const p = rec(value);
  const toolCallId = str(p?.toolCallId);
  if (!p || toolCallId === null) return null;
  return {
    toolCallId,
    toolName: str(p.toolName) ?? "",
    message: str(p.message) ?? "",
    mode: str(p.mode) ?? "",
    suggestions: strings(p.suggestions),
    rememberOptions: strings(p.rememberOptions),
    defaultDestination: str(p.defaultDestination),
    grantedDirectory: str(p.grantedDirectory),
    runId: str(p.runId) ?? runId,
  };
}

export function readInteraction(value: unknown, runId: string | null): Interaction | null {
  const p = rec(value);
  const interactionId = str(p?.interactionId);
  if (!p || interactionId === null) return null;
  return {
    interactionId,
    toolCallId: str(p.toolCallId) ?? "",
    toolName: str(p.toolName) ?? "",
    kind: str(p.kind) ?? "",
    payload: p.payload ?? null,
    runId: str(p.runId) ?? runId,
  };
}

function readStage(value: unknown, startedAtMs: number | null): ChatState["stage"] {
  const stage = rec(value);
  const kind = str(stage?.kind);
  return stage && kind ? { kind, value: stage, startedAtMs } : null;
}

function upsertMessage(messages: ClientMessage[], message: ClientMessage): ClientMessage[] {
  const index = messages.findIndex((m) => m.id === message.id);
  if (index < 0) return [...messages, message];
  const next = messages.slice();
  next[index] = message;
  return next;
}

function liveRun(state: ChatState, runId: string): [LiveRun, number] {
  const index = state.live.findIndex((r) => r.runId === runId);
  if (index >= 0) return [state.live[index], index];
  return [{ runId, text: "", thinking: "", thinkingActive: false, interrupted: false, retryReason: null, retries: 0, notices: [] }, -1];
}

function withLive(state: ChatState, run: LiveRun, index: number): ChatState {
  const live = state.live.slice();
  if (index < 0) live.push(run);
  else live[index] = run;
  return { ...state, live };
}

// A stream frame's run: the live one, else the one held out of view, else a new one.
function streamRun(state: ChatState, runId: string): [LiveRun, number] {
  const [run, index] = liveRun(state, runId);
  if (index >= 0) return [run, index];
  return [state.echoes.find((e) => e.runId === runId) ?? run, -1];
}

// The stream of a run after one of its frames: live, or held out of view while a re-read's frames may
// still come and all it shows is already stored.
function placeStream(state: ChatState, run: LiveRun, index: number, shows: boolean): ChatState {
  const echoes = state.echoes.filter((e) => e.runId !== run.runId);
  if (index < 0 && state.reread && storedAlready(state.messages, run)) return { ...state, echoes: [...echoes, run] };
  const next = withLive({ ...state, echoes }, run, index);
  return shows ? { ...next, running: true } : next;
}

// Whether a stream's kept text already holds this frame of the current socket.
function heldAlready(state: ChatState, runId: string, seq: number): boolean {
  const run = state.live.find((r) => r.runId === runId);
  return run?.throughSeq !== undefined && seq <= run.throughSeq;
}

// A kept stream as the live run it goes on in.
function keptRun(state: ChatState, kept: RecoveredStream): LiveRun {
  const [run] = liveRun(state, kept.runId);
  const next: LiveRun = { ...run, text: kept.text, gap: kept.gap === true };
  if (kept.cut) next.cut = true;
  else delete next.cut;
  if (kept.gap && kept.missing !== undefined) next.missing = kept.missing;
  else delete next.missing;
  if (kept.shownBefore !== undefined) next.shownBefore = kept.shownBefore;
  if (kept.epoch !== undefined && kept.epoch === state.epoch && kept.seq !== undefined) next.throughSeq = kept.seq;
  else delete next.throughSeq;
  return next;
}

// The streams of a run still going after a re-read: those the view shows, and those the page kept while the
// view did not show them, with all they showed so far.
function runningStreams(state: ChatState, kept: RecoveredStream[]): LiveRun[] {
  const live = state.live.slice();
  for (const k of kept) {
    if (state.ended.includes(k.runId) || !(k.text.trim() || k.shownBefore?.trim())) continue;
    const index = live.findIndex((r) => r.runId === k.runId);
    if (index < 0) live.push(keptRun(state, k));
    // The view's own run holds everything this socket sent; a kept text that holds more came from before.
    else if (k.text.length > live[index].text.length && k.text.endsWith(live[index].text)) live[index] = { ...keptRun(state, k), interrupted: live[index].interrupted };
  }
  return live;
}

function endRun(state: ChatState, runId: string): ChatState {
  const ended = state.ended.includes(runId) ? state.ended : [...state.ended, runId].slice(-64);
  return { ...state, ended, echoes: state.echoes.filter((e) => e.runId !== runId) };
}

function knownMessage(state: ChatState, id: string): boolean {
  return state.messages.some((m) => m.id === id);
}

function toolCard(state: ChatState, id: string): ToolCard {
  return state.tools[id] ?? { toolCallId: id, toolName: "", input: null, stdoutTail: null, totalBytes: null, result: null };
}

function withTool(state: ChatState, card: ToolCard): ChatState {
  return { ...state, tools: { ...state.tools, [card.toolCallId]: card } };
}

// A stored tool message as "message:updated" announces it: its result is in its content.
function toolMessageFrom(payload: Record<string, unknown>, id: string): ClientMessage {
  const content = rec(payload.content);
  const toolResult: ToolResult = {
    toolCallId: str(content?.toolCallId),
    name: str(content?.name),
    content: content && "content" in content ? content.content : (content?.text ?? null),
    isError: content?.isError === true,
  };
  if (content && "durationMs" in content) toolResult.durationMs = num(content.durationMs);
  return { id, role: "tool", content: {}, createdAt: str(payload.createdAt) ?? "", toolResult };
}

function applyFrame(state: ChatState, frame: BrowserEventFrame): ChatState {
  const payload = rec(frame.payload);
  if (!payload) return state;
  const runId = frame.runId ?? str(payload.runId);
  // A resume is applied even when the keeper's text already holds it: it also says the stream is whole again.
  if (frame.type.startsWith("streaming:") && frame.type !== "streaming:resume" && runId !== null && heldAlready(state, runId, frame.seq)) return state;
  switch (frame.type) {
    case "streaming:delta":
    case "streaming:thinking-delta": {
      const delta = str(payload.delta);
      if (runId === null || delta === null || state.ended.includes(runId)) return state;
      const [run, index] = streamRun(state, runId);
      const next =
        frame.type === "streaming:delta"
          ? { ...run, text: run.text + delta, thinkingActive: false }
          : { ...run, thinking: run.thinking + delta, thinkingActive: true };
      return placeStream(state, next, index, true);
    }
    case "streaming:resume": {
      // A socket opened mid-answer: all the answer's current step has said so far, which the deltas after it
      // continue. It replaces whatever the page held of the stream (a beginning kept from before, a gap).
      const text = str(payload.text);
      if (runId === null || text === null || state.ended.includes(runId)) return state;
      const [run, index] = streamRun(state, runId);
      const missing = num(payload.missing) ?? 0;
      const { throughSeq: _, cut: _cut, missing: _missing, ...rest } = run;
      const next: LiveRun = { ...rest, text, gap: missing > 0, interrupted: false };
      if (missing > 0) next.missing = missing;
      return placeStream(state, next, index, true);
    }
    case "streaming:retry-reset": {
      if (runId === null || state.ended.includes(runId)) return state;
      const [run, index] = streamRun(state, runId);
      const retriedRuns = state.retriedRuns.includes(runId) ? state.retriedRuns : [...state.retriedRuns, runId];
      // The server numbers the retries of the model call (its gateway's own back-off included); the count
      // is read from the stage file after a reload, so the page shows its number rather than counting.
      const retries = num(payload.attempt) ?? run.retries + 1;
      const shownBefore = run.text.trim() ? run.text : run.shownBefore;
      const next = { ...run, text: "", thinking: "", thinkingActive: false, retryReason: str(payload.reason) ?? "", retries, shownBefore };
      return { ...placeStream(state, next, index, false), retriedRuns };
    }
    case "streaming:notice": {
      if (runId === null || state.ended.includes(runId)) return state;
      const [run, index] = streamRun(state, runId);
      const notice = { level: str(payload.level) ?? "info", message: str(payload.message) ?? "" };
      return placeStream(state, { ...run, notices: [...run.notices, notice] }, index, false);
    }
    case "streaming:done": {
      if (runId === null) return state;
      const next = endRun(state, runId);
      const index = next.live.findIndex((r) => r.runId === runId);
      if (index < 0) return next;
      return withLive(next, { ...next.live[index], thinkingActive: false }, index);
    }
    case "streaming:error":
      return {
        ...state,
        error: {
          runId,
          error: str(payload.error) ?? "",
          rawError: str(payload.rawError),
          code: str(payload.code),
          handling: str(payload.handling),
          retryable: typeof payload.retryable === "boolean" ? payload.retryable : null,
        },
      };
    case "message:updated": {
      const id = str(payload.id) ?? str(payload.messageId);
      const role = str(payload.role);
      if (id === null || role === null) return state;
      // A message stored after the last re-read: every frame that was on its way then has come.
      let next = knownMessage(state, id) ? state : { ...state, reread: false };
      const clientMessageId = str(payload.clientMessageId);
      if (clientMessageId !== null) next = { ...next, outgoing: next.outgoing.filter((o) => o.clientMessageId !== clientMessageId) };
      if (role === "tool") return { ...next, messages: upsertMessage(next.messages, toolMessageFrom(payload, id)) };
      const message: ClientMessage = { id, role, content: payload.content ?? null, createdAt: str(payload.createdAt) ?? "" };
      if (Array.isArray(payload.toolCalls) && payload.toolCalls.length > 0) message.toolCalls = payload.toolCalls;
      const error = rec(payload.error);
      if (error) message.error = { kind: str(error.kind) ?? "", message: str(error.message) ?? "", raw: error.raw };
      next = { ...next, messages: upsertMessage(next.messages, message) };
      // The stored step replaces what its stream showed; a stored failure in place of an answer (the
      // cloud cut the stream) leaves what the stream showed as an unsaved partial answer.
      if (role === "assistant" && runId !== null) {
        const run = next.live.find((r) => r.runId === runId);
        const shown = run ? shownText(run) : "";
        if (run && message.error && !message.toolCalls?.length && shown.trim() && !messageText(message.content).includes(shown.trim())) {
          const partial = { runId, text: shown, reason: storedReason(message), turnId: lastTurnStartId(next.messages) };
          next = { ...next, partials: [...next.partials.filter((p) => p.runId !== runId), partial] };
        }
        next = { ...next, live: next.live.filter((r) => r.runId !== runId), echoes: next.echoes.filter((e) => e.runId !== runId) };
      }
      return next;
    }
    case "tool:executing": {
      const id = str(payload.toolId);
      if (id === null) return state;
      return { ...withTool(state, { ...toolCard(state, id), toolName: str(payload.toolName) ?? "", input: payload.input ?? null }), running: true };
    }
    case "tool:progress": {
      const id = str(payload.toolId);
      if (id === null) return state;
      return withTool(state, { ...toolCard(state, id), stdoutTail: str(payload.stdoutTail), totalBytes: num(payload.totalBytes) });
    }
    case "tool:completed": {
      const result = rec(payload.toolResult);
      const id = str(result?.toolCallId);
      if (!result || id === null) return state;
      const card = toolCard(state, id);
      const durationMs = num(result.durationMs);
      let next = withTool(state, {
        ...card,
        toolName: card.toolName || (str(result.name) ?? ""),
        result: { content: result.content ?? null, isError: result.isError === true, durationMs },
      });
      const messageId = str(payload.id);
      if (messageId !== null) {
        if (!knownMessage(next, messageId)) next = { ...next, reread: false };
        const toolResult: ToolResult = { toolCallId: id, name: str(result.name), content: result.content ?? null, isError: result.isError === true, durationMs };
        next = { ...next, messages: upsertMessage(next.messages, { id: messageId, role: "tool", content: {}, createdAt: str(payload.createdAt) ?? "", toolResult }) };
      }
      return next;
    }
    case "permission:ask": {
      const ask = readPermission(payload, runId);
      if (!ask) return state;
      return { ...state, permissions: [...state.permissions.filter((p) => p.toolCallId !== ask.toolCallId), ask] };
    }
    case "permission:resolved": {
      const id = str(payload.toolCallId);
      return id === null ? state : { ...state, permissions: state.permissions.filter((p) => p.toolCallId !== id) };
    }
    case "interaction:required": {
      const item = readInteraction(payload, runId);
      if (!item) return state;
      return { ...state, interactions: [...state.interactions.filter((i) => i.interactionId !== item.interactionId), item] };
    }
    case "interaction:resolved": {
      const id = str(payload.interactionId);
      return id === null ? state : { ...state, interactions: state.interactions.filter((i) => i.interactionId !== id) };
    }
    case "pending:snapshot":
      return Array.isArray(payload.items) ? { ...state, pending: payload.items.slice() } : state;
    case "pending:queued":
      if (payload.item === undefined) return state;
      return { ...state, pending: [...state.pending.filter((p) => str(rec(p)?.id) !== str(rec(payload.item)?.id)), payload.item] };
    case "pending:drained": {
      if (!Array.isArray(payload.drainedIds)) return state;
      const gone = new Set(strings(payload.drainedIds));
      return { ...state, pending: state.pending.filter((item) => !gone.has(str(rec(item)?.id) ?? "")) };
    }
    case "pending:removed": {
      const itemId = str(payload.itemId);
      return itemId === null ? state : { ...state, pending: state.pending.filter((item) => str(rec(item)?.id) !== itemId) };
    }
    case "turn:stage":
      return { ...state, stage: readStage(payload.stage, num(payload.stageStartedAtMs)), running: true, outcome: null };
    case "turn:heartbeat":
      return { ...state, heartbeat: { stageElapsedMs: num(payload.stageElapsedMs) ?? 0, turnElapsedMs: num(payload.turnElapsedMs) ?? 0 } };
    case "turn:completed": {
      const outcome: TurnOutcome = {
        runId,
        outcome: str(payload.outcome) ?? "",
        iterations: num(payload.iterations),
        reason: str(payload.reason),
        message: str(payload.message),
      };
      let next: ChatState = {
        ...(runId === null ? state : endRun(state, runId)),
        outcome,
        running: false,
        stopping: false,
        stage: null,
        heartbeat: null,
        live: state.live.map((r) => (r.runId === runId ? { ...r, thinkingActive: false } : r)),
      };
      if (outcome.outcome === "ExecutionError" && !next.error) {
        next = { ...next, error: { runId, error: outcome.message ?? "", rawError: null, code: null, handling: null, retryable: null } };
      }
      return next;
    }
    case "agent:idle": {
      if (str(payload.scope) === "child") return state;
      return { ...(runId === null ? state : endRun(state, runId)), stopping: false, running: false, stage: null };
    }
  }
  return state;
}

function applyFrames(state: ChatState, epoch: number, frames: BrowserEventFrame[]): ChatState {
  let next = state;
  for (const frame of frames) {
    if (epoch !== next.epoch) return next; // from a socket that is gone
    if (frame.seq <= next.lastSeq) continue; // a duplicate
    next = { ...next, lastSeq: frame.seq };
    if (frameConversation(frame) !== next.conversationId) continue;
    if (next.syncing) next = { ...next, held: [...next.held, frame] };
    else next = applyFrame(next, frame);
  }
  return next;
}

function applySnapshot(state: ChatState, snapshot: ChatSnapshot): ChatState {
  const permissions = snapshot.permissions.map((p) => readPermission(p, null)).filter((p): p is PermissionAsk => p !== null);
  const interactions = snapshot.interactions.map((i) => readInteraction(i, null)).filter((i): i is Interaction => i !== null);
  const stored = rec(snapshot.stage);
  const stage = stored ? readStage(stored.stage, num(stored.stageStartedAtMs)) : null;
  const base: ChatState = {
    ...state,
    loaded: true,
    messages: snapshot.messages,
    permissions,
    interactions,
    pending: snapshot.pending,
    syncing: false,
    held: [],
    reread: true,
  };
  // A run that has ended is all in the stored messages; a running one keeps what its stream showed.
  // A turn seen to complete counts as ended even when the re-read still lists its run as active: the
  // run's bookkeeping ends a moment after the turn. What an ended run streamed but never stored goes:
  // the view marks its turn from the stored history instead, so nothing shown disappears later.
  const active = snapshot.active && state.outcome === null;
  const kept = snapshot.kept ?? state.recovered;
  const streams = active ? runningStreams(state, kept) : state.live;
  // A stream the re-read already holds goes out of view; should more of it come, it shows again once it
  // says something the store does not hold yet.
  const echoes = [...state.echoes, ...streams.filter((run) => storedAlready(snapshot.messages, run))];
  // With nothing running on the server, every stream the page knew of has ended.
  const ended = snapshot.active || snapshot.activeUnknown ? state.ended : [...state.ended, ...state.live.map((r) => r.runId), ...state.echoes.map((e) => e.runId), ...kept.map((k) => k.runId)].slice(-64);
  const next: ChatState = active
    ? withStoredRetry({ ...base, running: true, stage: stage ?? state.stage, live: streams.filter((run) => !echoes.includes(run)), echoes, recovered: [] }, stored)
    : {
        ...base,
        live: [],
        echoes: [],
        ended,
        recovered: [],
        partials: endedWithoutAnswer(snapshot.messages) ? keptPartials({ ...state, recovered: kept }, snapshot.messages) : [],
        // The stored messages hold every call and result now; a card of a call never stored goes.
        tools: {},
        // A send the server started is in the stored messages by now.
        outgoing: state.outgoing.filter((o) => o.state !== "running"),
        running: false,
        stopping: false,
        stage: null,
        heartbeat: null,
      };
  return next;
}

// A message the user wrote: what a turn starts with. A meta message or a compaction summary is the
// system's, within the turn.
function startsTurn(m: ClientMessage): boolean {
  return m.role === "user" && m.subtype !== "meta" && m.isCompactSummary !== true;
}

// Whether all a stream shows is already stored in the current turn. The store writes a step before its
// "message:updated" reaches the socket, so a re-read can hold a step whose frames are still on their way:
// a stream whose text a stored answer of the turn holds (the store may add to what streamed), or that
// has shown no text yet when the turn's answer is stored, would show that answer twice.
function storedAlready(messages: ClientMessage[], run: LiveRun): boolean {
  const text = run.text.trim();
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (startsTurn(m)) return false;
    if (m.role !== "assistant") continue;
    const stored = messageText(m.content).trim();
    if (text === "" ? i === messages.length - 1 && stored !== "" && !m.toolCalls?.length : stored.includes(text)) return true;
  }
  return false;
}

// The retries the stage file counted for a running turn, so that a page loaded in the middle of them shows
// the same number as one that watched them; a stream that has shown text since keeps its own state.
function withStoredRetry(state: ChatState, stored: Record<string, unknown> | null): ChatState {
  const retry = rec(stored?.retry);
  const runId = str(stored?.runId);
  const attempt = num(retry?.attempt);
  if (!retry || runId === null || attempt === null || attempt < 1) return state;
  const [run, index] = liveRun(state, runId);
  if (run.text !== "" || run.retries >= attempt) return state;
  const retriedRuns = state.retriedRuns.includes(runId) ? state.retriedRuns : [...state.retriedRuns, runId];
  return { ...withLive(state, { ...run, retries: attempt, retryReason: str(retry.reason) ?? "" }, index), retriedRuns };
}

// What a stream showed last: its text, or what it showed before a new attempt that has shown nothing yet.
function shownText(run: { text: string; shownBefore?: string }): string {
  return run.text.trim() ? run.text : (run.shownBefore ?? "");
}

function lastTurnStartId(messages: ClientMessage[]): string | null {
  for (let i = messages.length - 1; i >= 0; i -= 1) if (startsTurn(messages[i])) return messages[i].id;
  return null;
}

// A stored failure as the reason its turn's stream broke off.
function storedReason(m: ClientMessage): BreakReason {
  const raw = rec(m.error)?.raw;
  return { text: m.error?.message || m.error?.kind || messageText(m.content), raw: typeof raw === "string" ? raw : null, retried: retriedIn(m.metadata) };
}

// Why the runs of the history's last turn broke off: its stored failure, else the failure the stream or the
// outcome reported, else nothing (the server went away with the run).
function endReason(state: ChatState, messages: ClientMessage[], runId: string): BreakReason | null {
  for (let i = messages.length - 1; i >= 0 && !startsTurn(messages[i]); i -= 1) {
    const m = messages[i];
    if (m.role === "assistant" && m.error && !m.toolCalls?.length) return storedReason(m);
  }
  const error = state.error;
  if (error && (error.runId === null || error.runId === runId) && (error.error || error.rawError)) {
    return { text: error.error || error.rawError || "", raw: error.rawError, retried: state.retriedRuns.includes(runId) };
  }
  const outcome = state.outcome;
  if (outcome && outcome.runId === runId && outcome.outcome === "ExecutionError" && outcome.message) return { text: outcome.message, raw: null, retried: false };
  return null;
}

// The partial answers to keep once the runs have ended: those already kept for the history's last turn
// and every stream that showed text (a stream a reload found included), newest last, one per run.
function keptPartials(state: ChatState, messages: ClientMessage[]): PartialAnswer[] {
  const turnId = lastTurnStartId(messages);
  const streams = [...state.recovered.filter((r) => !state.live.some((l) => l.runId === r.runId)), ...state.live];
  const out = state.partials.filter((p) => (p.turnId === null || p.turnId === turnId) && !streams.some((r) => r.runId === p.runId && shownText(r).trim()));
  const stored = lastAnswerText(messages);
  for (const run of streams) {
    const text = shownText(run);
    if (!text.trim() || (stored !== "" && stored.includes(text.trim()))) continue;
    out.push({ runId: run.runId, text, reason: endReason(state, messages, run.runId), turnId });
  }
  return out;
}

// The text of the last turn's stored answers, to tell a stream that was stored after all.
function lastAnswerText(messages: ClientMessage[]): string {
  const parts: string[] = [];
  for (let i = messages.length - 1; i >= 0 && !startsTurn(messages[i]); i -= 1) {
    const m = messages[i];
    if (m.role === "assistant" && !m.error) parts.push(messageText(m.content));
  }
  return parts.join("\n");
}

// Whether the stored history ends in a turn that has no answer of its own: its last message is the user's,
// a tool result, or a failure with no text. A streamed answer that was stored is then not shown twice.
export function endedWithoutAnswer(messages: ClientMessage[]): boolean {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (m.role === "user" && !startsTurn(m)) continue;
    if (m.role !== "assistant") return true;
    if (m.error && !m.toolCalls?.length) return true;
    return messageText(m.content).trim() === "" && !m.toolCalls?.length;
  }
  return false;
}

export function reduceChat(state: ChatState, action: ChatAction): ChatState {
  switch (action.type) {
    case "open":
      return action.conversationId === state.conversationId ? state : { ...initialChat(action.conversationId, action.kept), epoch: state.epoch, lastSeq: state.lastSeq };
    case "socket-open":
      // A new socket counts afresh, and a stream it did not see may have gone on without the page.
      return {
        ...state,
        epoch: action.epoch,
        lastSeq: 0,
        live: state.live.map((r) => {
          const { throughSeq: _, ...rest } = r;
          return { ...rest, interrupted: true };
        }),
      };
    case "frames":
      return applyFrames(state, action.epoch, action.frames);
    case "sync-start":
      return { ...state, syncWanted: Math.max(state.syncWanted, action.gen), syncing: true };
    case "snapshot": {
      if (action.gen < state.syncWanted) return state;
      let next = applySnapshot(state, action.snapshot);
      for (const frame of state.held) next = applyFrame(next, frame);
      return next;
    }
    case "sync-failed": {
      if (action.gen < state.syncWanted) return state;
      let next: ChatState = { ...state, syncing: false, held: [] };
      for (const frame of state.held) next = applyFrame(next, frame);
      return next;
    }
    case "send":
      // A refused bubble has done its work once the draft goes out again.
      return { ...state, outgoing: [...state.outgoing.filter((o) => o.state !== "refused"), action.outgoing], partials: [], recovered: [], error: null, outcome: null };
    case "sent": {
      // A queued message lives on in the queue strip, fed by the pending items.
      if (action.status === "queued") return { ...state, outgoing: state.outgoing.filter((o) => o.clientMessageId !== action.clientMessageId) };
      return {
        ...state,
        running: true,
        outgoing: state.outgoing.map((o) => (o.clientMessageId === action.clientMessageId ? { ...o, state: "running", runId: action.runId } : o)),
      };
    }
    case "refused":
      return {
        ...state,
        outgoing: state.outgoing.map((o) => (o.clientMessageId === action.clientMessageId ? { ...o, state: "refused", error: action.error } : o)),
      };
    case "drop-outgoing":
      return { ...state, outgoing: state.outgoing.filter((o) => o.clientMessageId !== action.clientMessageId) };
    case "stopping":
      return { ...state, stopping: action.on };
    case "permission-gone":
      return { ...state, permissions: state.permissions.filter((p) => p.toolCallId !== action.toolCallId) };
    case "interaction-gone":
      return { ...state, interactions: state.interactions.filter((i) => i.interactionId !== action.interactionId) };
    case "dismiss-error":
      return { ...state, error: null };
    case "dismiss-partial":
      return { ...state, partials: state.partials.filter((p) => p.runId !== action.runId) };
    case "run-failed":
      return { ...state, error: { runId: action.runId, error: action.error, rawError: null, code: null, handling: null, retryable: null } };
    case "preview":
      return { ...state, preview: action.source };
    case "kept-stream": {
      // The page's keeper found more of a stream the view shows (another tab's text closed a gap).
      const index = state.live.findIndex((r) => r.runId === action.stream.runId);
      if (index < 0 || state.ended.includes(action.stream.runId)) return state;
      return withLive(state, { ...keptRun(state, action.stream), interrupted: state.live[index].interrupted }, index);
    }
  }
}

// What the view lists, in order: stored messages (tool results folded into their calls' cards), then
// the page's unconfirmed sends, then the live streams.
export function pairedToolCallIds(messages: ClientMessage[]): Set<string> {
  const ids = new Set<string>();
  for (const m of messages) {
    if (m.role !== "assistant" || !m.toolCalls) continue;
    for (const call of m.toolCalls) {
      const id = str(rec(call)?.id);
      if (id !== null) ids.add(id);
    }
  }
  return ids;
}

export function toolResultsById(messages: ClientMessage[]): Map<string, ToolResult> {
  const out = new Map<string, ToolResult>();
  for (const m of messages) if (m.role === "tool" && m.toolResult?.toolCallId) out.set(m.toolResult.toolCallId, m.toolResult);
  return out;
}
