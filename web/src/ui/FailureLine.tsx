// A failure where the user looks: what went wrong, in Chinese and saying what to do, with the server's own
// text behind 详细信息 when it differs.
import { ApiRequestError, bannerText, plainCloudText } from "../api/errors";
import { failureText } from "./ErrorBanner";

// The developers' texts the detailed screens meet (MCP, skills, uploads, diagnostics), in plain words.
const KNOWN: [RegExp, string][] = [
  [/Upload API error/i, "上传到云端没有成功，请稍后重试。"],
  [/MCP (?:connection failed|server exited)|exited with code/i, "MCP 服务没有启动成功：请检查启动命令、参数和环境变量，然后重新连接。"],
  [/Invalid plugin_id/i, "技能包的标识无效，无法安装。"],
  [/SKILL\.md/i, "技能包里没有可用的 SKILL.md，无法使用这个技能。"],
  [/timed? ?out|timeout/i, "操作超时，请稍后重试。"],
  [/connection refused|could not connect|failed to connect/i, "无法连接到目标服务，请确认它在运行后重试。"],
];
const STATUS = /(?:状态|status)\s*[=:：]\s*(\d{3})\b|\bHTTP\s+(\d{3})\b/i;

function known(message: string): string | null {
  for (const [pattern, text] of KNOWN) if (pattern.test(message)) return text;
  const status = STATUS.exec(message);
  return status ? plainCloudText(`HTTP error (${status[1] ?? status[2]})`) : null;
}

const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;
// A text for users that still carries a developer's details: key=value pairs, a JSON body, a status line.
const TECHNICAL = /[A-Za-z_]+=\S|[{[]"|\bHTTP\/?\s*\d|\b\d{3} [A-Z][a-z]+/;
export const GENERIC_FAILURE = "操作没有成功，请稍后重试。";

// What the user reads for a server text: a sentence for a developer's text, the text itself when it was
// written for users.
export function userText(message: string): string {
  const banner = bannerText(message);
  if (banner !== message) return banner;
  const plain = known(message);
  if (plain) return plain;
  if ((CJK.test(message) && !TECHNICAL.test(message)) || message.trim() === "") return message;
  return GENERIC_FAILURE;
}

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
      <span>{failure.text}</span>
      {failure.raw ? (
        <details>
          <summary>详细信息</summary>
          <pre className="tool-pre">{failure.raw}</pre>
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
