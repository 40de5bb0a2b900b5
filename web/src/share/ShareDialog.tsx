// The public share dialog: the conversation's turns to publish, each with its preview and a checkbox, and
// the files that could go with them; a file that cannot be shared says why, and one that will be
// converted names the file it becomes. Below them: the title, the creation with its live progress and a
// cancel button, the link once published, and the conversation's shares with stop and remove.
import { useCallback, useEffect, useRef, useState } from "react";
import { subscribeSocket } from "../events/bus";
import { ApiRequestError } from "../api/errors";
import { Dialog } from "../ui/Dialog";
import { FailureLine, failureOf, type ShownFailure } from "../ui/FailureLine";
import { byteSize } from "../ui/byte_size";
import { shareApi, type ConversationShareItem, type ShareDraft, type ShareProgress } from "./api";
import { chatApi } from "../chat/api";
import {
  initialSelection,
  limitsText,
  newShareRequestId,
  progressView,
  selectionProblem,
  titleProblem,
  toggled,
  unavailableText,
  withoutRetriedTurns,
  type ShareSelection,
} from "./draft";
import "../styles/share.css";

type Creation =
  | { state: "idle" }
  | { state: "running"; requestId: string; progress: ShareProgress | null; cancelling: boolean }
  | { state: "done"; item: ConversationShareItem }
  | { state: "failed"; failure: ShownFailure };

function raw(error: unknown): string {
  return error instanceof ApiRequestError ? error.failure.message : "";
}

type Loaded = { state: "loading" } | { state: "failed"; failure: ShownFailure } | { state: "ready"; draft: ShareDraft };

