// Where the preview viewer is opened from. Its dialog (and what it shows files with) is a chunk of its
// own, loaded when a file is first opened in it.
import { createContext, lazy, Suspense, useCallback, useContext, useState } from "react";
import type { PreviewSource } from "./preview";

const FilePreviewDialog = lazy(() => import("./FilePreview").then((m) => ({ default: m.FilePreviewDialog })));

// The open conversation's viewer, when there is one: a file opened from a message shows there, so the
// viewer outlives the message (a live answer replaced by the stored one, a row the list lets go of).
const ConversationViewer = createContext<((source: PreviewSource) => void) | null>(null);
export const ConversationViewerProvider = ConversationViewer.Provider;

// A source to show, and the way to close it. Inside a conversation the source goes to the conversation's
// viewer and this one stays empty; elsewhere the caller shows its own.
export function usePreviewViewer() {
  const shared = useContext(ConversationViewer);
  const [source, setSource] = useState<PreviewSource | null>(null);
  const close = useCallback(() => setSource(null), []);
  return { source: shared ? null : source, open: shared ?? setSource, close };
}

// The viewer while a source is open, nothing otherwise.
export function PreviewDialog(props: { source: PreviewSource | null; onClose: () => void }) {
  if (props.source === null) return null;
  return (
    <Suspense fallback={null}>
      <FilePreviewDialog source={props.source} onClose={props.onClose} />
    </Suspense>
  );
}
