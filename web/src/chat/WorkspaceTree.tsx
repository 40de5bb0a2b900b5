// The conversation's folder one level at a time beside the chat: each file previewed, downloaded or
// attached, each folder opened in place.
import { useEffect, useState } from "react";
import { ApiRequestError } from "../api/errors";
import { failureText } from "../ui/ErrorBanner";
import { byteSize } from "../ui/byte_size";
import { chatApi, workspaceDownloadUrl, type DirectoryEntry } from "./api";
import { attachmentFor, workspaceEntryPath } from "./builders";
import type { PreviewSource } from "./preview";
import type { Attachment } from "./state";

export function WorkspaceTree(props: {
  conversationId: string;
  path: string;
  rootPath: string | null;
  onAttach: (a: Attachment) => void;
  onPreview: (source: PreviewSource) => void;
}) {
  const [entries, setEntries] = useState<DirectoryEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<Record<string, boolean>>({});
  useEffect(() => {
    let live = true;
    chatApi.directory(props.conversationId, props.path).then(
      (list) => live && setEntries(list),
      (e) => live && setError(e instanceof ApiRequestError ? failureText(e.failure) : String(e)),
    );
    return () => {
      live = false;
    };
  }, [props.conversationId, props.path]);
  if (error) return <p className="form-error">{error}</p>;
  if (!entries) return <p className="muted small">正在读取…</p>;
  if (entries.length === 0) return <p className="muted small">空文件夹</p>;
  return (
    <ul className="tree" data-testid={props.path === "" ? "workspace-tree" : undefined}>
      {entries.map((e) => (
        <li key={e.relativePath} className="tree-row" data-testid="tree-entry" data-name={e.name}>
          <div className="tree-line">
            {e.expandable ? (
              <button type="button" className="btn btn-small" aria-expanded={!!open[e.relativePath]} onClick={() => setOpen((o) => ({ ...o, [e.relativePath]: !o[e.relativePath] }))}>
                {open[e.relativePath] ? "▾" : "▸"} {e.name}
              </button>
            ) : (
              <span className={e.accessible ? "" : "muted"}>{e.name}</span>
            )}
            <span className="muted small">{byteSize(e.size)}</span>
            {e.kind === "file" && e.accessible ? (
              <>
                <button
                  type="button"
                  className="btn btn-small"
                  data-testid="tree-preview"
                  onClick={() => props.onPreview({ type: "workspace", conversationId: props.conversationId, relativePath: e.relativePath, fileName: e.name })}
                >
                  预览
                </button>
                <a className="btn btn-small" href={workspaceDownloadUrl(props.conversationId, e.relativePath)} download={e.name}>
                  下载
                </a>
              </>
            ) : null}
            {props.rootPath && e.accessible ? (
              <button
                type="button"
                className="btn btn-small"
                data-testid="tree-attach"
                onClick={() => props.onAttach(attachmentFor(workspaceEntryPath(props.rootPath!, e.relativePath), { size: e.size, directory: e.kind === "directory" }))}
              >
                附加
              </button>
            ) : null}
          </div>
          {e.expandable && open[e.relativePath] ? (
            <WorkspaceTree conversationId={props.conversationId} path={e.relativePath} rootPath={props.rootPath} onAttach={props.onAttach} onPreview={props.onPreview} />
          ) : null}
        </li>
      ))}
    </ul>
  );
}
