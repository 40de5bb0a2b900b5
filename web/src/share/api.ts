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

export const shareApi = {
  draft: (conversationId: string) =>
    apiRequest<ShareDraft>("GET", `/api/v1/conversations/${segment(conversationId)}/share-draft`),
};
