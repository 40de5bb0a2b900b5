// The share draft of a conversation: its shareable turns and the files that could go with them.
import { apiRequest, segment } from "../api/client";

export interface ShareDraftMessage {
  id: string;
  role: string;
  createdAt: string;
  preview: string;
}

export interface ShareDraftCandidate {
  candidateId: string;
  source: "generated" | "upload";
  fileName: string;
  fileType: string;
  sizeBytes: number;
  messageId: string | null;
  selectedByDefault: boolean;
  selectable: boolean;
  unavailableReason: string | null;
  normalizedFileName?: string;
}

export interface ShareDraft {
  conversationId: string;
  title: string;
  messageCount: number;
  messages: ShareDraftMessage[];
  candidates: ShareDraftCandidate[];
  totalLimitBytes: number;
  singleFileLimitBytes: number;
  maxFiles: number;
}

// One published (or stopped) share as the cloud keeps it.
export interface ConversationShareItem {
  id: string;
  clientConversationId: string;
  title: string;
  shareUrl: string;
  status: string;
  messageCount: number;
  assetCount: number;
  sizeBytes: number;
  createdAt: string;
  revokedAt: string | null;
}

// One report of a creation in progress ("conversation-share:progress").
export interface ShareProgress {
  requestId: string;
  conversationId: string;
  stage: "packaging" | "uploading" | "publishing";
  bytesSent: number;
  totalBytes: number;
}

export interface CreateShareRequest {
  requestId: string;
  title: string;
  selectedMessageIds: string[];
  selectedCandidateIds: string[];
}

export const shareApi = {
  draft: (conversationId: string) =>
    apiRequest<ShareDraft>("GET", `/api/v1/conversations/${segment(conversationId)}/share-draft`),
  create: (conversationId: string, request: CreateShareRequest) =>
    apiRequest<ConversationShareItem>("POST", `/api/v1/conversations/${segment(conversationId)}/shares`, request),
  cancel: (requestId: string) => apiRequest<null>("DELETE", `/api/v1/conversation-share-requests/${segment(requestId)}`),
  list: (conversationId: string) =>
    apiRequest<ConversationShareItem[]>("GET", `/api/v1/conversation-shares?conversationId=${encodeURIComponent(conversationId)}`),
  stop: (shareId: string) => apiRequest<null>("DELETE", `/api/v1/conversation-shares/${segment(shareId)}`),
  remove: (shareId: string) => apiRequest<null>("DELETE", `/api/v1/conversation-share-records/${segment(shareId)}`),
};
