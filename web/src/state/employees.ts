// The pure side of the digital employees screen: the configuration form a template's schema asks for,
// the request bodies the screen sends, and the texts it shows for schedules and runs. No React here, so
// every rule is testable on its own.

// An employee as the server answers it (the members this screen reads).
export interface Employee {
  id: string;
  name: string;
  role: string;
  description: string;
  avatar: string;
  templateId: string | null;
  cron: string | null;
  cronEnabled: boolean;
  lifecycle: "active" | "paused" | "archived";
  resourceConfig: unknown;
  lastRunAt: string | null;
  nextRunAt: string | null;
}

// A cached employee template (the members this screen reads).
export interface EmployeeTemplate {
  templateId: string;
  version: string;
  name: string;
  role: string;
  description: string;
  avatar: string;
  cron: string;
  resourceConfigSchema: unknown;
  resourceConfigUi: unknown;
  schemaI18n: unknown;
}

export const LIFECYCLE_TEXT: Record<Employee["lifecycle"], string> = { active: "在岗", paused: "暂停", archived: "已解雇" };

// One input of the configuration form, read from one property of the template's schema.
export type ConfigField =
  | { key: string; label: string; hint: string; required: boolean; kind: "text" | "textarea" | "number" | "integer" | "boolean" | "json" }
  | { key: string; label: string; hint: string; required: boolean; kind: "select"; options: string[] };

// What the form holds for each field: the text typed (a checkbox as "true" or "false").
export type ConfigValues = Record<string, string>;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// The localized label of a property, when the template carries one for the viewer's language: either
// {"zh": {"key": "label"}} or {"key": {"zh": "label"}}; the schema's own title otherwise.
function localized(i18n: unknown, key: string, language: string): string {
  if (!isObject(i18n)) return "";
  const byLanguage = i18n[language];
  if (isObject(byLanguage)) {
    const entry = byLanguage[key];
    if (typeof entry === "string") return entry;
    if (isObject(entry)) return text(entry.label) || text(entry.title);
  }
  const byKey = i18n[key];
  if (isObject(byKey)) {
    const entry = byKey[language];
    if (typeof entry === "string") return entry;
  }
  return "";
}

// The order the template's presentation asks for: {"order": [...]} or {"ui:order": [...]}. The schema's own
// member order cannot be trusted, as stored objects may come back with their keys sorted.
function presentationOrder(ui: unknown): string[] {
  if (!isObject(ui)) return [];
  const order = Array.isArray(ui.order) ? ui.order : Array.isArray(ui["ui:order"]) ? ui["ui:order"] : [];
  return order.filter((k): k is string => typeof k === "string");
}

// The fields of a schema in the shape of {"type": "object", "properties": {...}, "required": [...]}, in
// the presentation's order (keys it does not name follow in the schema's order). A schema of any other
// shape asks nothing, and the configuration is then edited as one JSON text.
export function schemaFields(schema: unknown, i18n: unknown = null, language = "zh", ui: unknown = null): ConfigField[] | null {
  if (!isObject(schema) || !isObject(schema.properties)) return null;
  const required = new Set(Array.isArray(schema.required) ? schema.required.filter((k): k is string => typeof k === "string") : []);
  const fields: ConfigField[] = [];
  for (const [key, raw] of Object.entries(schema.properties)) {
    const property = isObject(raw) ? raw : {};
    const label = localized(i18n, key, language) || text(property.title) || key;
    const common = { key, label, hint: text(property.description), required: required.has(key) };
    const options = Array.isArray(property.enum) ? property.enum.filter((v): v is string => typeof v === "string") : [];
    if (options.length > 0) fields.push({ ...common, kind: "select", options });
    else if (property.type === "boolean") fields.push({ ...common, kind: "boolean" });
    else if (property.type === "integer") fields.push({ ...common, kind: "integer" });
    else if (property.type === "number") fields.push({ ...common, kind: "number" });
    else if (property.type === "string") fields.push({ ...common, kind: property.format === "textarea" ? "textarea" : "text" });
    else fields.push({ ...common, kind: "json" });
  }
  const order = presentationOrder(ui);
  const rank = (key: string) => (order.includes(key) ? order.indexOf(key) : order.length);
  return fields.map((field, index) => ({ field, index })).sort((a, b) => rank(a.field.key) - rank(b.field.key) || a.index - b.index).map((x) => x.field);
}

// The form's starting values: the stored configuration where it has the key, the schema's default
// otherwise, else empty.
export function initialValues(fields: ConfigField[], schema: unknown, stored: unknown): ConfigValues {
  const properties = isObject(schema) && isObject(schema.properties) ? schema.properties : {};
  const config = isObject(stored) ? stored : {};
  const values: ConfigValues = {};
  for (const field of fields) {
    const property = properties[field.key];
    const value = field.key in config ? config[field.key] : isObject(property) ? property.default : undefined;
    if (field.kind === "boolean") values[field.key] = value === true ? "true" : "false";
    else if (field.kind === "json") values[field.key] = value === undefined ? "" : JSON.stringify(value, null, 2);
    else values[field.key] = value === undefined || value === null ? "" : String(value);
  }
  return values;
}

export type Built<T> = { ok: true; value: T } | { ok: false; error: string };

