// One row of the conversation: a stored message, an unconfirmed send, or a live stream.
import { memo, useState } from "react";
import { asText, ToolCardView } from "./Cards";
import { MarkdownView, StreamingMarkdownView } from "./Markdown";
import { rec, str, type ClientMessage, type LiveRun, type Outgoing, type ToolCard, type ToolResult } from "./state";
import { foldedPreview, userFacingError, visibleUserText } from "./view_rules";

// A user's text, folded to its first lines when long: a 5 MB paste costs the page its preview only.
function UserText(props: { text: string }) {
  const [open, setOpen] = useState(false);
  const preview = foldedPreview(props.text);
  if (preview === null) return <p className="user-text">{props.text}</p>;
  return (
    <div className="user-fold" data-testid="user-fold" data-open={open ? "true" : "false"}>
      <p className="user-text">{open ? props.text : `${preview}…`}</p>
      <button type="button" className="btn btn-small fold-toggle" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {open ? "收起" : "展开"}
      </button>
    </div>
  );
}

// One failure, one text: what the user reads, and the raw text behind the details when it differs.
export function FailureNote(props: { text: string; retried: boolean; testId?: string }) {
  const shown = userFacingError(props.text, props.retried);
  return (
    <div className="msg-error" role="note" data-testid={props.testId}>
      <span>{shown}</span>
      {shown !== props.text.trim() ? (
        <details>
          <summary>详细信息</summary>
          <pre className="tool-pre">{props.text}</pre>
        </details>
      ) : null}
    </div>
  );
}

const RETRY_REASONS: Record<string, string> = {
  upstream_busy: "上游繁忙，正在重试",
  rate_limited: "请求受限，正在重试",
  network_flap: "网络波动，正在重试",
  fallback_to_non_stream: "改用非流式请求重试",
  invalid_tool_call: "工具调用无效，正在重试",
};

export function retryNote(reason: string): string {
  return RETRY_REASONS[reason] ?? `正在重试（${reason}）`;
}

// The chat runtime stores a final answer's blocks as "_thinking_blocks"; other writers use "thinkingBlocks".
export function storedThinkingBlocks(content: Record<string, unknown> | null | undefined): unknown[] {
  if (Array.isArray(content?._thinking_blocks)) return content._thinking_blocks as unknown[];
  if (Array.isArray(content?.thinkingBlocks)) return content.thinkingBlocks as unknown[];
  return [];
}

// A thinking block is opaque: only a string "thinking" or "text" member is shown.
export function thinkingText(block: unknown): string | null {
  const b = rec(block);
  return str(b?.thinking) ?? str(b?.text);
}

function messageText(content: unknown): string {
  if (typeof content === "string") return content;
  return str(rec(content)?.text) ?? "";
}

// Whether stored metadata says the gateway was asked more than once.
function retriedIn(metadata: unknown): boolean {
  const m = rec(metadata);
  const n = (v: unknown) => (typeof v === "number" ? v : 0);
  return n(m?.attempts) > 1 || n(m?.retryCount) > 0 || n(m?.retries) > 0;
}

function attachmentNames(content: unknown): string[] {
  const list = rec(content)?.attachments;
  if (!Array.isArray(list)) return [];
  return list.map((a) => str(rec(a)?.fileName) ?? str(rec(a)?.filePath) ?? str(rec(a)?.path) ?? asText(a));
}

export interface ToolLookup {
  live: Record<string, ToolCard>;
  results: Map<string, ToolResult>;
}

function cardFor(call: unknown, tools: ToolLookup): ToolCard | null {
  const c = rec(call);
  const id = str(c?.id);
  if (!c || id === null) return null;
  const live = tools.live[id];
  const stored = tools.results.get(id);
  const input = c.arguments ?? c.input ?? live?.input ?? null;
  return {
    toolCallId: id,
    toolName: str(c.name) ?? live?.toolName ?? "",
    input,
    stdoutTail: live?.stdoutTail ?? null,
    totalBytes: live?.totalBytes ?? null,
    result: stored
      ? { content: stored.content, isError: stored.isError, durationMs: stored.durationMs ?? null }
      : (live?.result ?? null),
  };
}

function Folded(props: { label: string; text: string }) {
  return (
    <details className="folded">
      <summary>{props.label}</summary>
      <MarkdownView text={props.text} />
    </details>
  );
}

