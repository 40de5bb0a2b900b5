// A chip of a local file (an attachment in the composer or in a sent message): its name opens the preview
// viewer, "打开" opens it with its application, and a refusal shows on the chip.
import { useState } from "react";
import { ApiRequestError } from "../api/errors";
import { failureText } from "../ui/ErrorBanner";
import { FilePreviewDialog, usePreviewViewer } from "./FilePreview";
import { openLocalFile } from "./preview";

export function LocalFileChipBody(props: { path: string; fileName: string }) {
  const viewer = usePreviewViewer();
  const [error, setError] = useState<string | null>(null);
  const open = () =>
    openLocalFile(props.path).then(
      () => setError(null),
      (e) => setError(e instanceof ApiRequestError ? failureText(e.failure) : String(e)),
    );
  return (
    <>
      <button type="button" className="chip-name chip-link" title={props.path} onClick={() => viewer.open({ type: "local", path: props.path, fileName: props.fileName })}>
        {props.fileName}
      </button>
      <button type="button" className="chip-action" data-testid="chip-open" onClick={() => void open()}>
        打开
      </button>
      {error ? (
        <span className="chip-error-text" role="alert" data-testid="chip-open-error">
          {error}
        </span>
      ) : null}
      {viewer.source ? <FilePreviewDialog source={viewer.source} onClose={viewer.close} /> : null}
    </>
  );
}
