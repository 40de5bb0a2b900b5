// What the share dialog shows of a draft: the reason a file cannot go, the first selection, the limits.
import { byteSize } from "../ui/byte_size";
import { collapseRetries } from "../chat/view_rules";
import type { ClientMessage } from "../chat/state";
import type { ShareDraft, ShareDraftCandidate } from "./api";

const REASONS: Record<string, string> = {
  fileMissing: "本地文件不存在或不在授权目录中",
  emptyFile: "空文件不能公开分享",
  unsupportedName: "文件夹、无扩展名或不安全的文件名不能公开分享",
  unsupportedType: "该文件类型不允许公开分享",
  contentMismatch: "文件内容与扩展名不一致",
};

export function unavailableText(reason: string | null): string | null {
  if (reason === null) return null;
  return REASONS[reason] ?? "不可用";
}

export interface ShareSelection {
  messages: Set<string>;
  files: Set<string>;
}

// The draft as the chat shows the conversation: a turn that failed and was sent again is listed once (the
// later one), so neither the list nor the published share carries the same question twice. Without the
// stored messages the draft stays as the server made it.
export function withoutRetriedTurns(draft: ShareDraft, messages: ClientMessage[] | null): ShareDraft {
  if (!messages) return draft;
  const kept = new Set(collapseRetries(messages).map((m) => m.id));
  const dropped = new Set(messages.filter((m) => !kept.has(m.id)).map((m) => m.id));
  if (dropped.size === 0) return draft;
  const turns = draft.messages.filter((m) => !dropped.has(m.id));
  const gone = draft.messages.length - turns.length;
  return { ...draft, messages: turns, messageCount: Math.max(0, draft.messageCount - gone) };
}

// Every turn, and the files the draft selects by default (never one that cannot be shared).
export function initialSelection(draft: ShareDraft): ShareSelection {
  return {
    messages: new Set(draft.messages.map((m) => m.id)),
    files: new Set(draft.candidates.filter((c) => c.selectable && c.selectedByDefault).map((c) => c.candidateId)),
  };
}

export function toggled(set: Set<string>, id: string, on: boolean): Set<string> {
  const next = new Set(set);
  if (on) next.add(id);
  else next.delete(id);
  return next;
}

export function limitsText(draft: ShareDraft): string {
  return `最多 ${draft.maxFiles} 个文件，单个文件不超过 ${byteSize(draft.singleFileLimitBytes)}，合计不超过 ${byteSize(draft.totalLimitBytes)}`;
}

// The selected files against the draft's limits; none when they fit.
export function selectionProblem(draft: ShareDraft, files: Set<string>): string | null {
  const chosen: ShareDraftCandidate[] = draft.candidates.filter((c) => files.has(c.candidateId));
  if (chosen.length > draft.maxFiles) return `选择的文件数量超过上限 ${draft.maxFiles}`;
  const big = chosen.find((c) => c.sizeBytes > draft.singleFileLimitBytes);
  if (big) return `文件超过单文件上限：${big.fileName}`;
  const total = chosen.reduce((sum, c) => sum + c.sizeBytes, 0);
  if (total > draft.totalLimitBytes) return "所选文件总大小超过分享上限";
  return null;
}

// The title as the server takes it: 1 to 120 characters once trimmed.
export function titleProblem(title: string): string | null {
  const trimmed = title.trim();
  const chars = Array.from(trimmed).length;
  return chars === 0 || chars > 120 ? "标题需为 1 到 120 个字符" : null;
}

// A fresh id for one creation: letters, digits and hyphens only, as the server's id rule allows.
export function newShareRequestId(): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  return uuid ?? `r-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

const STAGES: Record<string, string> = { packaging: "正在打包", uploading: "正在上传", publishing: "正在发布" };

// The progress line and the bar's fraction (0 to 1) of one report.
export function progressView(p: { stage: string; bytesSent: number; totalBytes: number }): { text: string; fraction: number } {
  const label = STAGES[p.stage] ?? p.stage;
  if (p.stage === "uploading") {
    const fraction = p.totalBytes > 0 ? Math.min(1, p.bytesSent / p.totalBytes) : 1;
    return { text: `${label} ${byteSize(p.bytesSent)} / ${byteSize(p.totalBytes)}`, fraction };
  }
  return { text: `${label}…`, fraction: p.stage === "publishing" ? 1 : 0 };
}
