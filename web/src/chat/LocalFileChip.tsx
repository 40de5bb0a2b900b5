// A chip of a local file (an attachment in the composer or in a sent message): its name opens the preview
// viewer, beside it its size and compression state where known, and the local file actions.
import { compressionNote, formatBytes } from "./builders";
import { PreviewDialog, usePreviewViewer } from "./PreviewViewer";
import { LocalFileActions } from "./LocalFileActions";

export function LocalFileChipBody(props: { path: string; fileName: string; fileSize?: number | null; compressionState?: string | null; compressionReason?: string | null }) {
  const viewer = usePreviewViewer();
  const note = compressionNote(props.compressionState ?? null, props.compressionReason ?? null);
  return (
    <>
      <button type="button" className="chip-name chip-link" title={props.path} onClick={() => viewer.open({ type: "local", path: props.path, fileName: props.fileName })}>
        {props.fileName}
      </button>
      {props.fileSize ? <span className="muted small chip-size">{formatBytes(props.fileSize)}</span> : null}
      {note ? (
        <span className="chip-state" data-testid="chip-compression" title={note.title}>
          {note.label}
        </span>
      ) : null}
      <LocalFileActions path={props.path} compact />
      <PreviewDialog source={viewer.source} onClose={viewer.close} />
    </>
  );
}
