// The Schedules screen: the list with its filters, one schedule's facts, actions, coming instants and
// history, and the form that creates or edits one. Every refusal is shown as the server words it.
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { ApiRequestError, type ApiFailure } from "../api/errors";
import { subscribeSocket } from "../events/bus";
import { DateField } from "../ui/DateField";
import { Dialog } from "../ui/Dialog";
import { ErrorBanner } from "../ui/ErrorBanner";
import { scheduleApi } from "./api";
import { createBody, emptyForm, FORM_ERRORS, formFromItem, ONE_SHOT_TEXT, ruleText, updateBody, upcomingInstants, type ScheduleForm } from "./form";
import { RECURRENCE_FREQS, SCHEDULE_STATUSES, type Occurrence, type ScheduleFilter, type ScheduleItem } from "./types";
import { browserZone, showInstant, toWall, zoneNames } from "./zone";
import { apiRequest } from "../api/client";
import { createBody as createEmployeeBody, type Employee, type EmployeeDraft } from "../state/employees";
import "../styles/schedules.css";

const BLANK_EMPLOYEE: EmployeeDraft = { name: "", role: "", description: "", avatar: "", cron: "", cronEnabled: false, templateId: "" };

const STATUS_LABELS: Record<string, string> = {
  active: "进行中",
  paused: "已暂停",
  completed: "已完成",
  orphaned: "无负责人",
  cancelled: "已取消",
};
const FREQ_LABELS: Record<string, string> = { daily: "按天", weekly: "按周", monthly: "按月", yearly: "按年" };
const OCCURRENCE_LABELS: Record<string, string> = { running: "运行中", succeeded: "成功", failed: "失败" };
const TRIGGER_LABELS: Record<string, string> = { scheduled: "定时触发", manual_run_now: "手动触发" };
// While a firing runs its history is read again at this pace, until it ends.
const RUNNING_POLL_MS = 2000;

// A schedule names its employee by id; the screens show the name.
function employeeName(employees: Employee[] | null, id: string): string {
  if (!employees) return "";
  return employees.find((e) => e.id === id)?.name ?? "已删除的员工";
}

const listEmployees = () => apiRequest<Employee[]>("GET", "/api/v1/employees");

function failureOf(error: unknown): ApiFailure | null {
  return error instanceof ApiRequestError ? error.failure : null;
}

type Editing = { mode: "create" } | { mode: "edit"; item: ScheduleItem } | null;