export const MessageView = memo(function MessageView(props: { message: ClientMessage; tools: ToolLookup; hideError?: boolean }) {
  const { message } = props;
  const content = rec(message.content);
  const role = message.role;
  if (role === "tool") {
    const r = message.toolResult;
    const card: ToolCard = {
      toolCallId: r?.toolCallId ?? message.id,
      toolName: r?.name ?? "",
      input: null,
      stdoutTail: null,
      totalBytes: null,
      result: { content: r?.content ?? null, isError: r?.isError === true, durationMs: r?.durationMs ?? null },
    };
    return <ToolCardView card={card} />;
  }
  const envelope = rec(content?.subagentEnvelope);
  const stored = messageText(message.content);
  const text = role === "user" ? visibleUserText(stored) : stored;
  const folded = message.subtype === "meta" || message.isCompactSummary === true;
  const errorText = message.error ? message.error.message || message.error.kind : "";
  // An answer that is only its failure shows the failure once, as the note.
  const onlyFailure = !!message.error && (text.trim() === "" || text.trim() === errorText.trim() || userFacingError(text, true) === userFacingError(errorText, true));
  const thinking = storedThinkingBlocks(content).map(thinkingText).filter((t): t is string => !!t);
  return (
    <article className={`msg msg-${role}`} data-testid={`msg-${role}`} data-message-id={message.id}>
      {role === "user" ? (
        <div className="bubble bubble-user">
          <UserText text={text} />
          {attachmentNames(message.content).length > 0 ? (
            <ul className="chips" aria-label="附件">
              {attachmentNames(message.content).map((n, i) => (
                <li key={i} className="chip">
                  {n}
                </li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : onlyFailure && thinking.length === 0 && !envelope && !(message.toolCalls ?? []).length ? null : (
        <div className="bubble bubble-assistant">
          {thinking.map((t, i) => (
            <details key={i} className="thinking" data-testid="thinking">
              <summary>思考过程</summary>
              <p className="thinking-text">{t}</p>
            </details>
          ))}
          {envelope ? <Folded label="子任务结果" text={asText(envelope.output)} /> : null}
          {folded ? <Folded label={message.isCompactSummary ? "对话摘要" : "系统信息"} text={text} /> : text && !onlyFailure ? <MarkdownView text={text} /> : null}
          {(message.toolCalls ?? []).map((call, i) => {
            const card = cardFor(call, props.tools);
            return card ? <ToolCardView key={card.toolCallId || i} card={card} /> : null;
          })}
        </div>
      )}
      {message.error && !props.hideError ? <FailureNote text={errorText} retried={retriedIn(message.metadata)} /> : null}
    </article>
  );
});

export function OutgoingView(props: { outgoing: Outgoing }) {
  const o = props.outgoing;
  return (
    <article className="msg msg-user" data-testid="msg-outgoing" data-state={o.state}>
      <div className="bubble bubble-user">
        <UserText text={o.content} />
        {o.attachments.length > 0 ? (
          <ul className="chips">
            {o.attachments.map((a) => (
              <li key={a.id} className="chip">
                {a.fileName}
              </li>
            ))}
          </ul>
        ) : null}
      </div>
      {o.state === "sending" ? <p className="muted small">正在发送…</p> : null}
      {o.state === "refused" ? (
        <p className="msg-error" role="alert" data-testid="send-refused">
          {o.error}
        </p>
      ) : null}
    </article>
  );
}

export function LiveView(props: { run: LiveRun; tools: ToolCard[]; following: boolean; stranded?: boolean; onRetry?: () => void }) {
  const { run } = props;
  return (
    <article
      className="msg msg-assistant"
      data-testid={props.stranded ? "msg-interrupted" : "msg-live"}
      data-run-id={run.runId}
      aria-busy={props.stranded ? undefined : "true"}
    >
      <div className="bubble bubble-assistant">
        {run.retryReason !== null ? <p className="notice notice-info">{retryNote(run.retryReason)}</p> : null}
        {run.thinking ? (
          <details className="thinking" data-testid="thinking">
            <summary>{run.thinkingActive ? "正在思考…" : "思考过程"}</summary>
            <p className="thinking-text">{run.thinking}</p>
          </details>
        ) : null}
        {run.text ? <StreamingMarkdownView text={run.text} following={props.following} /> : null}
        {run.notices.map((n, i) => (
          <p key={i} className={`notice notice-${n.level}`} role={n.level === "error" || n.level === "warning" ? "alert" : undefined}>
            {n.message}
          </p>
        ))}
        {props.tools.map((card) => (
          <ToolCardView key={card.toolCallId} card={card} />
        ))}
        {props.stranded ? (
          <p className="notice notice-warning" data-testid="stranded">
            <span>已中断</span>
            {props.onRetry ? (
              <button type="button" className="btn btn-small" onClick={props.onRetry}>
                重试
              </button>
            ) : null}
          </p>
        ) : run.interrupted ? (
          <p className="notice notice-warning" data-testid="interrupted">
            连接中断，内容可能不完整
          </p>
        ) : null}
      </div>
    </article>
  );
}