// The `resourceConfig` object of a filled form. Keys the stored configuration had beyond the schema are
// kept, so editing through a template's form never drops what another client wrote. An empty optional
// field leaves its key out.
export function configFromForm(fields: ConfigField[], values: ConfigValues, stored: unknown = {}): Built<Record<string, unknown>> {
  const out: Record<string, unknown> = isObject(stored) ? { ...stored } : {};
  for (const field of fields) {
    const raw = values[field.key] ?? "";
    delete out[field.key];
    if (field.kind === "boolean") {
      out[field.key] = raw === "true";
      continue;
    }
    if (raw.trim() === "") {
      if (field.required) return { ok: false, error: `请填写「${field.label}」` };
      continue;
    }
    if (field.kind === "number" || field.kind === "integer") {
      const n = Number(raw.trim());
      if (!Number.isFinite(n) || (field.kind === "integer" && !Number.isInteger(n))) {
        return { ok: false, error: `「${field.label}」需要${field.kind === "integer" ? "整数" : "数字"}` };
      }
      out[field.key] = n;
    } else if (field.kind === "json") {
      try {
        out[field.key] = JSON.parse(raw);
      } catch {
        return { ok: false, error: `「${field.label}」不是有效的 JSON` };
      }
    } else {
      out[field.key] = raw;
    }
  }
  return { ok: true, value: out };
}

// The configuration typed as one JSON text (a template without a form, or none at all). Empty is an
// empty object.
export function configFromJsonText(raw: string): Built<unknown> {
  if (raw.trim() === "") return { ok: true, value: {} };
  try {
    return { ok: true, value: JSON.parse(raw) as unknown };
  } catch {
    return { ok: false, error: "资源配置不是有效的 JSON" };
  }
}

export interface EmployeeDraft {
  name: string;
  role: string;
  description: string;
  avatar: string;
  cron: string;
  cronEnabled: boolean;
  templateId: string;
}

// POST /employees: a blank cron or template is left out (null). A create always carries a configuration.
export function createBody(draft: EmployeeDraft, resourceConfig: unknown): Record<string, unknown> {
  return {
    name: draft.name,
    role: draft.role,
    description: draft.description,
    avatar: draft.avatar,
    templateId: draft.templateId.trim() ? draft.templateId.trim() : null,
    cron: draft.cron.trim() ? draft.cron.trim() : null,
    cronEnabled: draft.cronEnabled,
    resourceConfig,
  };
}

// PATCH /employees/{id}: an emptied cron is sent as an empty text, which stores no schedule; null would
// keep the stored expression. The template never changes after creation, so it is not sent.
export function updateBody(draft: EmployeeDraft, resourceConfig: unknown): Record<string, unknown> {
  return {
    name: draft.name,
    role: draft.role,
    description: draft.description,
    avatar: draft.avatar,
    cron: draft.cron.trim(),
    cronEnabled: draft.cronEnabled,
    resourceConfig,
  };
}

// The schedule cell: the next run in the viewer's own zone (the cron itself is read by the server in its
// local time, which the form's label says).
export function nextRunText(
  employee: { cron: string | null; cronEnabled?: boolean; lifecycle: string; nextRunAt: string | null },
  timeZone?: string,
  locale = "zh-CN",
): string {
  if (!employee.cron || !employee.cron.trim()) return "未设定时";
  if (employee.lifecycle === "archived") return "已解雇，不再定时运行";
  if (employee.cronEnabled === false) return "定时已关闭";
  if (!employee.nextRunAt) return "无下次运行（cron 无效或暂停）";
  const at = new Date(employee.nextRunAt);
  if (Number.isNaN(at.getTime())) return "无下次运行（cron 无效或暂停）";
  const zone = timeZone ?? Intl.DateTimeFormat().resolvedOptions().timeZone;
  const shown = new Intl.DateTimeFormat(locale, {
    timeZone: zone,
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(at);
  return `${shown}（${zone}）`;
}

// One attachment of a run: an absolute path on the server's machine. The server checks the path and
// answers its own texts; only the line's shape is made here.
export interface AttachmentRef {
  id: string;
  kind: string;
  fileName: string;
  filePath: string;
  fileType: string;
  fileSize: number;
  mimeType: string | null;
  compressionState: string | null;
}

function baseName(path: string): string {
  const parts = path.split(/[\\/]+/).filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

// POST /employees/{id}/runs: one attachment per non-blank line; a blank prompt runs the employee's own
// duty text.
export function runBody(prompt: string, attachmentLines: string, newId: () => string = () => crypto.randomUUID()) {
  const attachments: AttachmentRef[] = attachmentLines
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "")
    .map((path) => ({ id: newId(), kind: "file", fileName: baseName(path), filePath: path, fileType: "", fileSize: 0, mimeType: null, compressionState: null }));
  return { promptOverride: prompt.trim() ? prompt.trim() : null, attachments };
}

export interface ActiveRun {
  employeeId: string;
  conversationId: string;
  startedAt: string;
  triggerKind: "cron" | "on_demand";
}

export function busyText(run: ActiveRun | null): string {
  if (!run) return "空闲";
  return run.triggerKind === "cron" ? "定时任务处理中" : "处理中";
}

// A display text of a template's localized texts: {"zh": {"name": …}}, {"name": {"zh": …}} or a plain
// {"name": …}; empty when none is there.
export function displayText(i18n: unknown, key: string, language = "zh"): string {
  if (!isObject(i18n)) return "";
  const byLanguage = i18n[language];
  if (isObject(byLanguage) && typeof byLanguage[key] === "string") return byLanguage[key] as string;
  const byKey = i18n[key];
  if (isObject(byKey) && typeof byKey[language] === "string") return byKey[language] as string;
  return typeof byKey === "string" ? byKey : "";
}

// One card of the expert team gallery.
export function teamCard(team: { teamId: string; version: string; displayI18n?: unknown; experts?: unknown[] }, language = "zh") {
  const experts = Array.isArray(team.experts) ? team.experts.length : 0;
  return {
    key: `${team.teamId}@${team.version}`,
    title: displayText(team.displayI18n, "name", language) || team.teamId,
    detail: `${team.teamId} · ${team.version} · ${experts} 位专家`,
    description: displayText(team.displayI18n, "description", language),
  };
}
