// The start's clean-up of uploads that no message names: a page kept open over the restart may still show
// one as a composer chip. The server says which files went ("uploads:removed"); the chip goes, with a word.
export const UPLOADS_REMOVED_EVENT = "uploads:removed";

// The full paths the event names; none for anything else.
export function removedUploadPaths(payload: unknown): Set<string> {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  if (!Array.isArray(paths)) return new Set();
  return new Set(paths.filter((p): p is string => typeof p === "string" && p !== ""));
}

// "「a.png」「b.txt」已在程序重启时清理，请重新添加"
export function removedUploadsNote(fileNames: string[]): string {
  return `${fileNames.map((n) => `「${n}」`).join("")}已在程序重启时清理，请重新添加`;
}

// What stays of the chips once the named files are gone, and the word for the ones that went (none when
// no chip showed one of them).
export function dropRemovedUploads<T extends { attachment: { filePath: string; fileName: string } }>(
  chips: T[],
  removed: Set<string>,
): { kept: T[]; note: string | null } {
  const gone = chips.filter((c) => removed.has(c.attachment.filePath));
  if (gone.length === 0) return { kept: chips, note: null };
  return { kept: chips.filter((c) => !removed.has(c.attachment.filePath)), note: removedUploadsNote(gone.map((c) => c.attachment.fileName)) };
}
