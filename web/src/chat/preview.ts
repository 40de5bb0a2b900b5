// File previews as the server answers them, where they come from, and the CSV reading of the table view.
import { apiRequest, segment } from "../api/client";

interface Named {
  fileName: string;
}
export type PreviewPayload =
  | (Named & { kind: "text" | "markdown" | "csv"; mimeType: string; content: string })
  | (Named & { kind: "code"; mimeType: string; language: string; content: string })
  | (Named & { kind: "image"; mimeType: string; dataUrl: string })
  | (Named & { kind: "html"; mimeType: string; url: string })
  | (Named & { kind: "pdf"; resourceUrl: string; warnings?: string[] })
  | (Named & { kind: "unsupported"; reason: string })
  // A kind this page does not know yet is shown by its name with the download.
  | (Named & { kind: string; [key: string]: unknown });

// What a preview is of: a conversation file by id, or a file of the conversation's workspace by its
// relative path.
export type PreviewSource =
  | { type: "file"; conversationId: string; fileId: string; fileName: string }
  | { type: "workspace"; conversationId: string; relativePath: string; fileName: string };

const c = (id: string) => `/api/v1/conversations/${segment(id)}`;

export function previewPath(source: PreviewSource): string {
  return source.type === "file"
    ? `${c(source.conversationId)}/files/${segment(source.fileId)}/preview`
    : `${c(source.conversationId)}/workspace/files/preview?path=${encodeURIComponent(source.relativePath)}`;
}

export function fetchPreview(source: PreviewSource): Promise<PreviewPayload> {
  return apiRequest<PreviewPayload>("GET", previewPath(source));
}

// Rows of RFC 4180 CSV: fields split at commas, quoted fields may hold commas, line breaks and doubled
// quotes; CRLF and LF both end a record; a trailing line break adds no empty row. A byte-order mark at the
// start is not part of the first field.
export function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  const endRow = () => {
    row.push(field);
    rows.push(row);
    row = [];
    field = "";
  };
  for (; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"') {
        if (text[i + 1] === '"') {
          field += '"';
          i++;
        } else quoted = false;
      } else field += ch;
    } else if (ch === '"' && field === "") quoted = true;
    else if (ch === ",") {
      row.push(field);
      field = "";
    } else if (ch === "\n") endRow();
    else if (ch === "\r" && text[i + 1] === "\n") {
      endRow();
      i++;
    } else field += ch;
  }
  if (field !== "" || row.length > 0) endRow();
  return rows;
}
