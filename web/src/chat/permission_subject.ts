// What a permission card shows of the call it asks about: the exact command of a shell tool, the path
// and a short look at the content of a write, the lines an edit takes out and puts in. Pure, so each tool's
// form is checked by a table.
import { rec, str } from "./state";

export interface AskSubject {
  label: string;
  text: string;
}

const PREVIEW_LINES = 12;

function preview(text: string): string {
  const lines = text.split("\n");
  return lines.length > PREVIEW_LINES ? `${lines.slice(0, PREVIEW_LINES).join("\n")}\n…` : text;
}

function size(text: string): string {
  const bytes = new TextEncoder().encode(text).length;
  return bytes < 1024 ? `${bytes} 字节` : `${(bytes / 1024).toFixed(1)} KB`;
}

function marked(prefix: string, text: string): string[] {
  return text.split("\n").map((line) => `${prefix} ${line}`);
}

// A call's input as the stream or the stored step carries it: an object, or its JSON text.
export function callArguments(input: unknown): Record<string, unknown> | null {
  if (typeof input !== "string") return rec(input);
  try {
    return rec(JSON.parse(input));
  } catch {
    return null;
  }
}

export function permissionSubject(input: unknown): AskSubject[] {
  const args = callArguments(input);
  if (!args) return [];
  const out: AskSubject[] = [];
  const command = str(args.command) ?? str(args.cmd) ?? str(args.script);
  if (command !== null) out.push({ label: "命令", text: command });
  const folder = str(args.cwd) ?? str(args.workdir) ?? str(args.working_directory);
  if (folder !== null) out.push({ label: "目录", text: folder });
  const path = str(args.file_path) ?? str(args.path) ?? str(args.notebook_path);
  if (path !== null) out.push({ label: "路径", text: path });
  const content = str(args.content);
  if (content !== null) out.push({ label: `内容（${size(content)}）`, text: preview(content) });
  const before = str(args.old_string);
  const after = str(args.new_string);
  if (before !== null && after !== null) {
    const diff = [...marked("-", before), ...marked("+", after)];
    out.push({ label: "修改", text: preview(diff.join("\n")) });
  }
  return out;
}
