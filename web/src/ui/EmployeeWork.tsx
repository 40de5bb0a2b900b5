// An employee's work on the employees screen: the busy badge (its active run, polled), run now with a
// prompt override and attachments, cancel, and the inbox of its reports with the unread count.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { apiRequest, segment } from "../api/client";
import { ApiRequestError } from "../api/errors";
import { busyText, runBody, type ActiveRun } from "../state/employees";
import { failureText } from "./ErrorBanner";

// A busy employee is polled often, so the end of its run shows soon; an idle one seldom, which still shows
// a scheduled run that started meanwhile.
const BUSY_POLL_MS = 1500;
const IDLE_POLL_MS = 5000;

function message(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

// The employee's active run, read again while the screen shows it; `refresh` reads it at once (after a
// start or a cancel).
export function useActiveRun(employeeId: string) {
  const [run, setRun] = useState<ActiveRun | null>(null);
  const [tick, setTick] = useState(0);
  const refresh = useCallback(() => setTick((t) => t + 1), []);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const read = async () => {
      let busy = true;
      try {
        const answer = await apiRequest<ActiveRun | null>("GET", `/api/v1/employees/${segment(employeeId)}/active-run`);
        busy = answer !== null;
        if (live) setRun(answer);
      } catch {
        // A failed poll keeps the last known state; the next one tries again.
      }
      if (live) timer = setTimeout(() => void read(), busy ? BUSY_POLL_MS : IDLE_POLL_MS);
    };
    void read();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [employeeId, tick]);
  return { run, refresh };
}

export function BusyBadge(props: { run: ActiveRun | null }) {
  return (
    <span className={props.run ? "badge badge-busy" : "badge"} data-testid="busy-badge" data-busy={props.run ? "true" : "false"}>
      {busyText(props.run)}
    </span>
  );
}

// Run now: the prompt replaces the employee's duty text for this run; each attachment line is an
// absolute path on the server's machine. The server's refusals are shown as they come.
export function RunForm(props: { employeeId: string; name: string; onStarted: (conversationId: string) => void; onClose: () => void }) {
  const [prompt, setPrompt] = useState("");
  const [attachments, setAttachments] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);

  async function submit(event: FormEvent) {
    event.preventDefault();
    setSending(true);
    setError(null);
    try {
      const answer = await apiRequest<{ conversationId: string }>(
        "POST",
        `/api/v1/employees/${segment(props.employeeId)}/runs`,
        runBody(prompt, attachments),
      );
      props.onStarted(answer.conversationId);
    } catch (e) {
      setError(message(e));
    } finally {
      setSending(false);
    }
  }

  return (
    <form className="settings-form" aria-label={`派活给 ${props.name}`} onSubmit={(e) => void submit(e)}>
      <label className="field">
        <span>任务说明（留空则按职责执行）</span>
        <textarea value={prompt} rows={3} onChange={(e) => setPrompt(e.target.value)} />
      </label>
      <label className="field">
        <span>附件（每行一个本机绝对路径）</span>
        <textarea value={attachments} rows={2} placeholder="/home/me/report.pdf" onChange={(e) => setAttachments(e.target.value)} />
      </label>
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="settings-actions">
        <button type="submit" className="btn btn-primary" disabled={sending}>
          开始运行
        </button>
        <button type="button" className="btn" onClick={props.onClose}>
          取消
        </button>
      </div>
    </form>
  );
}

export interface InboxEntry {
  id: string;
  employeeId: string;
  kind: "report" | "error" | string;
  title: string;
  summary: string | null;
  reportPath: string | null;
  conversationId: string | null;
  read: boolean;
  catchupInfo: string | null;
  createdAt: string;
}

const KIND_TEXT: Record<string, string> = { report: "报告", error: "失败" };

function query(employeeId: string): string {
  return `employeeId=${encodeURIComponent(employeeId)}`;
}

// The employee's unread count, read again when `version` changes (a run ended, an entry was read).
export function useUnreadCount(employeeId: string, version: number) {
  const [count, setCount] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    apiRequest<number>("GET", `/api/v1/inbox/unread-count?${query(employeeId)}`).then(
      (n) => live && setCount(n),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [employeeId, version]);
  return count;
}

export function UnreadBadge(props: { count: number | null }) {
  if (!props.count) return null;
  return (
    <span className="badge badge-unread" data-testid="unread-count">
      {props.count}
      <span className="sr-only"> 条未读</span>
    </span>
  );
}

// The inbox of one employee, newest first as the server lists it.
export function InboxPanel(props: { employeeId: string; name: string; version: number; onChanged: () => void; onOpenConversation: (id: string) => void }) {
  const [entries, setEntries] = useState<InboxEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { employeeId, onChanged } = props;

  const load = useCallback(async () => {
    try {
      setEntries(await apiRequest<InboxEntry[]>("GET", `/api/v1/inbox?${query(employeeId)}`));
      setError(null);
    } catch (e) {
      setError(message(e));
    }
  }, [employeeId]);
  useEffect(() => {
    void load();
  }, [load, props.version]);

  async function mark(path: string) {
    try {
      await apiRequest<unknown>("POST", path);
      await load();
      onChanged();
    } catch (e) {
      setError(message(e));
    }
  }

  const unread = entries?.filter((e) => !e.read).length ?? 0;
  return (
    <section className="inbox" aria-label={`${props.name} 的收件箱`} data-testid="employee-inbox">
      <div className="settings-actions">
        <strong>收件箱</strong>
        <span className="muted">{unread > 0 ? `${unread} 条未读` : "全部已读"}</span>
        <button type="button" className="btn" disabled={unread === 0} onClick={() => void mark(`/api/v1/inbox/${segment(employeeId)}/read-all`)}>
          全部标为已读
        </button>
      </div>
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      {entries && entries.length === 0 ? <p className="muted">收件箱是空的。</p> : null}
      <ul className="inbox-list">
        {(entries ?? []).map((entry) => (
          <li key={entry.id} data-testid="inbox-entry" data-read={entry.read ? "true" : "false"} data-kind={entry.kind} className={entry.read ? "" : "unread"}>
            <div>
              <span className={entry.kind === "error" ? "badge badge-error" : "badge"}>{KIND_TEXT[entry.kind] ?? entry.kind}</span>{" "}
              <strong>{entry.title}</strong> <span className="muted">{new Date(entry.createdAt).toLocaleString()}</span>
            </div>
            {entry.summary ? <p className="inbox-summary">{entry.summary}</p> : null}
            {entry.catchupInfo ? <p className="muted">{entry.catchupInfo}</p> : null}
            <div className="settings-actions">
              {entry.conversationId ? (
                <button type="button" className="btn" onClick={() => props.onOpenConversation(entry.conversationId as string)}>
                  打开对话
                </button>
              ) : null}
              {!entry.read ? (
                <button type="button" className="btn" onClick={() => void mark(`/api/v1/inbox/${segment(employeeId)}/${segment(entry.id)}/read`)}>
                  标为已读
                </button>
              ) : null}
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}
