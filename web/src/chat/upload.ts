// Files the browser hands the page (picked, dropped, pasted) go to the server in pieces through POST
// /api/file, which answers the file's path on disk: a run's attachments are local paths. Each piece stays
// under the server's body limit; pieces go one after another, each from where the last one ended.
import { apiRequest } from "../api/client";
import { ApiRequestError } from "../api/errors";
import { failureText } from "../ui/ErrorBanner";

export const PIECE_BYTES = 1024 * 1024;

export function uploadId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// The query of one piece.
export function pieceQuery(id: string, name: string, offset: number, last: boolean): string {
  const params = new URLSearchParams({ upload: id, name, offset: String(offset) });
  if (last) params.set("last", "1");
  return params.toString();
}

// A pasted image often has no name of its own ("image.png" for every paste): each gets the time it came.
export function pastedName(file: File, now: Date = new Date()): string {
  if (file.name && file.name !== "image.png") return file.name;
  const pad = (n: number) => String(n).padStart(2, "0");
  const ext = file.type === "image/jpeg" ? "jpg" : file.type === "image/gif" ? "gif" : file.type === "image/webp" ? "webp" : "png";
  return `粘贴的图片-${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}-${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}.${ext}`;
}

// Sends the file and answers its path on the server's disk.
export async function uploadFile(file: Blob, name: string): Promise<string> {
  const id = uploadId();
  let offset = 0;
  for (;;) {
    const end = Math.min(file.size, offset + PIECE_BYTES);
    const last = end >= file.size;
    const piece = await file.slice(offset, end).arrayBuffer();
    const answer = await apiRequest<{ size?: number; path?: string }>("POST", `/api/file?${pieceQuery(id, name, offset, last)}`, undefined, {
      raw: { body: piece, contentType: "application/octet-stream" },
    });
    offset = end;
    if (last) {
      if (typeof answer.path !== "string") throw new Error("上传没有完成，请重试");
      return answer.path;
    }
  }
}

// A small picture of an image for its chip, as a data: address (the page's policy allows no blob: images);
// null when the browser cannot decode it.
export async function thumbnailOf(file: Blob, size = 96): Promise<string | null> {
  if (!file.type.startsWith("image/") || typeof createImageBitmap !== "function") return null;
  try {
    const bitmap = await createImageBitmap(file);
    const scale = Math.min(1, size / Math.max(bitmap.width, bitmap.height));
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(bitmap.width * scale));
    canvas.height = Math.max(1, Math.round(bitmap.height * scale));
    canvas.getContext("2d")?.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    bitmap.close();
    return canvas.toDataURL("image/png");
  } catch {
    return null;
  }
}

export interface AttachHooks {
  note(text: string | null): void;
  busy(change: (count: number) => number): void;
  // The file's upload starts (true) and ends, however it ends (false).
  inFlight?(name: string, on: boolean): void;
  attach(path: string, options: { size: number; thumb: string | null }): Promise<void>;
}

// Each file stored, then attached by its path, images with their thumbnails; a failure names its file.
export async function attachFiles(files: File[], pasted: boolean, hooks: AttachHooks): Promise<void> {
  hooks.busy((n) => n + files.length);
  for (const file of files) {
    const name = pasted ? pastedName(file) : file.name || pastedName(file);
    hooks.inFlight?.(name, true);
    try {
      const [path, thumb] = await Promise.all([uploadFile(file, name), thumbnailOf(file)]);
      await hooks.attach(path, { size: file.size, thumb });
    } catch (error) {
      const why = error instanceof ApiRequestError ? failureText(error.failure) : error instanceof Error ? error.message : String(error);
      hooks.note(`「${name}」上传失败：${why}`);
    } finally {
      hooks.inFlight?.(name, false);
      hooks.busy((n) => n - 1);
    }
  }
}
