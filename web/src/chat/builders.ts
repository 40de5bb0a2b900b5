// The bodies the chat view sends, built from what the user chose. Pure, so each is checked by a table.
import type { Attachment } from "./state";
import { byteSize } from "../ui/byte_size";

export const PERMISSION_MODES = ["default", "plan", "dontAsk", "acceptEdits", "fullAccess"] as const;
export type PermissionModeName = (typeof PERMISSION_MODES)[number];
export const PERMISSION_MODE_LABELS: Record<PermissionModeName, string> = {
  default: "默认（逐项确认）",
  plan: "计划模式",
  dontAsk: "不询问（拒绝未授权）",
  acceptEdits: "自动接受编辑",
  fullAccess: "完全访问",
};
export const REASONING_MODES = ["off", "auto", "deep"] as const;
export type ReasoningChoice = (typeof REASONING_MODES)[number];
export const REASONING_LABELS: Record<ReasoningChoice, string> = { off: "不推理", auto: "自动推理", deep: "深度推理" };

export const ALLOW_ONCE = "仅本次允许";
export const ALLOW_ALWAYS = "永久允许";
export const DENY = "拒绝";
export const DEFAULT_SUGGESTIONS = [ALLOW_ONCE, ALLOW_ALWAYS, DENY];
export const DESTINATION_LABELS: Record<string, string> = { session: "本次对话", workspace: "当前工作目录", user: "所有对话" };

export interface RunBody {
  content: string;
  attachments: Attachment[];
  clientMessageId: string;
  permissionMode?: PermissionModeName;
  reasoningMode?: "auto" | "deep";
}

export function runBody(
  content: string,
  attachments: Attachment[],
  clientMessageId: string,
  permissionMode: PermissionModeName | null,
  reasoning: ReasoningChoice,
): RunBody {
  const body: RunBody = { content, attachments, clientMessageId };
  if (permissionMode) body.permissionMode = permissionMode;
  if (reasoning !== "off") body.reasoningMode = reasoning;
  return body;
}

// The mode a conversation starts with: the user's own choice for it, else the settings' default read as
// the run routes read it, else (settings unknown) the one that asks. Full access is never assumed.
export function initialPermissionMode(settings: Record<string, unknown> | null, chosen: PermissionModeName | null = null): PermissionModeName {
  if (chosen) return chosen;
  return settings?.defaultPermissionMode === "fullAccess" ? "fullAccess" : "default";
}

export type PermissionButton =
  | { kind: "once"; label: string }
  | { kind: "always"; label: string }
  | { kind: "deny"; label: string }
  | { kind: "text"; label: string };

// The ask's suggestions in order, the three usual ones when it has none. 永久允许 needs somewhere to
// remember; a suggestion the page does not know is shown as text.
export function permissionButtons(suggestions: string[], rememberOptions: string[]): PermissionButton[] {
  const list = suggestions.length > 0 ? suggestions : DEFAULT_SUGGESTIONS;
  const out: PermissionButton[] = [];
  for (const label of list) {
    if (label === ALLOW_ONCE) out.push({ kind: "once", label });
    else if (label === ALLOW_ALWAYS) {
      if (rememberOptions.length > 0) out.push({ kind: "always", label });
    } else if (label === DENY) out.push({ kind: "deny", label });
    else out.push({ kind: "text", label });
  }
  return out;
}

export function initialDestination(rememberOptions: string[], defaultDestination: string | null): string | null {
  if (defaultDestination !== null && rememberOptions.includes(defaultDestination)) return defaultDestination;
  return rememberOptions[0] ?? null;
}

export function approveBody(always: boolean, destination: string | null): Record<string, unknown> {
  return always && destination ? { remember: true, destination } : {};
}

export function denyBody(reason: string): Record<string, unknown> {
  return reason.trim() ? { message: reason.trim() } : {};
}

export interface Question {
  question: string;
  header: string;
  multiSelect: boolean;
  options: { label: string; description: string; preview: string | null }[];
}

export function readQuestions(payload: unknown): Question[] {
  const questions = (payload as { questions?: unknown } | null)?.questions;
  if (!Array.isArray(questions)) return [];
  const out: Question[] = [];
  for (const q of questions) {
    if (q === null || typeof q !== "object") continue;
    const r = q as Record<string, unknown>;
    if (typeof r.question !== "string") continue;
    const options = Array.isArray(r.options) ? r.options : [];
    out.push({
      question: r.question,
      header: typeof r.header === "string" ? r.header : "",
      multiSelect: r.multiSelect === true,
      options: options
        .filter((o): o is Record<string, unknown> => o !== null && typeof o === "object" && typeof (o as Record<string, unknown>).label === "string")
        .map((o) => ({
          label: o.label as string,
          description: typeof o.description === "string" ? o.description : "",
          preview: typeof o.preview === "string" ? o.preview : null,
        })),
    });
  }
  return out;
}

// One question's answer as the user gave it: typed text wins over the choices.
export interface AnswerChoice {
  selected: string[];
  typed: string;
}

// {"value":{"answers":{question: label | labels | typed text}}}; a question left unanswered is left out.
export function answerBody(questions: Question[], choices: Record<string, AnswerChoice>): { value: { answers: Record<string, unknown> } } {
  const answers: Record<string, unknown> = {};
  for (const q of questions) {
    const choice = choices[q.question];
    if (!choice) continue;
    const typed = choice.typed.trim();
    if (typed) answers[q.question] = typed;
    else if (q.multiSelect) {
      const labels = q.options.map((o) => o.label).filter((l) => choice.selected.includes(l));
      if (labels.length > 0) answers[q.question] = labels;
    } else if (choice.selected.length > 0) answers[q.question] = choice.selected[0];
  }
  return { value: { answers } };
}

