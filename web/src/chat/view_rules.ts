// How stored history and failures read on screen. Pure, so each rule is checked by a table.
import { CLOUD_UNREACHABLE_TEXT } from "../api/errors";
import { withHiddenSecrets } from "../api/user_text";
import { messageText, rec, storedAttachments, str, type ClientMessage } from "./state";

// A user message that compaction wrapped keeps what the user wrote inside this element.
const LATEST_REQUEST = /<latest-real-user-request>([\s\S]*?)<\/latest-real-user-request>/;

export function visibleUserText(text: string): string {
  const inner = LATEST_REQUEST.exec(text);
  if (inner) return inner[1].trim();
  // A wrapper cut short (no closing tag) still never shows its context.
  const open = text.indexOf("<latest-real-user-request>");
  if (open >= 0 && text.trimStart().startsWith("<context>")) return text.slice(open + "<latest-real-user-request>".length).trim();
  return text;
}

function attachmentKey(content: unknown): string {
  return storedAttachments(content).map((a) => str(rec(a)?.filePath) ?? str(rec(a)?.path) ?? "").join("\n");
}

// A turn that failed and was sent again shows once: a user message followed only by failed answers (or
// by nothing) and then by the same message again gives way to the later one, with its failed answers.
export function collapseRetries(messages: ClientMessage[]): ClientMessage[] {
  const drop = new Set<number>();
  for (let i = 0; i < messages.length; i += 1) {
    const m = messages[i];
    if (m.role !== "user" || m.subtype === "meta") continue;
    let j = i + 1;
    while (j < messages.length && messages[j].role === "assistant" && messages[j].error && !messages[j].toolCalls?.length) j += 1;
    const next = messages[j];
    if (!next || next.role !== "user" || next.subtype === "meta") continue;
    if (messageText(next.content) !== messageText(m.content) || attachmentKey(next.content) !== attachmentKey(m.content)) continue;
    for (let k = i; k < j; k += 1) drop.add(k);
  }
  return drop.size === 0 ? messages : messages.filter((_, i) => !drop.has(i));
}

const RETRIED = /（已自动尝试多次）|\(已自动尝试多次\)/g;
const PREFIX = /^\s*(?:LLM|API|HTTP|Gateway|Upstream|Model)\s+error\s*:\s*/i;
// The transport's own words for a cloud that could not be reached.
// A stream cut mid-answer reads "request or response body error" and the like: the same for a user.
const UNREACHABLE =
  /error sending request|request or response body error|error reading a body|end of file before message|connection closed before message|connection refused|connection reset|failed to connect|could not resolve|dns error|tcp connect|timed out|operation timed out|network is unreachable|no route to host/i;
// One text with the banners' (api/errors), which the first load has already.
export const CLOUD_UNREACHABLE = CLOUD_UNREACHABLE_TEXT;

// What a user reads of a failure: the server's Chinese text without the English prefix, the transport's
// English words replaced by saying the cloud could not be reached, and "tried several times" only when
// the page saw retries, a masked secret said to be hidden. The raw text stays available behind the details.
export function userFacingError(text: string, retried: boolean): string {
  let out = text.replace(PREFIX, "");
  if (UNREACHABLE.test(out)) return CLOUD_UNREACHABLE;
  if (!retried) out = out.replace(RETRIED, "");
  return withHiddenSecrets(out.trim() || text.trim());
}

// One failure, one reading, live and after a reload: the transport's words in its raw text (a stored
// failure keeps them there) read as the cloud unreachable, whatever sentence the text itself holds.
export function failureReading(text: string, raw: string | null | undefined, retried: boolean): string {
  if (raw && UNREACHABLE.test(raw)) return CLOUD_UNREACHABLE;
  return userFacingError(text, retried);
}

// Why a turn shows no answer of its own: "lost" when nothing was stored for it (its run died with the
// server), "failed" when only its failure was stored.
export interface Unanswered {
  kind: "lost" | "failed";
  // The user message to send again.
  userMessageId: string;
}

function isTurnStart(m: ClientMessage): boolean {
  return m.role === "user" && m.subtype !== "meta" && m.isCompactSummary !== true;
}

function isFailureOnly(m: ClientMessage): boolean {
  return m.role === "assistant" && !!m.error && !m.toolCalls?.length;
}

// The turns of the stored history that ended without a stored answer, keyed by the row that carries the
// mark: the user message of a lost turn, the last failure of a failed one. Until the conversation has
// `settled` (no run still going) only turns followed by a later answer count, so a turn in progress (or
// one waiting behind it) is never marked.
export function unansweredTurns(messages: ClientMessage[], settled: boolean): Map<string, Unanswered> {
  const out = new Map<string, Unanswered>();
  let lastAnswer = -1;
  for (let i = messages.length - 1; i >= 0 && lastAnswer < 0; i -= 1) {
    const m = messages[i];
    if ((m.role === "assistant" && !isFailureOnly(m)) || m.role === "tool") lastAnswer = i;
  }
  const end = settled ? messages.length : lastAnswer;
  for (let i = 0; i < end; i += 1) {
    if (!isTurnStart(messages[i])) continue;
    let j = i + 1;
    let lastFailure: string | null = null;
    let answered = false;
    for (; j < messages.length && !isTurnStart(messages[j]); j += 1) {
      const m = messages[j];
      if (isFailureOnly(m)) lastFailure = m.id;
      else if (m.role === "assistant" || m.role === "tool") answered = true;
    }
    if (answered) continue;
    const userMessageId = messages[i].id;
    if (lastFailure !== null) out.set(lastFailure, { kind: "failed", userMessageId });
    else out.set(userMessageId, { kind: "lost", userMessageId });
  }
  return out;
}

// In an employee's run conversation the run's brief is stored as the first user message: it starts by
// telling the model who it is ("你现在是「name」…"). It reads as the task, not as words the user wrote.
export function isEmployeeBrief(text: string, employeeName: string | null | undefined): boolean {
  return !!employeeName && text.trimStart().startsWith(`你现在是「${employeeName}」`);
}

export const FOLD_LINES = 20;
const FOLD_CHARS = 3_000;

// The part of a long message shown while it is folded, or null when it is short enough to show whole.
export function foldedPreview(text: string): string | null {
  let lines = 0;
  let at = 0;
  while (at < text.length && at <= FOLD_CHARS) {
    const nl = text.indexOf("\n", at);
    if (nl < 0) break;
    lines += 1;
    if (lines >= FOLD_LINES) return text.slice(0, nl);
    at = nl + 1;
  }
  return text.length > FOLD_CHARS ? text.slice(0, FOLD_CHARS) : null;
}

// Why a partial answer broke off, as the user reads it: the failure in Chinese with its raw text for the
// details when that says more, or the server gone with the run.
export const SERVER_LOST_REASON = "与服务器的连接中断，这部分回答没有保存。可以重试，或先复制已显示的内容。";

export function partialReason(reason: { text: string; raw: string | null; retried: boolean } | null): { shown: string; raw: string | null } {
  if (!reason) return { shown: SERVER_LOST_REASON, raw: null };
  const shown = failureReading(reason.text, reason.raw, reason.retried);
  const raw = withHiddenSecrets(reason.raw ?? reason.text);
  return { shown, raw: raw.trim() && raw.trim() !== shown.trim() ? raw : null };
}
