// A date (or date and time) field written as the rest of the page writes times, "2024/03/15 13:46", whatever
// the browser's locale: the browser's own date field shows its locale's order (03/15/2024 in an English
// browser). The value it hands on is the one the browser's field would: "2024-03-15" or "2024-03-15T13:46".
// The browser's own picker stays one click away, behind the 选择 button.
// A text that names no real date (or time) is marked and worded beside the field, and the field is invalid
// for its form (its custom validity), so a form that checks its fields sends nothing while one is.
import { useEffect, useRef, useState } from "react";

const pad = (n: number) => String(n).padStart(2, "0");

// The field's text as its value: "" for an empty text, null for one that names no real date (or time).
export function parseDateText(text: string, withTime: boolean): string | null {
  const t = text.trim();
  if (t === "") return "";
  const m = /^(\d{4})\s*[-/.年]\s*(\d{1,2})\s*[-/.月]\s*(\d{1,2})\s*日?(?:(?:\s+|T)(\d{1,2})\s*[:：时]\s*(\d{1,2})\s*分?)?$/.exec(t);
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const probe = new Date(Date.UTC(year, month - 1, day));
  if (probe.getUTCFullYear() !== year || probe.getUTCMonth() !== month - 1 || probe.getUTCDate() !== day) return null;
  const date = `${m[1]}-${pad(month)}-${pad(day)}`;
  if (!withTime) return m[4] === undefined ? date : null;
  if (m[4] === undefined) return `${date}T00:00`;
  const [hour, minute] = [Number(m[4]), Number(m[5])];
  if (hour > 23 || minute > 59) return null;
  return `${date}T${pad(hour)}:${pad(minute)}`;
}

// The word for a text that names no real date (or time), or null when it names one (or is empty).
export function dateProblem(text: string, withTime: boolean): string | null {
  if (parseDateText(text, withTime) !== null) return null;
  const form = withTime ? "请按 年/月/日 时:分 填写，例如 2024/03/15 09:30" : "请按 年/月/日 填写，例如 2024/03/15";
  const m = /^(\d{4})\s*[-/.年]\s*(\d{1,2})\s*[-/.月]\s*(\d{1,2})\s*日?(?:(?:\s+|T)(\d{1,2})\s*[:：时]\s*(\d{1,2})\s*分?)?$/.exec(text.trim());
  if (!m || (!withTime && m[4] !== undefined)) return form;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (month < 1 || month > 12) return `没有 ${month} 月：月份为 1 到 12`;
  const days = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day < 1 || day > days) return `${year} 年 ${month} 月没有 ${day} 日（共 ${days} 天）`;
  return "没有这个时间：时为 0 到 23，分为 0 到 59";
}

// A value as the field shows it: "2024-03-15T13:46" → "2024/03/15 13:46".
export function dateText(value: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?/.exec(value);
  if (!m) return value;
  return `${m[1]}/${m[2]}/${m[3]}` + (m[4] === undefined ? "" : ` ${m[4]}:${m[5]}`);
}

export function DateField({
  id,
  value,
  onChange,
  withTime = false,
  min,
}: {
  id: string;
  value: string;
  onChange: (value: string) => void;
  withTime?: boolean;
  min?: string;
}) {
  const [text, setText] = useState(() => dateText(value));
  const [invalid, setInvalid] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const problem = invalid ? dateProblem(text, withTime) : null;
  useEffect(() => {
    field.current?.setCustomValidity(problem ?? "");
  }, [problem]);
  // A value set from outside (a reset, the picker, an item opened for editing) replaces what is typed.
  useEffect(() => {
    if (parseDateText(text, withTime) !== value) {
      setText(dateText(value));
      setInvalid(false);
    }
  }, [value, withTime]);
  return (
    <>
      <span className="date-field">
        <input
          ref={field}
          id={id}
          type="text"
          inputMode="numeric"
          autoComplete="off"
          placeholder={withTime ? "年/月/日 时:分" : "年/月/日"}
          aria-invalid={problem !== null || undefined}
          aria-describedby={problem !== null ? `${id}-problem` : undefined}
          title={problem ?? undefined}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            const parsed = parseDateText(e.target.value, withTime);
            setInvalid(parsed === null);
            if (parsed !== null) onChange(parsed);
          }}
          // Leaving the field writes what was typed in the page's own form.
          onBlur={() => {
            const parsed = parseDateText(text, withTime);
            if (parsed) setText(dateText(parsed));
          }}
        />
        <input
          ref={picker}
          type={withTime ? "datetime-local" : "date"}
          className="date-field-picker"
          tabIndex={-1}
          aria-hidden="true"
          min={min}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
        <button
          type="button"
          className="btn"
          aria-label="选择日期"
          onClick={() => {
            const el = picker.current;
            if (!el) return;
            try {
              el.showPicker();
            } catch {
              el.focus();
            }
          }}
        >
          选择
        </button>
      </span>
      {problem !== null ? (
        <span id={`${id}-problem`} className="date-field-problem" data-testid={`${id}-problem`}>
          {problem}
        </span>
      ) : null}
    </>
  );
}
