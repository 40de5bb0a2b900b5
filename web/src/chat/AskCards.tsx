// The cards that wait on the user: a permission ask and the agent's questions. Their code loads with the
// first ask of a page, not with the chat.
import { useEffect, useRef, useState } from "react";
import {
  PERMISSION_MODE_LABELS,
  answerBody,
  answeredAll,
  approveBody,
  denyBody,
  DESTINATION_LABELS,
  initialDestination,
  permissionButtons,
  readQuestions,
  type AnswerChoice,
} from "./builders";
import type { Interaction, PermissionAsk } from "./state";
import { permissionSubject } from "./permission_subject";

// The remembering choice names where it is remembered.
export function rememberLabel(destination: string | null): string {
  return destination ? `允许并记住（${DESTINATION_LABELS[destination] ?? destination}）` : "允许并记住";
}

export function PermissionCard(props: {
  ask: PermissionAsk;
  // The input of the call asked about, when the stream or the stored step has shown it.
  input?: unknown;
  onApprove: (body: Record<string, unknown>) => Promise<void>;
  onDeny: (body: Record<string, unknown>) => Promise<void>;
}) {
  const { ask } = props;
  const buttons = permissionButtons(ask.suggestions, ask.rememberOptions);
  const [destination, setDestination] = useState(() => initialDestination(ask.rememberOptions, ask.defaultDestination));
  const [denying, setDenying] = useState(false);
  const [reason, setReason] = useState("");
  const [busy, setBusy] = useState(false);
  const ref = useRef<HTMLElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const act = (call: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    void call().finally(() => setBusy(false));
  };
  return (
    <section ref={ref} tabIndex={-1} className="permission-card" role="group" aria-label={`权限请求：${ask.toolName}`} data-testid="permission-card">
      <header className="tool-head">
        <strong>{ask.toolName}</strong>
        <span className="muted">模式：{PERMISSION_MODE_LABELS[ask.mode as keyof typeof PERMISSION_MODE_LABELS] ?? ask.mode}</span>
      </header>
      {permissionSubject(props.input).map((item) => (
        <div key={item.label} className="permission-subject" data-testid="permission-subject">
          <span className="muted">{item.label}</span>
          <pre className="tool-pre">{item.text}</pre>
        </div>
      ))}
      <p className="permission-message">{ask.message}</p>
      <div className="actions">
        {buttons.map((b, i) =>
          b.kind === "text" ? (
            <span key={i} className="muted">
              {b.label}
            </span>
          ) : b.kind === "always" ? (
            // Remembering is one choice with its scope beside it, so the label never promises more than
            // the scope keeps.
            <span key={i} className="remember-choice">
              <button type="button" className="btn" disabled={busy} onClick={() => act(() => props.onApprove(approveBody(true, destination)))}>
                {rememberLabel(destination)}
              </button>
              {ask.grantedDirectory ? (
                <span className="muted granted-directory" data-testid="granted-directory">
                  授权目录：{ask.grantedDirectory}
                </span>
              ) : null}
              {ask.rememberOptions.length > 1 ? (
                <select aria-label="记住范围" value={destination ?? ""} onChange={(e) => setDestination(e.target.value)} disabled={busy}>
                  {ask.rememberOptions.map((d) => (
                    <option key={d} value={d}>
                      {DESTINATION_LABELS[d] ?? d}
                    </option>
                  ))}
                </select>
              ) : null}
            </span>
          ) : (
            <button
              key={i}
              type="button"
              className={`btn${b.kind === "deny" ? " btn-danger" : " btn-primary"}`}
              disabled={busy}
              onClick={() => {
                if (b.kind === "once") act(() => props.onApprove(approveBody(false, null)));
                else setDenying(true);
              }}
            >
              {b.label}
            </button>
          ),
        )}
      </div>
      {denying ? (
        <form
          className="deny-form"
          onSubmit={(e) => {
            e.preventDefault();
            act(() => props.onDeny(denyBody(reason)));
          }}
        >
          <label className="inline-field">
            理由（可选）
            <input type="text" value={reason} onChange={(e) => setReason(e.target.value)} autoFocus />
          </label>
          <button type="submit" className="btn btn-danger" disabled={busy}>
            确认拒绝
          </button>
        </form>
      ) : null}
    </section>
  );
}

export function QuestionCard(props: {
  item: Interaction;
  onSubmit: (body: unknown) => Promise<void>;
  onCancel: () => Promise<void>;
}) {
  const questions = readQuestions(props.item.payload);
  const [choices, setChoices] = useState<Record<string, AnswerChoice>>({});
  const [busy, setBusy] = useState(false);
  const ref = useRef<HTMLElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const choice = (q: string): AnswerChoice => choices[q] ?? { selected: [], typed: "" };
  const set = (q: string, next: AnswerChoice) => setChoices((c) => ({ ...c, [q]: next }));
  const act = (call: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    void call().finally(() => setBusy(false));
  };
  return (
    <section ref={ref} tabIndex={-1} className="question-card" role="group" aria-label="需要你的回答" data-testid="question-card">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          act(() => props.onSubmit(answerBody(questions, choices)));
        }}
      >
        {questions.map((q, qi) => (
          <fieldset key={qi} className="question">
            <legend>
              {q.header ? <span className="chip">{q.header}</span> : null} {q.question}
            </legend>
            {q.options.map((o, oi) => {
              const c = choice(q.question);
              const checked = c.selected.includes(o.label);
              return (
                <label key={oi} className="option">
                  <input
                    type={q.multiSelect ? "checkbox" : "radio"}
                    name={`q-${props.item.interactionId}-${qi}`}
                    checked={checked}
                    onChange={() =>
                      set(q.question, {
                        ...c,
                        selected: q.multiSelect ? (checked ? c.selected.filter((l) => l !== o.label) : [...c.selected, o.label]) : [o.label],
                      })
                    }
                  />
                  <span>
                    <strong>{o.label}</strong>
                    {o.description ? <span className="muted"> — {o.description}</span> : null}
                    {o.preview ? <pre className="tool-pre">{o.preview}</pre> : null}
                  </span>
                </label>
              );
            })}
            <label className="inline-field">
              其他回答
              <input type="text" value={choice(q.question).typed} onChange={(e) => set(q.question, { ...choice(q.question), typed: e.target.value })} />
            </label>
          </fieldset>
        ))}
        <div className="actions">
          <button type="submit" className="btn btn-primary" disabled={busy || !answeredAll(questions, choices)}>
            提交回答
          </button>
          <button type="button" className="btn" disabled={busy} onClick={() => act(props.onCancel)}>
            取消
          </button>
        </div>
      </form>
    </section>
  );
}
