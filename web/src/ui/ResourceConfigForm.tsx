// The configuration part of the employee form: the fields of the template's schema, or the whole
// configuration as one JSON text when the template has no form (or the employee no template).
import { initialValues, schemaFields, type ConfigField, type ConfigValues, type EmployeeTemplate } from "../state/employees";

// The configuration part of the form: the template's fields when its schema has any, else the whole
// configuration as one JSON text.
export interface ConfigState {
  fields: ConfigField[] | null;
  values: ConfigValues;
  json: string;
  stored: unknown;
}
export function configState(template: EmployeeTemplate | undefined, stored: unknown): ConfigState {
  const fields = template ? schemaFields(template.resourceConfigSchema, template.schemaI18n, "zh", template.resourceConfigUi) : null;
  return {
    fields,
    values: fields ? initialValues(fields, template?.resourceConfigSchema, stored) : {},
    json: fields || stored === undefined ? "" : JSON.stringify(stored ?? {}, null, 2),
    stored,
  };
}

// The template's configuration form, or the configuration as JSON when the template has no form.
export function ConfigForm(props: { config: ConfigState; onChange: (next: ConfigState) => void }) {
  const { config, onChange } = props;
  if (!config.fields) {
    return (
      <label className="field">
        <span>资源配置（JSON）</span>
        <textarea rows={3} value={config.json} onChange={(e) => onChange({ ...config, json: e.target.value })} />
      </label>
    );
  }
  if (config.fields.length === 0) return null;
  const set = (key: string, value: string) => onChange({ ...config, values: { ...config.values, [key]: value } });
  return (
    <fieldset className="config-form" data-testid="resource-config">
      <legend>资源配置</legend>
      {config.fields.map((f) => {
        const value = config.values[f.key] ?? "";
        const label = f.required ? `${f.label} *` : f.label;
        if (f.kind === "boolean")
          return (
            <label key={f.key} className="field field-check" title={f.hint}>
              <input type="checkbox" checked={value === "true"} onChange={(e) => set(f.key, e.target.checked ? "true" : "false")} />
              <span>{label}</span>
            </label>
          );
        return (
          <label key={f.key} className="field" title={f.hint}>
            <span>{label}</span>
            {f.kind === "select" ? (
              <select value={value} onChange={(e) => set(f.key, e.target.value)}>
                <option value="">（未选择）</option>
                {f.options.map((o) => (
                  <option key={o} value={o}>
                    {o}
                  </option>
                ))}
              </select>
            ) : f.kind === "json" || f.kind === "textarea" ? (
              <textarea rows={3} value={value} onChange={(e) => set(f.key, e.target.value)} />
            ) : (
              <input value={value} inputMode={f.kind === "text" ? undefined : "decimal"} onChange={(e) => set(f.key, e.target.value)} />
            )}
            {f.hint ? <small className="muted">{f.hint}</small> : null}
          </label>
        );
      })}
    </fieldset>
  );
}
