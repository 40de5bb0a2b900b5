// The public share dialog: the conversation's turns to publish, each with its preview and a checkbox, and
// the files that could go with them; a file that cannot be shared says why, and one that will be
// converted names the file it becomes.
import { useEffect, useState } from "react";
import { ApiRequestError } from "../api/errors";
import { Dialog } from "../ui/Dialog";
import { failureText } from "../ui/ErrorBanner";
import { byteSize } from "../ui/byte_size";
import { shareApi, type ShareDraft } from "./api";
import { initialSelection, limitsText, selectionProblem, toggled, unavailableText, type ShareSelection } from "./draft";

type Loaded = { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; draft: ShareDraft };

export function ShareDialog(props: { conversationId: string | null; onClose: () => void }) {
  const { conversationId } = props;
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [selection, setSelection] = useState<ShareSelection>({ messages: new Set(), files: new Set() });

  useEffect(() => {
    if (!conversationId) return;
    let current = true;
    setLoaded({ state: "loading" });
    shareApi
      .draft(conversationId)
      .then((draft) => {
        if (!current) return;
        setLoaded({ state: "ready", draft });
        setSelection(initialSelection(draft));
      })
      .catch((error: unknown) => {
        if (current) setLoaded({ state: "failed", message: error instanceof ApiRequestError ? failureText(error.failure) : String(error) });
      });
    return () => {
      current = false;
    };
  }, [conversationId]);

  const draft = loaded.state === "ready" ? loaded.draft : null;
  const problem = draft ? selectionProblem(draft, selection.files) : null;
  return (
    <Dialog open={conversationId !== null} title="公开分享对话" onClose={props.onClose}>
      <div className="share-dialog" data-testid="share-dialog">
        {loaded.state === "loading" ? (
          <p className="muted" role="status">
            <span className="spinner" aria-hidden="true" /> 正在读取可分享的内容…
          </p>
        ) : loaded.state === "failed" ? (
          <p className="form-error" role="alert">
            {loaded.message}
          </p>
        ) : draft ? (
          <>
            <fieldset className="share-section">
              <legend>
                对话内容（已选 {selection.messages.size} / {draft.messageCount}）
              </legend>
              {draft.messages.length === 0 ? <p className="muted">当前对话没有可分享的可见消息</p> : null}
              <ul className="share-list" data-testid="share-turns">
                {draft.messages.map((m) => (
                  <li key={m.id}>
                    <label className="share-row">
                      <input
                        type="checkbox"
                        checked={selection.messages.has(m.id)}
                        onChange={(e) => setSelection((s) => ({ ...s, messages: toggled(s.messages, m.id, e.target.checked) }))}
                      />
                      <span className="share-role">{m.role === "user" ? "我" : "助手"}</span>
                      <span className="share-preview">{m.preview || "（无文字内容）"}</span>
                    </label>
                  </li>
                ))}
              </ul>
            </fieldset>
            <fieldset className="share-section">
              <legend>附带文件</legend>
              <p className="muted" data-testid="share-limits">
                {limitsText(draft)}
              </p>
              {draft.candidates.length === 0 ? <p className="muted">没有可附带的文件</p> : null}
              <ul className="share-list" data-testid="share-files">
                {draft.candidates.map((c) => {
                  const reason = unavailableText(c.unavailableReason);
                  return (
                    <li key={c.candidateId} data-testid="share-file">
                      <label className={c.selectable ? "share-row" : "share-row share-row-off"}>
                        <input
                          type="checkbox"
                          disabled={!c.selectable}
                          checked={selection.files.has(c.candidateId)}
                          onChange={(e) => setSelection((s) => ({ ...s, files: toggled(s.files, c.candidateId, e.target.checked) }))}
                        />
                        <span className="share-file-name">{c.fileName}</span>
                        <span className="muted">
                          {c.source === "upload" ? "上传" : "生成"} · {byteSize(c.sizeBytes)}
                        </span>
                        {c.normalizedFileName ? <span className="muted">将安全转换为 {c.normalizedFileName}</span> : null}
                        {reason ? (
                          <span className="share-reason" data-testid="share-file-reason">
                            {reason}
                          </span>
                        ) : null}
                      </label>
                    </li>
                  );
                })}
              </ul>
            </fieldset>
            {problem ? (
              <p className="form-error" role="alert">
                {problem}
              </p>
            ) : null}
          </>
        ) : null}
        <div className="dialog-buttons">
          <button type="button" className="btn" onClick={props.onClose}>
            关闭
          </button>
        </div>
      </div>
    </Dialog>
  );
}
