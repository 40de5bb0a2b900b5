// Where the preview viewer is opened from. Its dialog (and what it shows files with) is a chunk of its
// own, loaded when a file is first opened in it.
import { lazy, Suspense, useCallback, useState } from "react";
import type { PreviewSource } from "./preview";

const FilePreviewDialog = lazy(() => import("./FilePreview").then((m) => ({ default: m.FilePreviewDialog })));

// A source to show, and the way to close it.
export function usePreviewViewer() {
  const [source, setSource] = useState<PreviewSource | null>(null);
  const close = useCallback(() => setSource(null), []);
  return { source, open: setSource, close };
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