export function answeredAll(questions: Question[], choices: Record<string, AnswerChoice>): boolean {
  const answers = answerBody(questions, choices).value.answers;
  return questions.every((q) => q.question in answers);
}

// A local absolute path: "/…" here, or a Windows drive or UNC path.
export function isAbsolutePath(path: string): boolean {
  const p = path.trim();
  return p.startsWith("/") || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith("\\\\");
}

export function baseName(path: string): string {
  const parts = path.trim().split(/[\\/]+/).filter((x) => x !== "");
  return parts[parts.length - 1] ?? path.trim();
}

const MIME_BY_EXTENSION: Record<string, string> = {
  png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp", bmp: "image/bmp",
  pdf: "application/pdf", txt: "text/plain", md: "text/markdown", csv: "text/csv", json: "application/json",
  html: "text/html", xml: "application/xml", zip: "application/zip",
  docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  xlsx: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  pptx: "application/vnd.openxmlformats-officedocument.presentationml.presentation",
};

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function isImagePath(path: string): boolean {
  return (MIME_BY_EXTENSION[extensionOf(baseName(path))] ?? "").startsWith("image/");
}

// A version 4 UUID. randomUUID exists only in secure contexts; a page opened over plain http from
// another machine has getRandomValues alone.
export function newId(): string {
  if (typeof globalThis.crypto?.randomUUID === "function") return globalThis.crypto.randomUUID();
  const b = new Uint8Array(16);
  globalThis.crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The eight members the run route reads, for a path on this machine. Folders are attached like files.
export function attachmentFor(
  path: string,
  options: { size?: number | null; directory?: boolean; mimeType?: string | null; compressionState?: string | null; id?: string } = {},
): Attachment {
  const fileName = baseName(path);
  const ext = extensionOf(fileName);
  const mimeType = options.directory ? null : (options.mimeType ?? MIME_BY_EXTENSION[ext] ?? null);
  return {
    id: options.id ?? newId(),
    fileName,
    filePath: path,
    kind: options.directory ? "folder" : mimeType?.startsWith("image/") ? "image" : "file",
    fileSize: Math.max(0, Math.floor(options.size ?? 0)),
    fileType: options.directory ? "folder" : ext || "file",
    mimeType,
    compressionState: options.compressionState ?? null,
  };
}

// A workspace entry's path on this machine: the root joined with the entry's relative path, in the
// root's own separator.
export function workspaceEntryPath(rootPath: string, relativePath: string): string {
  const windows = /^[A-Za-z]:\\|^\\\\/.test(rootPath) && !rootPath.startsWith("/");
  const sep = windows ? "\\" : "/";
  const rel = relativePath.split(/[\\/]+/).filter((x) => x !== "" && x !== ".").join(sep);
  const root = rootPath.replace(/[\\/]+$/, "");
  return rel ? `${root}${sep}${rel}` : rootPath;
}

// A prepared chat image: its copy's path and compression state are what the message refers to.
export function attachmentFromPrepared(answer: Record<string, unknown>, fallbackPath: string): Attachment {
  const path = typeof answer.path === "string" && answer.path ? answer.path : fallbackPath;
  const attachment = attachmentFor(path, {
    size: typeof answer.fileSize === "number" ? answer.fileSize : 0,
    mimeType: typeof answer.mimeType === "string" ? answer.mimeType : null,
    compressionState: typeof answer.compressionState === "string" ? answer.compressionState : null,
  });
  // The chip keeps the picture's own name also when the file sent is its smaller copy.
  return typeof answer.fileName === "string" && answer.fileName ? { ...attachment, fileName: answer.fileName } : attachment;
}

// A file size as the page shows it: bytes, KB or MB with one decimal.
export function formatBytes(bytes: number): string {
  return byteSize(bytes);
}

// How a chip tells the preparation's outcome: its label and, when skipped or failed, why.
export function compressionNote(state: string | null, reason: string | null): { label: string; title: string } | null {
  if (state === "compressed") return { label: "已压缩", title: "已压缩为较小的副本" };
  if (state === "skipped") return { label: "未压缩", title: reason ?? "" };
  if (state === "failed") return { label: "压缩失败", title: reason ?? "" };
  return null;
}

// The settings record with a model chosen: everything else, the key included, goes back as read.
export function settingsWithModel(settings: Record<string, unknown>, model: { id: string; modelType: string }): Record<string, unknown> {
  return { ...settings, cloudModel: model.id, cloudModelType: model.modelType };
}

// An attachment as a stored message keeps it (its kept form: id, filePath, mime, sizeBytes,
// compressionState) or as the page sent it; either way the eight members the run route reads.
export function attachmentFromStored(value: unknown): Attachment | null {
  if (value === null || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  const path = typeof r.filePath === "string" ? r.filePath : typeof r.path === "string" ? r.path : null;
  if (path === null) return null;
  const size = typeof r.fileSize === "number" ? r.fileSize : typeof r.sizeBytes === "number" ? r.sizeBytes : 0;
  const mime = typeof r.mimeType === "string" ? r.mimeType : typeof r.mime === "string" ? r.mime : null;
  const base = attachmentFor(path, {
    size,
    mimeType: mime,
    compressionState: typeof r.compressionState === "string" ? r.compressionState : null,
    id: typeof r.id === "string" && r.id ? r.id : undefined,
  });
  return {
    ...base,
    fileName: typeof r.fileName === "string" && r.fileName.trim() ? r.fileName : base.fileName,
    kind: typeof r.kind === "string" && r.kind ? r.kind : base.kind,
    fileType: typeof r.fileType === "string" && r.fileType ? r.fileType : base.fileType,
  };
}
