// The digital employees screen: the signed-in user's employees (list, create, edit, delete), the employee
// template gallery the create form picks from, and the expert team template gallery. Both galleries
// refresh through a background job whose progress arrives as "job:updated" frames on the event socket.
import { useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { apiRequest, segment } from "../api/client";
import { ApiRequestError } from "../api/errors";
import { subscribeSocket } from "../events/bus";
import { failureText } from "./ErrorBanner";
import { ConfirmDelete, FormFoot } from "./Dialog";
import { EmployeeRow } from "./EmployeeRow";
import { ConfigForm, configState, type ConfigState } from "./ResourceConfigForm";
import {
  configFromForm,
  configFromJsonText,
  createBody,
  teamCard,
  updateBody,
  type Employee,
  type EmployeeDraft,
  type EmployeeTemplate,
} from "../state/employees";

interface ExpertTeamTemplate {
  teamId: string;
  version: string;
  displayI18n: unknown;
  experts: unknown[];
}
export interface JobRecord {
  jobId: string;
  kind: string;
  status: "queued" | "running" | "succeeded" | "failed";
  result: unknown;
  error: string | null;
}

const STATUS_TEXT: Record<JobRecord["status"], string> = {
  queued: "排队中",
  running: "同步中",
  succeeded: "已完成",
  failed: "失败",
};

function message(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

// What a job shows while it runs and once it ended.
export function jobText(job: JobRecord): string {
  if (job.status === "succeeded") return `${STATUS_TEXT.succeeded}：新下载 ${String(job.result ?? 0)} 个`;
  if (job.status === "failed") return `${STATUS_TEXT.failed}：${job.error ?? ""}`;
  return STATUS_TEXT[job.status];
}

function isJobRecord(value: unknown): value is JobRecord {
  const v = value as JobRecord | null;
  return !!v && typeof v === "object" && typeof v.jobId === "string" && typeof v.status === "string";
}

// A background sync started by a button: the record the start answered, then each "job:updated" of that
// job; `onDone` runs once when it ends.
function useSyncJob(path: string, onDone: () => void) {
  const [job, setJob] = useState<JobRecord | null>(null);
  const [error, setError] = useState<string | null>(null);
  const jobId = useRef<string | null>(null);
  const done = useRef(onDone);
  done.current = onDone;

  const apply = useCallback((record: JobRecord) => {
    if (record.jobId !== jobId.current) return;
    setJob((old) => (old && old.status !== "queued" && old.status !== "running" ? old : record));
    if (record.status === "succeeded" || record.status === "failed") {
      jobId.current = null;
      done.current();
    }
  }, []);

  useEffect(
    () =>
      subscribeSocket({
        onOpen: () => {
          // Frames sent while the socket was away are gone: the record is read again.
          const id = jobId.current;
          if (id) void apiRequest<JobRecord>("GET", `/api/v1/jobs/${segment(id)}`).then(apply, () => undefined);
        },
        onFrame: (_epoch, frame) => {
          if (frame.type === "job:updated" && isJobRecord(frame.payload)) apply(frame.payload);
        },
      }),
    [apply],
  );

  const start = useCallback(async () => {
    setError(null);
    try {
      const record = await apiRequest<JobRecord>("POST", path);
      jobId.current = record.jobId;
      setJob(record);
      // The job may have ended before this page listened: its record says so.
      const now = await apiRequest<JobRecord>("GET", `/api/v1/jobs/${segment(record.jobId)}`);
      apply(now);
    } catch (e) {
      setError(message(e));
    }
  }, [path, apply]);

  const busy = job !== null && (job.status === "queued" || job.status === "running");
  return { job, error, start, busy };
}

function Section(props: { title: string; testId: string; children: ReactNode }) {
  return (
    <section className="settings-section" aria-label={props.title} data-testid={props.testId}>
      <h3>{props.title}</h3>
      {props.children}
    </section>
  );
}

type Draft = EmployeeDraft;
const EMPTY: Draft = { name: "", role: "", description: "", avatar: "", cron: "", cronEnabled: true, templateId: "" };

function draftOf(e: Employee): Draft {
  return { name: e.name, role: e.role, description: e.description, avatar: e.avatar, cron: e.cron ?? "", cronEnabled: e.cronEnabled !== false, templateId: e.templateId ?? "" };
}

export function EmployeesView(props: { onClose: () => void; onOpenConversation: (id: string) => void }) {
  const [employees, setEmployees] = useState<Employee[] | null>(null);
  const [templates, setTemplates] = useState<EmployeeTemplate[]>([]);
  const [teams, setTeams] = useState<ExpertTeamTemplate[]>([]);
  const [listError, setListError] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null); // an employee id, "new", or none
  const [draft, setDraft] = useState<Draft>(EMPTY);
  const [saving, setSaving] = useState(false);
  const [config, setConfig] = useState<ConfigState>(configState(undefined, {}));
  const [deleting, setDeleting] = useState<Employee | null>(null); // asked to confirm

  const loadEmployees = useCallback(async () => {
    try {
      setEmployees(await apiRequest<Employee[]>("GET", "/api/v1/employees"));
      setListError(null);
    } catch (e) {
      setListError(message(e));
    }
  }, []);
  const loadTemplates = useCallback(async () => {
    setTemplates(await apiRequest<EmployeeTemplate[]>("GET", "/api/v1/employee-templates").catch(() => []));
  }, []);
  const loadTeams = useCallback(async () => {
    setTeams(await apiRequest<ExpertTeamTemplate[]>("GET", "/api/v1/expert-team-templates").catch(() => []));
  }, []);

  useEffect(() => {
    void loadEmployees();
    void loadTemplates();
    void loadTeams();
  }, [loadEmployees, loadTemplates, loadTeams]);

  const templateSync = useSyncJob("/api/v1/employee-templates/sync", () => void loadTemplates());
  const teamSync = useSyncJob("/api/v1/expert-team-templates/sync", () => void loadTeams());

  function edit(id: string | null, from: Draft, stored: unknown = {}) {
    setEditing(id);
    setDraft(from);
    setConfig(configState(templates.find((t) => t.templateId === from.templateId), stored));
    setFormError(null);
  }

  function pickTemplate(templateId: string) {
    const chosen = templates.find((t) => t.templateId === templateId);
    setDraft((d) =>
      chosen && editing === "new"
        ? { ...d, templateId, name: d.name || chosen.name, role: d.role || chosen.role, description: d.description || chosen.description, avatar: d.avatar || chosen.avatar, cron: d.cron || chosen.cron }
        : { ...d, templateId },
    );
    setConfig(configState(chosen, {}));
  }

  async function save(event: FormEvent) {
    event.preventDefault();
    const built = config.fields ? configFromForm(config.fields, config.values, config.stored) : configFromJsonText(config.json);
    if (!built.ok) {
      setFormError(built.error);
      return;
    }
    setSaving(true);
    setFormError(null);
    try {
      if (editing === "new") {
        await apiRequest<Employee>("POST", "/api/v1/employees", createBody(draft, built.value));
      } else if (editing) {
        await apiRequest<Employee>("PATCH", `/api/v1/employees/${segment(editing)}`, updateBody(draft, built.value));
      }
      setEditing(null);
      await loadEmployees();
    } catch (e) {
      setFormError(message(e));
    } finally {
      setSaving(false);
    }
  }

  // Archiving keeps the employee and its inbox but refuses new work and stops its schedule.
  async function setLifecycle(employee: Employee, lifecycle: Employee["lifecycle"]) {
    try {
      await apiRequest<Employee>("PATCH", `/api/v1/employees/${segment(employee.id)}`, { lifecycle });
      await loadEmployees();
    } catch (e) {
      setListError(message(e));
    }
  }

  async function remove(employee: Employee) {
    setDeleting(null);
    try {
      await apiRequest<boolean>("DELETE", `/api/v1/employees/${segment(employee.id)}`);
      if (editing === employee.id) setEditing(null);
      await loadEmployees();
    } catch (e) {
      setListError(message(e));
    }
  }

  const field = (key: "name" | "role" | "description" | "avatar" | "cron", label: string, required = false) => (
    <label className="field">
      <span>{label}</span>
      <input value={draft[key]} required={required} onChange={(e) => setDraft((d) => ({ ...d, [key]: e.target.value }))} />
    </label>
  );

  return (
    <main className="main settings" aria-label="数字员工" data-testid="employees-view">
      <div className="settings-head">
        <h2>数字员工</h2>
        <button type="button" className="btn" onClick={props.onClose}>
          返回对话
        </button>
      </div>

      <Section title="员工" testId="employee-list">
        {listError ? (
          <p className="form-error" role="alert">
            {listError}
          </p>
        ) : null}
        {employees === null ? <p className="muted">正在加载…</p> : null}
        {employees && employees.length === 0 ? <p className="muted">还没有员工。</p> : null}
        {employees && employees.length > 0 ? (
          <div className="table-scroll">
            <table className="account-table employee-table">
              <thead>
                <tr>
                  <th>名称</th>
                  <th>职位</th>
                  <th>状态</th>
                  <th>定时</th>
                  <th>工作</th>
                  <th>
                    <span className="sr-only">操作</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {employees.map((e) => (
                  <EmployeeRow
                    key={e.id}
                    employee={e}
                    onEdit={() => edit(e.id, draftOf(e), e.resourceConfig)}
                    onArchive={() => void setLifecycle(e, e.lifecycle === "archived" ? "active" : "archived")}
                    onDelete={() => setDeleting(e)}
                    onRunEnded={() => void loadEmployees()}
                    onOpenConversation={props.onOpenConversation}
                  />
                ))}
              </tbody>
            </table>
          </div>
        ) : null}
        <div className="settings-actions">
          <button type="button" className="btn btn-primary" onClick={() => edit("new", EMPTY)}>
            新建员工
          </button>
        </div>
        {editing ? (
          <form className="settings-form" aria-label={editing === "new" ? "新建员工" : "编辑员工"} onSubmit={(e) => void save(e)}>
            {editing === "new" ? (
              <label className="field">
                <span>模板</span>
                <select value={draft.templateId} onChange={(e) => pickTemplate(e.target.value)}>
                  <option value="">不使用模板</option>
                  {templates.map((t) => (
                    <option key={t.templateId} value={t.templateId}>
                      {t.name}（{t.version}）
                    </option>
                  ))}
                </select>
              </label>
            ) : null}
            {field("name", "名称", true)}
            {field("role", "职位", true)}
            {field("description", "职责描述", true)}
            {field("avatar", "头像")}
            {field("cron", "定时（cron，服务器本地时间）")}
            <label className="field field-check">
              <input type="checkbox" checked={draft.cronEnabled} onChange={(e) => setDraft((d) => ({ ...d, cronEnabled: e.target.checked }))} />
              <span>启用定时</span>
            </label>
            <ConfigForm config={config} onChange={setConfig} />
            <FormFoot error={formError} saving={saving} saveLabel="保存员工" onCancel={() => setEditing(null)} />
          </form>
        ) : null}
      </Section>

      <Section title="员工模板" testId="employee-template-gallery">
        <Gallery
          items={templates.map((t) => ({ key: `${t.templateId}@${t.version}`, title: t.name, detail: `${t.role ? `${t.role} · ` : ""}${t.templateId} · ${t.version}`, description: t.description }))}
          empty="还没有缓存的员工模板。"
          sync={templateSync}
          label="同步员工模板"
        />
      </Section>
      <Section title="专家团模板" testId="expert-team-template-gallery">
        <Gallery
          items={teams.map((t) => teamCard(t))}
          empty="还没有缓存的专家团模板。"
          sync={teamSync}
          label="同步专家团模板"
        />
      </Section>
      <ConfirmDelete
        title="删除员工"
        what="删除后，员工的文件夹（记录、模板副本和收件箱）会一并删除，无法恢复。"
        name={deleting?.name ?? null}
        onCancel={() => setDeleting(null)}
        onConfirm={() => deleting && void remove(deleting)}
      />
    </main>
  );
}

function Gallery(props: {
  items: { key: string; title: string; detail: string; description?: string }[];
  empty: string;
  sync: ReturnType<typeof useSyncJob>;
  label: string;
}) {
  const { job, error, start, busy } = props.sync;
  return (
    <>
      {props.items.length === 0 ? <p className="muted">{props.empty}</p> : null}
      <ul className="gallery">
        {props.items.map((item) => (
          <li key={item.key} data-testid="gallery-item">
            <strong>{item.title}</strong> <span className="muted">{item.detail}</span>
            {item.description ? <div className="muted">{item.description}</div> : null}
          </li>
        ))}
      </ul>
      <div className="settings-actions">
        <button type="button" className="btn" disabled={busy} onClick={() => void start()}>
          {props.label}
        </button>
        {job ? (
          <span role="status" data-testid="job-status" data-status={job.status}>
            {jobText(job)}
          </span>
        ) : null}
        {error ? (
          <span className="form-error" role="alert">
            {error}
          </span>
        ) : null}
      </div>
    </>
  );
}
