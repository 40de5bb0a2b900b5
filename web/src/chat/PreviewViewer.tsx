// Where the preview viewer is opened from. Its dialog (and what it shows files with) is a chunk of its
// own, loaded when a file is first opened in it.
import { lazy, Suspense } from "react";
import type { PreviewSource } from "./preview";

const FilePreviewDialog = lazy(() => import("./FilePreview").then((m) => ({ default: m.FilePreviewDialog })));

// The conversation's viewer lives in the shared context; its names are passed on for this module's importers.
export { ConversationViewerProvider, usePreviewViewer } from "./preview_viewer_context";

// The viewer while a source is open, nothing otherwise.
export function PreviewDialog(props: { source: PreviewSource | null; onClose: () => void }) {
  if (props.source === null) return null;
  return (
    <Suspense fallback={null}>
      <FilePreviewDialog source={props.source} onClose={props.onClose} />
    </Suspense>
  );
}
