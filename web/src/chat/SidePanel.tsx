// Beside the conversation: its folder (shown, changed, reset), the files its tools wrote, and the
// folder's tree one level at a time, each file downloadable and attachable.
import { lazy, memo, Suspense, useCallback, useEffect, useState } from "react";
import { subscribeSocket } from "../events/bus";
import { ApiRequestError } from "../api/errors";
import { Dialog } from "../ui/Dialog";
import { failureText } from "../ui/ErrorBanner";
import { chatApi, fileDownloadUrl, type GeneratedFile, type WorkspaceView } from "./api";
import { PreviewDialog, usePreviewViewer } from "./PreviewViewer";
import type { Attachment } from "./state";
import { useActivityFlag } from "../state/use_activity";
import { byteSize } from "../ui/byte_size";

// The folder's tree loads when its tab is first shown; the generated files show first.
const Tree = lazy(() => import("./WorkspaceTree").then((m) => ({ default: m.WorkspaceTree })));

function text(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

const size = byteSize;

export const SidePanel = memo(function SidePanel(props: {
  conversationId: string;
  refresh: unknown;
  onAttach: (a: Attachment) => void;
  // On a narrow screen the panel is a sheet over the chat, open only when asked for.
  sheetOpen: boolean;
  onCloseSheet: () => void;
  // Each increase shows the workspace tree (the composer's "workspace file").
  treeWanted: number;
}) {
  const { conversationId } = props;
  const [tab, setTab] = useState<"files" | "tree">("files");
  useEffect(() => {
    if (props.treeWanted > 0) setTab("tree");
  }, [props.treeWanted]);
  const [workspace, setWorkspace] = useState<WorkspaceView | null>(null);
  const [files, setFiles] = useState<GeneratedFile[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [dialog, setDialog] = useState(false);
  // Choosing the workspace folder is a file choice: sync holds back while the dialog is open.
  useActivityFlag("sharingRestoringOrChoosingFile", dialog);
  const [pathDraft, setPathDraft] = useState("");
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [treeKey, setTreeKey] = useState(0);
  const viewer = usePreviewViewer();

  const load = useCallback(async () => {
    try {
      setWorkspace(await chatApi.workspace(conversationId));
    } catch {
      setWorkspace(null);
    }
    try {
      setFiles(await chatApi.generatedFiles(conversationId));
    } catch {
      setFiles(null);
    }
  }, [conversationId]);

  // Read again when a turn ends: its tools may have written files.
  useEffect(() => {
    void load();
  }, [load, props.refresh]);
  // And when the event socket opens again (the server restarted): a read that failed while it was away
  // does not stay on screen.
  useEffect(
    () =>
      subscribeSocket({
        onOpen: () => {
          void load();
          setTreeKey((k) => k + 1);
        },
        onFrame: () => undefined,
      }),
    [load],
  );

  async function saveWorkspace() {
    setDialogError(null);
    try {
      await chatApi.setWorkspace(conversationId, pathDraft);
      setDialog(false);
      setTreeKey((k) => k + 1);
      void load();
    } catch (error) {
      setDialogError(text(error));
    }
  }

  async function resetWorkspace() {
    try {
      await chatApi.resetWorkspace(conversationId);
      setTreeKey((k) => k + 1);
      void load();
    } catch (error) {
      setNote(text(error));
    }
  }

  async function act(call: () => Promise<unknown>) {
    setNote(null);
    try {
      await call();
    } catch (error) {
      setNote(text(error));
    }
  }

  return (
    <aside className={`side-panel${props.sheetOpen ? " sheet-open" : ""}`} aria-label="文件与工作目录" data-testid="side-panel">
      <div className="sheet-head">
        <strong>文件与工作目录</strong>
        <button type="button" className="btn btn-icon" aria-label="关闭面板" onClick={props.onCloseSheet}>
          <span aria-hidden="true">×</span>
        </button>
      </div>
      <div className="workspace-head" data-testid="workspace-head">
        {workspace ? (
          <>
            <strong>{workspace.displayName}</strong>
            {!workspace.available ? <span className="chip chip-error">不可用</span> : null}
            <span className="muted small workspace-root" title={workspace.rootPath}>
              {workspace.rootPath}
            </span>
          </>
        ) : (
          <span className="muted">工作目录</span>
        )}
        <div className="actions">
          <button
            type="button"
            className="btn btn-small"
            onClick={() => {
              setPathDraft(workspace?.rootPath ?? "");
              setDialogError(null);
              setDialog(true);
            }}
          >
            选择目录
          </button>
          <button type="button" className="btn btn-small" onClick={() => void resetWorkspace()}>
            重置
          </button>
        </div>
      </div>
      <div className="tabs" role="group" aria-label="面板">
        <button type="button" className="btn btn-small" aria-pressed={tab === "files"} onClick={() => { setTab("files"); void load(); }}>
          生成的文件
        </button>
        <button type="button" className="btn btn-small" aria-pressed={tab === "tree"} onClick={() => setTab("tree")}>
          工作目录
        </button>
      </div>
      {note ? (
        <p className="form-error" role="alert">
          {note}
        </p>
      ) : null}
      {tab === "files" ? (
        <ul className="file-list" data-testid="generated-files">
          {files === null ? <li className="muted">无法读取文件列表</li> : files.length === 0 ? <li className="muted">还没有生成的文件</li> : null}
          {(files ?? []).map((f) => (
            <li key={f.id} className="file-row">
              <a href={fileDownloadUrl(conversationId, f.id, f.fileName)} download={f.fileName} data-testid="generated-file">
                {f.fileName}
              </a>
              <span className="muted small">{size(f.fileSize)}</span>
              <button
                type="button"
                className="btn btn-small"
                data-testid="generated-file-preview"
                onClick={() => viewer.open({ type: "file", conversationId, fileId: f.id, fileName: f.fileName })}
              >
                预览
              </button>
              <button type="button" className="btn btn-small" onClick={() => void act(() => chatApi.openFile(conversationId, f.id))}>
                在本机打开
              </button>
              <button type="button" className="btn btn-small" onClick={() => void act(() => chatApi.revealFile(conversationId, f.id))}>
                在文件夹中显示
              </button>
            </li>
          ))}
        </ul>
      ) : (
        <Suspense fallback={<p className="muted small">正在读取…</p>}>
          <Tree key={treeKey} conversationId={conversationId} path="" rootPath={workspace?.rootPath ?? null} onAttach={props.onAttach} onPreview={viewer.open} />
        </Suspense>
      )}
      <PreviewDialog source={viewer.source} onClose={viewer.close} />
      <Dialog open={dialog} title="选择工作目录" onClose={() => setDialog(false)}>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void saveWorkspace();
          }}
        >
          <div className="field">
            <label htmlFor="workspace-path">文件夹路径</label>
            <input id="workspace-path" type="text" value={pathDraft} onChange={(e) => setPathDraft(e.target.value)} autoFocus />
          </div>
          {dialogError ? (
            <p className="form-error" role="alert" data-testid="workspace-error">
              {dialogError}
            </p>
          ) : null}
          <div className="dialog-buttons">
            <button type="button" className="btn" onClick={() => setDialog(false)}>
              取消
            </button>
            <button type="submit" className="btn btn-primary">
              保存
            </button>
          </div>
        </form>
      </Dialog>
    </aside>
  );
});