export function SchedulesScreen(props: { onClose: () => void; onOpenConversation: (id: string) => void }) {
  const [filter, setFilter] = useState<ScheduleFilter>({ status: "", employeeId: "", search: "" });
  const [items, setItems] = useState<ScheduleItem[] | null>(null);
  const [listFailure, setListFailure] = useState<ApiFailure | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const generation = useRef(0);
  const [employees, setEmployees] = useState<Employee[] | null>(null);
  const reloadEmployees = useCallback(async () => {
    try {
      setEmployees(await listEmployees());
    } catch {
      setEmployees([]);
    }
  }, []);
  useEffect(() => {
    void reloadEmployees();
  }, [reloadEmployees]);

  const reload = useCallback(async () => {
    const gen = ++generation.current;
    try {
      const list = await scheduleApi.list(filter);
      if (gen !== generation.current) return;
      setItems(list);
      setListFailure(null);
    } catch (error) {
      if (gen === generation.current) setListFailure(failureOf(error));
    }
  }, [filter]);
  useEffect(() => {
    void reload();
  }, [reload]);

  // A firing by the runner creates a conversation and ends with its turn: the list and the open history
  // are read again then, once for a burst, and on every fresh socket.
  const [tick, setTick] = useState(0);
  const reloadRef = useRef(reload);
  reloadRef.current = reload;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const soon = () => {
      if (timer !== null) return;
      timer = setTimeout(() => {
        timer = null;
        setTick((n) => n + 1);
        void reloadRef.current();
      }, 250);
    };
    const off = subscribeSocket({
      onOpen: soon,
      onFrame: (_epoch, frame) => {
        if (frame.type === "conversation:created" || frame.type === "turn:completed") soon();
      },
    });
    return () => {
      off();
      if (timer !== null) clearTimeout(timer);
    };
  }, []);

  const selected = items?.find((i) => i.id === selectedId) ?? null;
  const replace = useCallback(
    (item: ScheduleItem) => {
      setItems((list) => (list ? list.map((i) => (i.id === item.id ? item : i)) : list));
      void reload();
    },
    [reload],
  );

  return (
    <main className="main schedules-screen" id="main" aria-labelledby="schedules-title" data-testid="schedules-screen">
      <header className="account-head">
        <h1 id="schedules-title">定时任务</h1>
        <div className="settings-actions">
          <button type="button" className="btn btn-primary" onClick={() => setEditing({ mode: "create" })}>
            新建定时任务
          </button>
          <button type="button" className="btn" onClick={props.onClose}>
            返回对话
          </button>
        </div>
      </header>
      {editing ? (
        <ScheduleEditor
          // Keys of their own: the detail beside it is keyed by the same id.
          key={editing.mode === "edit" ? `edit:${editing.item.id}` : "new"}
          editing={editing}
          employees={employees}
          onEmployeeCreated={reloadEmployees}
          onCancel={() => setEditing(null)}
          onSaved={(item) => {
            setEditing(null);
            setNotice(null);
            setSelectedId(item.id);
            replace(item);
          }}
        />
      ) : null}
      <section aria-labelledby="schedule-list-title">
        <h2 id="schedule-list-title">任务列表</h2>
        <form className="usage-filter" role="search" aria-label="筛选定时任务" onSubmit={(e) => e.preventDefault()}>
          <div className="field">
            <label htmlFor="schedule-filter-status">状态</label>
            <select id="schedule-filter-status" value={filter.status} onChange={(e) => setFilter({ ...filter, status: e.target.value as ScheduleFilter["status"] })}>
              <option value="">全部</option>
              {SCHEDULE_STATUSES.map((s) => (
                <option key={s} value={s}>
                  {STATUS_LABELS[s]}
                </option>
              ))}
            </select>
          </div>
          <div className="field">
            <label htmlFor="schedule-filter-employee">员工</label>
            <select id="schedule-filter-employee" value={filter.employeeId} onChange={(e) => setFilter({ ...filter, employeeId: e.target.value })}>
              <option value="">全部</option>
              {(employees ?? []).map((e) => (
                <option key={e.id} value={e.id}>
                  {e.name}
                </option>
              ))}
            </select>
          </div>
          <div className="field">
            <label htmlFor="schedule-filter-search">搜索标题或内容</label>
            <input id="schedule-filter-search" type="search" value={filter.search} onChange={(e) => setFilter({ ...filter, search: e.target.value })} />
          </div>
        </form>
        {listFailure ? <ErrorBanner failure={listFailure} /> : null}
        {notice ? (
          <p className="settings-ok" role="status" data-testid="schedules-notice">
            {notice}
          </p>
        ) : null}
        {items === null && !listFailure ? <p className="muted">正在加载…</p> : null}
        {items && items.length === 0 ? <p className="muted">没有定时任务</p> : null}
        {items && items.length > 0 ? (
          <div className="schedule-table-wrap">
            <table className="account-table" data-testid="schedule-list">
              <thead>
                <tr>
                  <th>标题</th>
                  <th>状态</th>
                  <th>员工</th>
                  <th>重复</th>
                  <th>下次执行</th>
                </tr>
              </thead>
              <tbody>
                {items.map((item) => (
                  <tr key={item.id} data-testid="schedule-row" data-id={item.id} aria-current={item.id === selectedId ? "true" : undefined} className={item.id === selectedId ? "row-open" : undefined}>
                    <td>
                      <button type="button" className="btn-link btn" onClick={() => setSelectedId(item.id === selectedId ? null : item.id)}>
                        {item.title}
                      </button>
                    </td>
                    <td data-testid="schedule-status">{STATUS_LABELS[item.status] ?? item.status}</td>
                    <td>{employeeName(employees, item.organizerEmployeeId)}</td>
                    <td>{ruleText(item.rule, item.timezone)}</td>
                    <td>
                      {showInstant(item.nextFireAt, item.timezone)}
                      {item.nextFireAt ? <span className="muted"> {item.timezone}</span> : null}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        ) : null}
      </section>
      {selected ? (
        <ScheduleDetail
          key={`detail:${selected.id}`}
          item={selected}
          employeeName={employeeName(employees, selected.organizerEmployeeId)}
          tick={tick}
          onChanged={replace}
          onEdit={() => setEditing({ mode: "edit", item: selected })}
          onDeleted={(removed) => {
            setSelectedId(null);
            setNotice(removed ? "已删除定时任务" : "该定时任务已不存在");
            void reload();
          }}
          onOpenConversation={props.onOpenConversation}
        />
      ) : null}
    </main>
  );
}

// The schedule's employee, picked by name; with no employee yet, one is made here by its name.
function EmployeePicker(props: {
  employees: Employee[] | null;
  value: string;
  disabled: boolean;
  onChange: (id: string) => void;
  onCreated: (id: string) => Promise<void>;
}) {
  const [name, setName] = useState("");
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [busy, setBusy] = useState(false);
  const list = props.employees ?? [];
  async function create() {
    if (name.trim() === "" || busy) return;
    setBusy(true);
    setFailure(null);
    try {
      const made = await apiRequest<Employee>("POST", "/api/v1/employees", createEmployeeBody({ ...BLANK_EMPLOYEE, name: name.trim() }, {}));
      setName("");
      await props.onCreated(made.id);
    } catch (error) {
      setFailure(failureOf(error));
    } finally {
      setBusy(false);
    }
  }
  return (
    <div className="field">
      <label htmlFor="schedule-employee">负责员工</label>
      {props.employees === null ? (
        <p className="muted">正在加载员工…</p>
      ) : list.length > 0 || props.disabled ? (
        <select id="schedule-employee" value={props.value} disabled={props.disabled} onChange={(e) => props.onChange(e.target.value)}>
          <option value="">请选择员工</option>
          {list.map((e) => (
            <option key={e.id} value={e.id}>
              {e.name}
            </option>
          ))}
        </select>
      ) : (
        <div className="inline-create" data-testid="schedule-new-employee">
          <p className="muted">还没有数字员工，先创建一位：</p>
          <label htmlFor="schedule-new-employee-name">新员工名称</label>
          <input id="schedule-new-employee-name" type="text" value={name} onChange={(e) => setName(e.target.value)} />
          <button type="button" className="btn" disabled={busy || name.trim() === ""} onClick={() => void create()}>
            创建员工
          </button>
        </div>
      )}
      {failure ? <ErrorBanner failure={failure} onDismiss={() => setFailure(null)} /> : null}
    </div>
  );
}

function ScheduleEditor(props: {
  editing: NonNullable<Editing>;
  employees: Employee[] | null;
  onEmployeeCreated: () => Promise<void>;
  onCancel: () => void;
  onSaved: (item: ScheduleItem) => void;
}) {
  const { editing } = props;
  const [form, setForm] = useState<ScheduleForm>(() => (editing.mode === "edit" ? formFromItem(editing.item) : emptyForm(Date.now(), browserZone())));
  const [problem, setProblem] = useState<string | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [busy, setBusy] = useState(false);
  const zones = useMemo(() => zoneNames(form.timezone), [form.timezone]);
  const set = <K extends keyof ScheduleForm>(key: K, value: ScheduleForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    setProblem(null);
    setFailure(null);
    // A date field whose text names no real time holds its last good value: the form is not sent with it.
    const unreadable = event.currentTarget.querySelector<HTMLInputElement>('.date-field input[type="text"]:invalid');
    if (unreadable) {
      unreadable.focus();
      return setProblem(unreadable.id === "schedule-until" ? FORM_ERRORS.until : FORM_ERRORS.start);
    }
    const now = Date.now();
    let send: () => Promise<ScheduleItem>;
    if (editing.mode === "edit") {
      const built = updateBody(form, editing.item, now);
      if (!built.ok) return setProblem(built.error);
      send = () => scheduleApi.update(editing.item.id, built.body);
    } else {
      const built = createBody(form, now);
      if (!built.ok) return setProblem(built.error);
      send = () => scheduleApi.create(built.body);
    }
    setBusy(true);
    try {
      props.onSaved(await send());
    } catch (error) {
      setFailure(failureOf(error));
    } finally {
      setBusy(false);
    }
  }

  const title = editing.mode === "edit" ? "编辑定时任务" : "新建定时任务";
  return (
    <section aria-labelledby="schedule-form-title">
      <h2 id="schedule-form-title">{title}</h2>
      <form className="settings schedule-form" data-testid="schedule-form" onSubmit={(e) => void submit(e)} noValidate>
        <div className="field">
          <label htmlFor="schedule-title">标题</label>
          <input id="schedule-title" type="text" value={form.title} onChange={(e) => set("title", e.target.value)} />
        </div>
        <div className="field">
          <label htmlFor="schedule-prompt">任务内容</label>
          <textarea id="schedule-prompt" rows={3} value={form.prompt} onChange={(e) => set("prompt", e.target.value)} />
        </div>
        <EmployeePicker
          employees={props.employees}
          value={form.organizerEmployeeId}
          disabled={editing.mode === "edit"}
          onChange={(id) => set("organizerEmployeeId", id)}
          onCreated={async (id) => {
            await props.onEmployeeCreated();
            set("organizerEmployeeId", id);
          }}
        />
        <div className="schedule-grid">
          <div className="field">
            <label htmlFor="schedule-zone">时区</label>
            <select id="schedule-zone" value={form.timezone} onChange={(e) => set("timezone", e.target.value)}>
              {zones.map((z) => (
                <option key={z} value={z}>
                  {z}
                </option>
              ))}
            </select>
          </div>
          <div className="field">
            <label htmlFor="schedule-start">开始时间</label>
            <DateField
              id="schedule-start"
              withTime
              // A one-shot start lies ahead; the picker offers nothing earlier (the check on saving holds it too).
              min={form.repeat === "none" ? toWall(Date.now(), form.timezone) : undefined}
              value={form.start}
              onChange={(v) => set("start", v)}
            />
          </div>
        </div>
        <fieldset className="settings-section">
          <legend>重复</legend>
          <div className="schedule-grid">
            <div className="field">
              <label htmlFor="schedule-repeat">频率</label>
              <select id="schedule-repeat" value={form.repeat} onChange={(e) => set("repeat", e.target.value as ScheduleForm["repeat"])}>
                <option value="none">{ONE_SHOT_TEXT}</option>
                {RECURRENCE_FREQS.map((f) => (
                  <option key={f} value={f}>
                    {FREQ_LABELS[f]}
                  </option>
                ))}
              </select>
            </div>
            {form.repeat !== "none" ? (
              <>
                <div className="field">
                  <label htmlFor="schedule-interval">间隔</label>
                  <input id="schedule-interval" type="number" min={1} step={1} value={form.interval} onChange={(e) => set("interval", e.target.value)} />
                </div>
                <div className="field">
                  <label htmlFor="schedule-end">结束</label>
                  <select id="schedule-end" value={form.end} onChange={(e) => set("end", e.target.value as ScheduleForm["end"])}>
                    <option value="never">永不结束</option>
                    <option value="count">按次数</option>
                    <option value="until">到指定时间</option>
                  </select>
                </div>
                {form.end === "count" ? (
                  <div className="field">
                    <label htmlFor="schedule-count">次数</label>
                    <input id="schedule-count" type="number" min={1} step={1} value={form.count} onChange={(e) => set("count", e.target.value)} />
                  </div>
                ) : null}
                {form.end === "until" ? (
                  <div className="field">
                    <label htmlFor="schedule-until">结束时间</label>
                    <DateField id="schedule-until" withTime value={form.until} onChange={(v) => set("until", v)} />
                  </div>
                ) : null}
              </>
            ) : null}
          </div>
        </fieldset>
        <div className="field">
          <label htmlFor="schedule-workspace">工作区路径</label>
          <input id="schedule-workspace" type="text" placeholder="留空则不指定" value={form.workspacePath} onChange={(e) => set("workspacePath", e.target.value)} />
        </div>
        <label className="switch">
          <input type="checkbox" checked={form.dingtalkDeliveryEnabled} onChange={(e) => set("dingtalkDeliveryEnabled", e.target.checked)} />
          推送结果到钉钉
        </label>
        {problem ? (
          <p className="form-error" role="alert">
            {problem}
          </p>
        ) : null}
        {failure ? <ErrorBanner failure={failure} onDismiss={() => setFailure(null)} /> : null}
        <div className="settings-actions">
          <button type="submit" className="btn btn-primary" disabled={busy}>
            保存
          </button>
          <button type="button" className="btn" onClick={props.onCancel}>
            取消编辑
          </button>
        </div>
      </form>
    </section>
  );
}

function ScheduleDetail(props: {
  item: ScheduleItem;
  employeeName: string;
  tick: number;
  onChanged: (item: ScheduleItem) => void;
  onEdit: () => void;
  onDeleted: (removed: boolean) => void;
  onOpenConversation: (id: string) => void;
}) {
  const { item, onChanged } = props;
  const [occurrences, setOccurrences] = useState<Occurrence[] | null>(null);
  const [historyFailure, setHistoryFailure] = useState<ApiFailure | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const zone = item.timezone;

  const loadHistory = useCallback(async () => {
    try {
      setOccurrences(await scheduleApi.occurrences(item.id));
      setHistoryFailure(null);
    } catch (error) {
      setHistoryFailure(failureOf(error));
    }
  }, [item.id]);
  useEffect(() => {
    void loadHistory();
  }, [loadHistory, item.updatedAt, props.tick]);

  // A running firing: its history and the item (its count, its next firing) are read again until it ends.
  const running = occurrences?.some((o) => o.status === "running") ?? false;
  useEffect(() => {
    if (!running) return;
    // One read at a time: a slow answer is waited for, not piled on.
    let inFlight = false;
    const timer = setInterval(() => {
      if (inFlight) return;
      inFlight = true;
      void Promise.resolve(loadHistory()).finally(() => {
        inFlight = false;
      });
    }, RUNNING_POLL_MS);
    return () => clearInterval(timer);
  }, [running, loadHistory]);

  async function act(action: () => Promise<ScheduleItem | null>, done?: string) {
    setBusy(true);
    setFailure(null);
    setNotice(null);
    try {
      const changed = await action();
      if (changed) onChanged(changed);
      if (done) setNotice(done);
    } catch (error) {
      setFailure(failureOf(error));
    } finally {
      setBusy(false);
    }
  }

  const runNow = () =>
    act(async () => {
      await scheduleApi.runNow(item.id);
      await loadHistory();
      return await scheduleApi.get(item.id);
    }, "已开始运行");

  const remove = () => {
    setConfirming(false);
    void act(async () => {
      props.onDeleted(await scheduleApi.remove(item.id));
      return null;
    });
  };

  const upcoming = upcomingInstants(item, Date.now());
  const upcomingSet = new Set(upcoming.map((u) => Date.parse(u.at)));
  const otherSkips = item.skipDates.filter((s) => !upcomingSet.has(Date.parse(s)));

  return (
    <section aria-labelledby="schedule-detail-title" data-testid="schedule-detail">
      <h2 id="schedule-detail-title">{item.title}</h2>
      {failure ? <ErrorBanner failure={failure} onDismiss={() => setFailure(null)} /> : null}
      {notice ? (
        <p className="settings-ok" role="status">
          {notice}
        </p>
      ) : null}
      <dl className="account-facts">
        <dt>状态</dt>
        <dd data-testid="schedule-detail-status">{STATUS_LABELS[item.status] ?? item.status}</dd>
        <dt>任务内容</dt>
        <dd className="schedule-prompt">{item.prompt}</dd>
        <dt>负责员工</dt>
        <dd>{props.employeeName}</dd>
        <dt>重复</dt>
        <dd data-testid="schedule-detail-rule">{ruleText(item.rule, zone)}</dd>
        <dt>开始时间</dt>
        <dd>
          {showInstant(item.startAt, zone)} {zone}
        </dd>
        <dt>下次执行</dt>
        <dd data-testid="schedule-detail-next">{showInstant(item.nextFireAt, zone)}</dd>
        <dt>已执行次数</dt>
        <dd>{item.occurrenceCount}</dd>
        <dt>工作区</dt>
        <dd>{item.workspacePath ?? "未指定"}</dd>
        <dt>钉钉推送</dt>
        <dd>{item.dingtalkDeliveryEnabled ? "开启" : "关闭"}</dd>
      </dl>
      <div className="settings-actions" role="group" aria-label="任务操作">
        <button type="button" className="btn" disabled={busy} onClick={props.onEdit}>
          编辑
        </button>
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void runNow()}>
          立即运行
        </button>
        {item.status === "active" ? (
          <button type="button" className="btn" disabled={busy} onClick={() => void act(() => scheduleApi.update(item.id, { status: "paused" }))}>
            暂停
          </button>
        ) : null}
        {item.status === "paused" ? (
          <button type="button" className="btn" disabled={busy} onClick={() => void act(() => scheduleApi.update(item.id, { status: "active" }))}>
            继续
          </button>
        ) : null}
        {item.status === "cancelled" ? (
          <button type="button" className="btn" disabled={busy} onClick={() => void act(() => scheduleApi.restore(item.id))}>
            恢复任务
          </button>
        ) : (
          <button type="button" className="btn" disabled={busy} onClick={() => void act(() => scheduleApi.cancel(item.id))}>
            取消任务
          </button>
        )}
        <button type="button" className="btn btn-danger" disabled={busy} onClick={() => setConfirming(true)}>
          删除
        </button>
      </div>
      {item.rule ? (
        <>
          <h3>即将执行</h3>
          {upcoming.length === 0 ? <p className="muted">没有即将执行的时间</p> : null}
          <ul className="schedule-upcoming" data-testid="schedule-upcoming">
            {upcoming.map((u) => (
              <li key={u.at} data-at={u.at} data-skipped={u.skipped}>
                <span className={u.skipped ? "schedule-skipped" : undefined}>{showInstant(u.at, zone)}</span>
                {u.skipped ? <span className="muted">（已跳过）</span> : null}
                {u.skipped ? (
                  <button type="button" className="btn" disabled={busy} onClick={() => void act(() => scheduleApi.unskip(item.id, u.at))}>
                    取消跳过
                  </button>
                ) : (
                  <button type="button" className="btn" disabled={busy} onClick={() => void act(() => scheduleApi.skip(item.id, u.at))}>
                    跳过
                  </button>
                )}
              </li>
            ))}
            {otherSkips.map((at) => (
              <li key={`skip:${at}`} data-at={at} data-skipped>
                <span className="schedule-skipped">{showInstant(at, zone)}</span>
                <span className="muted">（已跳过）</span>
                <button type="button" className="btn" disabled={busy} onClick={() => void act(() => scheduleApi.unskip(item.id, at))}>
                  取消跳过
                </button>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      <h3>执行记录</h3>
      {historyFailure ? <ErrorBanner failure={historyFailure} /> : null}
      {occurrences && occurrences.length === 0 ? <p className="muted">还没有执行记录</p> : null}
      {occurrences && occurrences.length > 0 ? (
        <div className="schedule-table-wrap">
          <table className="account-table" data-testid="schedule-history">
            <thead>
              <tr>
                <th>触发时间</th>
                <th>方式</th>
                <th>结果</th>
                <th>结束时间</th>
                <th>说明</th>
                <th>对话</th>
              </tr>
            </thead>
            <tbody>
              {occurrences.map((o) => (
                <tr key={o.id} data-testid="schedule-history-row" data-id={o.id} data-status={o.status}>
                  <td>{showInstant(o.firedAt, zone)}</td>
                  <td>{TRIGGER_LABELS[o.triggerSource] ?? o.triggerSource}</td>
                  <td data-testid="schedule-history-status">{OCCURRENCE_LABELS[o.status] ?? o.status}</td>
                  <td>{showInstant(o.finishedAt, zone)}</td>
                  <td data-testid="schedule-history-error">{o.errorSummary ?? ""}</td>
                  <td>
                    <button type="button" className="btn" onClick={() => props.onOpenConversation(o.conversationId)}>
                      打开对话
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : null}
      <Dialog open={confirming} title="删除定时任务" onClose={() => setConfirming(false)}>
        <p>删除「{item.title}」及其全部执行记录？已创建的对话会保留。</p>
        <div className="dialog-buttons">
          <button type="button" className="btn" onClick={() => setConfirming(false)} autoFocus>
            取消
          </button>
          <button type="button" className="btn btn-danger" onClick={remove}>
            确认删除
          </button>
        </div>
      </Dialog>
    </section>
  );
}

