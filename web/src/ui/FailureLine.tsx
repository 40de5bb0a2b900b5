// A failure where the user looks: what went wrong, in Chinese and saying what to do, with the server's own
// text behind 详细信息 when it differs.
import { ApiRequestError } from "../api/errors";
import { userText, withHiddenSecrets } from "../api/user_text";
import { failureText } from "./ErrorBanner";

export { GENERIC_FAILURE, userText } from "../api/user_text";

export interface ShownFailure {
  // What the user reads.
  text: string;
  // The raw text, shown behind the details when it differs.
  raw: string | null;
}

// `action` says what failed ("读取技能列表失败"); the reason follows it.
export function failureOf(error: unknown, action: string): ShownFailure {
  if (error instanceof ApiRequestError) {
    const f = error.failure;
    const raw = f.message || null;
    const said = f.kind === "api" || f.kind === "rejection" ? userText(f.message) : failureText(f);
    return { text: said ? `${action}：${said}` : action, raw: raw && raw !== said ? raw : null };
  }
  const raw = error instanceof Error ? error.message : String(error);
  return { text: `${action}：${userText(raw)}`, raw: raw !== userText(raw) ? raw : null };
}

// A raw text from elsewhere (a stored last error) in the same form.
export function shownText(raw: string, action?: string): ShownFailure {
  const said = userText(raw);
  return { text: action ? `${action}：${said}` : said, raw: raw !== said ? raw : null };
}

export function FailureLine(props: { failure: ShownFailure; onDismiss?: () => void; testId?: string }) {
  const { failure } = props;
  return (
    <div className="form-error failure-line" role="alert" data-testid={props.testId ?? "failure-line"}>
      <span>{withHiddenSecrets(failure.text)}</span>
      {failure.raw ? (
        <details>
          <summary>详细信息</summary>
          <pre className="tool-pre">{withHiddenSecrets(failure.raw)}</pre>
        </details>
      ) : null}
      {props.onDismiss ? (
        <button type="button" className="btn btn-small" onClick={props.onDismiss}>
          关闭
        </button>
      ) : null}
    </div>
  );
}
