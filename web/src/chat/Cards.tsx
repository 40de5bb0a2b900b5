// The cards of a turn's tools: a tool call with its result. The permission ask and the agent's questions
// are in AskCards.tsx, loaded with the first of them.
import type { ToolCard as ToolCardData } from "./state";

// A value that is not text is shown as formatted JSON; text as it stands, never as HTML.
export function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === undefined) return "";
  try {
    return JSON.stringify(value, null, 2);
  } catch {
    return String(value);
  }
}

function resultText(content: unknown): string {
  // A result given as content blocks shows their texts.
  if (Array.isArray(content) && content.every((b) => b && typeof b === "object" && typeof (b as { text?: unknown }).text === "string")) {
    return content.map((b) => (b as { text: string }).text).join("\n");
  }
  return asText(content);
}

export function ToolCardView(props: { card: ToolCardData }) {
  const { card } = props;
  const running = card.result === null;
  return (
    <section className={`tool-card${card.result?.isError ? " tool-error" : ""}`} data-testid="tool-card" data-tool-call-id={card.toolCallId}>
      <header className="tool-head">
        <strong>{card.toolName || "工具"}</strong>
        <span className="muted">
          {running ? "执行中…" : card.result?.isError ? "失败" : "完成"}
          {card.result?.durationMs != null ? ` · ${card.result.durationMs} ms` : ""}
        </span>
      </header>
      <details>
        <summary>输入</summary>
        <pre className="tool-pre" data-testid="tool-input">{asText(card.input)}</pre>
      </details>
      {running && card.stdoutTail !== null ? (
        <div>
          <pre className="tool-pre tool-stdout">{card.stdoutTail}</pre>
          {card.totalBytes !== null ? <p className="muted small">已输出 {card.totalBytes} 字节</p> : null}
        </div>
      ) : null}
      {card.result ? (
        <div>
          {card.result.isError ? <p className="tool-error-mark">工具返回错误</p> : null}
          <pre className="tool-pre" data-testid="tool-result">{resultText(card.result.content)}</pre>
        </div>
      ) : null}
    </section>
  );
}