export function ShareDialog(props: { conversationId: string | null; onClose: () => void }) {
  const { conversationId } = props;
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [selection, setSelection] = useState<ShareSelection>({ messages: new Set(), files: new Set() });
  const [title, setTitle] = useState("");
  const [creation, setCreation] = useState<Creation>({ state: "idle" });
  const [shares, setShares] = useState<ConversationShareItem[] | null>(null);
  const [sharesError, setSharesError] = useState<ShownFailure | null>(null);
  const [copied, setCopied] = useState(false);
  const running = useRef<string | null>(null);

  const loadShares = useCallback(() => {
    if (!conversationId) return;
    shareApi
      .list(conversationId)
      .then((items) => {
        setShares(items);
        setSharesError(null);
      })
      .catch((error: unknown) => setSharesError(failureOf(error, "读取分享记录失败")));
  }, [conversationId]);

  // The progress reports of the creation this dialog runs.
  useEffect(
    () =>
      subscribeSocket({
        onOpen: () => {},
        onFrame: (_epoch, frame) => {
          if (frame.type !== "conversation-share:progress") return;
          const p = frame.payload as ShareProgress;
          if (!p || p.requestId !== running.current) return;
          setCreation((c) => (c.state === "running" && c.requestId === p.requestId ? { ...c, progress: p } : c));
        },
      }),
    [],
  );

  useEffect(() => {
    if (!conversationId) return;
    let current = true;
    setLoaded({ state: "loading" });
    // The stored messages tell the retried turns apart; without them the draft shows as it came.
    Promise.all([shareApi.draft(conversationId), chatApi.messages(conversationId).catch(() => null)])
      .then(([served, messages]) => {
        if (!current) return;
        const draft = withoutRetriedTurns(served, Array.isArray(messages) ? messages : null);
        setLoaded({ state: "ready", draft });
        setSelection(initialSelection(draft));
        setTitle(draft.title);
      })
      .catch((error: unknown) => {
        if (current) setLoaded({ state: "failed", failure: failureOf(error, "读取可分享的内容失败") });
      });
    setCreation({ state: "idle" });
    setShares(null);
    loadShares();
    return () => {
      current = false;
    };
  }, [conversationId, loadShares]);

  const create = () => {
    if (!conversationId) return;
    const requestId = newShareRequestId();
    running.current = requestId;
    setCopied(false);
    setCreation({ state: "running", requestId, progress: null, cancelling: false });
    shareApi
      .create(conversationId, {
        requestId,
        title: title.trim(),
        selectedMessageIds: [...selection.messages],
        selectedCandidateIds: [...selection.files],
      })
      .then((item) => {
        if (running.current !== requestId) return;
        setCreation({ state: "done", item });
        loadShares();
      })
      .catch((error: unknown) => {
        if (running.current !== requestId) return;
        setCreation({
          state: "failed",
          failure: raw(error) === "conversation_share_cancelled" ? { text: "已取消分享", raw: null } : failureOf(error, "创建分享失败"),
        });
      })
      .finally(() => {
        if (running.current === requestId) running.current = null;
      });
  };

  const cancel = () => {
    if (creation.state !== "running") return;
    setCreation({ ...creation, cancelling: true });
    shareApi.cancel(creation.requestId).catch((error: unknown) => setSharesError(failureOf(error, "取消分享失败")));
  };

  const act = (run: Promise<null>) => {
    run.then(loadShares).catch((error: unknown) => setSharesError(failureOf(error, "操作分享记录失败")));
  };

  const copy = (url: string) => {
    void navigator.clipboard
      ?.writeText(url)
      .then(() => setCopied(true))
      .catch(() => setCopied(false));
  };

  const draft = loaded.state === "ready" ? loaded.draft : null;
  const problem = draft ? selectionProblem(draft, selection.files) : null;
  const badTitle = titleProblem(title);
  const busy = creation.state === "running";
  const view = creation.state === "running" && creation.progress ? progressView(creation.progress) : null;
  return (
    <Dialog open={conversationId !== null} title="公开分享对话" onClose={props.onClose}>
      <div className="share-dialog" data-testid="share-dialog">
        {loaded.state === "loading" ? (
          <p className="muted" role="status">
            <span className="spinner" aria-hidden="true" /> 正在读取可分享的内容…
          </p>
        ) : loaded.state === "failed" ? (
          <FailureLine failure={loaded.failure} />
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
            <label className="share-title">
              标题
              <input
                type="text"
                value={title}
                maxLength={200}
                disabled={busy}
                data-testid="share-title"
                onChange={(e) => setTitle(e.target.value)}
              />
            </label>
            {badTitle && title.length > 0 ? <p className="form-error">{badTitle}</p> : null}
            <div className="share-create">
              <button
                type="button"
                className="btn btn-primary"
                data-testid="share-create"
                disabled={busy || !!problem || !!badTitle || selection.messages.size === 0}
                onClick={create}
              >
                创建分享
              </button>
              {busy ? (
                <button type="button" className="btn" data-testid="share-cancel" disabled={creation.cancelling} onClick={cancel}>
                  {creation.cancelling ? "正在取消…" : "取消"}
                </button>
              ) : null}
            </div>
            {creation.state === "running" ? (
              <div className="share-progress" role="status" data-testid="share-progress" data-stage={creation.progress?.stage ?? ""}>
                <progress max={1} value={view?.fraction ?? 0} />
                <span>{view?.text ?? "正在准备…"}</span>
              </div>
            ) : null}
            {creation.state === "failed" ? (
              <FailureLine failure={creation.failure} testId="share-error" />
            ) : null}
            {creation.state === "done" ? (
              <div className="share-link" data-testid="share-link">
                <a href={creation.item.shareUrl} target="_blank" rel="noreferrer">
                  {creation.item.shareUrl}
                </a>
                <button type="button" className="btn" onClick={() => copy(creation.item.shareUrl)}>
                  {copied ? "已复制" : "复制链接"}
                </button>
              </div>
            ) : null}
          </>
        ) : null}
        <fieldset className="share-section">
          <legend>已创建的分享</legend>
          {sharesError ? (
            <FailureLine failure={sharesError} />
          ) : null}
          {shares === null ? null : shares.length === 0 ? <p className="muted">还没有分享</p> : null}
          <ul className="share-list share-records" data-testid="share-records">
            {(shares ?? []).map((item) => {
              const revoked = item.revokedAt !== null || item.status.toLowerCase() !== "active";
              return (
                <li key={item.id} data-testid="share-record" data-status={revoked ? "revoked" : "active"}>
                  <span className="share-file-name">{item.title}</span>
                  <span className="muted">{revoked ? "已停止" : "分享中"}</span>
                  {revoked ? (
                    <button type="button" className="btn" onClick={() => act(shareApi.remove(item.id))}>
                      移除记录
                    </button>
                  ) : (
                    <button type="button" className="btn" data-testid="share-stop" onClick={() => act(shareApi.stop(item.id))}>
                      停止分享
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        </fieldset>
        <div className="dialog-buttons">
          <button type="button" className="btn" onClick={props.onClose}>
            关闭
          </button>
        </div>
      </div>
    </Dialog>
  );
}
