// File previews as the server answers them, where they come from, and the CSV reading of the table view.
import { apiRequest, segment, UNTIL_DONE, type RequestOptions } from "../api/client";
import type { StylesDocument } from "../preview/xlsx/styles";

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
  // A workbook: its cached copy, read in the page, and the styles the server resolved for it.
  | (Named & { kind: "spreadsheet"; resourceUrl: string; styles?: StylesDocument })
  // A kind this page does not know yet is shown by its name with the download.
  | (Named & { kind: string; [key: string]: unknown });

// What a preview is of: a conversation file by id, a file of the conversation's workspace by its
// relative path, or a file of this machine by its absolute path.
export type PreviewSource =
  | { type: "file"; conversationId: string; fileId: string; fileName: string }
  | { type: "workspace"; conversationId: string; relativePath: string; fileName: string }
  | { type: "local"; path: string; fileName: string };

const c = (id: string) => `/api/v1/conversations/${segment(id)}`;

export function previewPath(source: PreviewSource): string {
  switch (source.type) {
    case "file":
      return `${c(source.conversationId)}/files/${segment(source.fileId)}/preview`;
    case "workspace":
      return `${c(source.conversationId)}/workspace/files/preview?path=${encodeURIComponent(source.relativePath)}`;
    case "local":
      return "/api/v1/local-files/preview";
  }
}

// An Office document is converted to PDF first: the server gives each conversion up to 60 seconds and
// converts one document at a time, so a document opened beside others waits for theirs as well. A preview
// therefore waits as long as the server works on it (the viewer shows how long), and ends when the viewer
// closes.
export const OFFICE_CONVERSION_LIMIT_S = 60;
const OFFICE = /\.(docx|pptx)$/i;

export function isConverted(fileName: string): boolean {
  return OFFICE.test(fileName);
}

export function fetchPreview(source: PreviewSource, signal?: AbortSignal): Promise<PreviewPayload> {
  const options: RequestOptions = signal ? { ...UNTIL_DONE, signal } : UNTIL_DONE;
  if (source.type === "local") return apiRequest<PreviewPayload>("POST", previewPath(source), { path: source.path }, options);
  return apiRequest<PreviewPayload>("GET", previewPath(source), undefined, options);
}

// A file of this machine opened with its default application (a folder in the file manager).
export function openLocalFile(path: string): Promise<null> {
  return apiRequest<null>("POST", "/api/v1/local-files/open", { path });
}

// A file of this machine shown selected in the file manager.
export function revealLocalFile(path: string): Promise<null> {
  return apiRequest<null>("POST", "/api/v1/local-files/reveal", { path });
}

// A file of this machine copied to `destinationPath` (an existing file there is replaced); the answer is the
// destination as sent.
export function saveLocalFileAs(path: string, destinationPath: string): Promise<string> {
  return apiRequest<string>("POST", "/api/v1/local-files/save-as", { path, destinationPath });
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
