// One row of the employees table with the panels that open under it (run now, the inbox).
import { useEffect, useRef, useState } from "react";
import { apiRequest, segment } from "../api/client";
import { ApiRequestError } from "../api/errors";
import { LIFECYCLE_TEXT, nextRunText, type Employee } from "../state/employees";
import { BusyBadge, InboxPanel, RunForm, UnreadBadge, useActiveRun, useUnreadCount } from "./EmployeeWork";
import { failureText } from "./ErrorBanner";

function message(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

// One employee's row: its state, schedule and busy badge, with its actions; run now and the inbox open
// under it.
export function EmployeeRow(props: {
  employee: Employee;
  onEdit: () => void;
  onArchive: () => void;
  onDelete: () => void;
  onRunEnded: () => void;
  onOpenConversation: (id: string) => void;
}) {
  const e = props.employee;
  const { run, refresh } = useActiveRun(e.id);
  const [panel, setPanel] = useState<"run" | "inbox" | null>(null);
  const [inboxVersion, setInboxVersion] = useState(0);
  const [cancelError, setCancelError] = useState<string | null>(null);
  const unread = useUnreadCount(e.id, inboxVersion);
  const wasBusy = useRef(false);
  const onRunEnded = props.onRunEnded;

  // A run that ended has written its report: the inbox and the record (its last run) are read again.
  useEffect(() => {
    if (run) wasBusy.current = true;
    else if (wasBusy.current) {
      wasBusy.current = false;
      setInboxVersion((v) => v + 1);
      onRunEnded();
    }
  }, [run, onRunEnded]);

  async function cancel() {
    setCancelError(null);
    try {
      await apiRequest<boolean>("POST", `/api/v1/employees/${segment(e.id)}/runs/cancel`);
      refresh();
    } catch (err) {
      setCancelError(message(err));
    }
  }

  const archived = e.lifecycle === "archived";
  return (
    <>
      <tr data-testid="employee-row" data-employee-id={e.id}>
        <td className="nowrap">{e.name}</td>
        <td className="nowrap">{e.role}</td>
        <td className="nowrap">{LIFECYCLE_TEXT[e.lifecycle] ?? e.lifecycle}</td>
        <td>
          <span className="muted">{e.cron ? `${e.cron}（服务器本地时间）` : ""}</span>
          <div data-testid="next-run">{nextRunText(e)}</div>
          {e.lastRunAt ? <div className="muted">上次运行 {new Date(e.lastRunAt).toLocaleString()}</div> : null}
        </td>
        <td>
          <BusyBadge run={run} />
        </td>
        <td>
          <div className="row-actions">
            <button type="button" className="btn" disabled={archived || run !== null} onClick={() => setPanel(panel === "run" ? null : "run")} aria-label={`立即运行 ${e.name}`}>
              立即运行
            </button>
            {run ? (
              <button type="button" className="btn" onClick={() => void cancel()} aria-label={`停止 ${e.name}`}>
                停止
              </button>
            ) : null}
            <button type="button" className="btn" aria-pressed={panel === "inbox"} onClick={() => setPanel(panel === "inbox" ? null : "inbox")}>
              收件箱<span className="sr-only"> {e.name}</span> <UnreadBadge count={unread} />
            </button>
            <button type="button" className="btn" onClick={props.onEdit} aria-label={`编辑 ${e.name}`}>
              编辑
            </button>
            <button type="button" className="btn" onClick={props.onArchive} aria-label={`${archived ? "恢复" : "解雇"} ${e.name}`}>
              {archived ? "恢复" : "解雇"}
            </button>
            <button type="button" className="btn btn-danger" onClick={props.onDelete} aria-label={`删除 ${e.name}`}>
              删除
            </button>
          </div>
        </td>
      </tr>
      {panel || cancelError ? (
        <tr className="employee-detail">
          <td colSpan={6}>
            {cancelError ? (
              <p className="form-error" role="alert">
                {cancelError}
              </p>
            ) : null}
            {panel === "run" ? (
              <RunForm
                employeeId={e.id}
                name={e.name}
                onStarted={() => {
                  setPanel(null);
                  refresh();
                }}
                onClose={() => setPanel(null)}
              />
            ) : null}
            {panel === "inbox" ? (
              <InboxPanel employeeId={e.id} name={e.name} version={inboxVersion} onChanged={() => setInboxVersion((v) => v + 1)} onOpenConversation={props.onOpenConversation} />
            ) : null}
          </td>
        </tr>
      ) : null}
    </>
  );
}
