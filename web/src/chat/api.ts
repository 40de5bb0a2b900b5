// The routes of the chat view, through the page's one request module.
import { apiRequest, segment } from "../api/client";
import type { RunBody } from "./builders";
import type { ClientMessage } from "./state";

const c = (id: string) => `/api/v1/conversations/${segment(id)}`;
const q = (value: string) => encodeURIComponent(value);

export interface RunAnswer {
  conversationId: string;
  runId: string;
  status: "running" | "queued";
}

export interface RunRecord {
  runId: string;
  conversationId: string;
  status: string;
  startedAt: string;
  completedAt?: string | null;
  error?: string | null;
}

export interface WorkspaceView {
  id: string;
  displayName: string;
  available: boolean;
  rootPath: string;
}

export interface DirectoryEntry {
  name: string;
  relativePath: string;
  kind: "directory" | "file";
  size: number | null;
  modifiedAt: string | null;
  expandable: boolean;
  accessible: boolean;
}

export interface GeneratedFile {
  id: string;
  fileName: string;
  filePath: string;
  fileType: string;
  fileSize: number;
  createdAt: string;
  [key: string]: unknown;
}

export interface ModelChoice {
  id: string;
  name: string;
  modelType: string;
}

export const chatApi = {
  // The draft rewritten by the model: within the conversation, or on its own before one exists ("").
  optimizePrompt: (id: string, markdown: string) =>
    apiRequest<{ markdown: string }>("POST", id === "" ? "/api/v1/prompt-optimizations" : `${c(id)}/prompt-optimizations`, { markdown }),
  messages: (id: string) => apiRequest<ClientMessage[]>("GET", `${c(id)}/messages`),
  activeRuns: () => apiRequest<string[]>("GET", "/api/v1/runs/active"),
  turnStage: (id: string) => apiRequest<unknown>("GET", `${c(id)}/turn-stage`),
  permissionRequests: (id: string) => apiRequest<unknown[]>("GET", `${c(id)}/permission-requests`),
  interactions: (id: string) => apiRequest<unknown[]>("GET", `${c(id)}/interactions`),
  pendingItems: (id: string) => apiRequest<unknown[]>("GET", `${c(id)}/pending-items`),
  createRun: (id: string, body: RunBody) => apiRequest<RunAnswer>("POST", `${c(id)}/runs`, body),
  run: (runId: string) => apiRequest<RunRecord>("GET", `/api/v1/runs/${segment(runId)}`),
  cancelRun: (runId: string) => apiRequest<RunRecord>("POST", `/api/v1/runs/${segment(runId)}/cancel`),
  cancelCurrent: (id: string) => apiRequest<RunRecord>("POST", `${c(id)}/runs/cancel-current`),
  approve: (id: string, toolCallId: string, body: Record<string, unknown>) =>
    apiRequest<null>("POST", `${c(id)}/permission-requests/${segment(toolCallId)}/approve`, body),
  deny: (id: string, toolCallId: string, body: Record<string, unknown>) =>
    apiRequest<null>("POST", `${c(id)}/permission-requests/${segment(toolCallId)}/deny`, body),
  submitInteraction: (id: string, interactionId: string, body: unknown) =>
    apiRequest<null>("POST", `${c(id)}/interactions/${segment(interactionId)}/submit`, body),
  cancelInteraction: (id: string, interactionId: string) =>
    apiRequest<null>("POST", `${c(id)}/interactions/${segment(interactionId)}/cancel`, {}),
  workspace: (id: string) => apiRequest<WorkspaceView>("GET", `${c(id)}/workspace`),
  setWorkspace: (id: string, path: string) => apiRequest<unknown>("PUT", `${c(id)}/workspace`, { path }),
  resetWorkspace: (id: string) => apiRequest<null>("DELETE", `${c(id)}/workspace`),
  directory: (id: string, path: string) => apiRequest<DirectoryEntry[]>("GET", `${c(id)}/workspace/directory?path=${q(path)}`),
  generatedFiles: (id: string) => apiRequest<GeneratedFile[]>("GET", `${c(id)}/generated-files`),
  openFile: (id: string, fileId: string) => apiRequest<null>("POST", `${c(id)}/files/${segment(fileId)}/open`),
  revealFile: (id: string, fileId: string) => apiRequest<null>("POST", `${c(id)}/files/${segment(fileId)}/reveal`),
  models: () => apiRequest<ModelChoice[]>("GET", "/api/v1/account/models"),
  settings: () => apiRequest<Record<string, unknown>>("GET", "/api/v1/settings"),
  putSettings: (settings: Record<string, unknown>) => apiRequest<unknown>("PUT", "/api/v1/settings", settings),
  clipboard: () => apiRequest<Record<string, unknown>>("POST", "/api/v1/local-files/clipboard"),
  prepareImage: (path: string, compress: boolean) =>
    apiRequest<Record<string, unknown>>("POST", "/api/v1/local-files/prepare-chat-image", { filePath: path, compress }),
};

export function fileDownloadUrl(id: string, fileId: string, fileName?: string): string {
  const name = fileName ? `?fileName=${q(fileName)}` : "";
  return `${c(id)}/files/${segment(fileId)}/download${name}`;
}

export function workspaceDownloadUrl(id: string, relativePath: string): string {
  return `${c(id)}/workspace/files/download?path=${q(relativePath)}`;
}
