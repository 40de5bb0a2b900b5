// One row of the conversation: a stored message, an unconfirmed send, or a live stream.
import { memo, useState } from "react";
import { asText, ToolCardView } from "./Cards";
import { MarkdownView, StreamingMarkdownView } from "./LazyMarkdown";
import { messageText, rec, retriedIn, storedAttachments, str, type ClientMessage, type LiveRun, type Outgoing, type ToolCard, type ToolResult } from "./state";
import { retryNote } from "./status";
import { LocalFileChipBody } from "./LocalFileChip";
import { isImagePath } from "./builders";
import { fileBaseName, sentName } from "./sent_names";
import { useThumb } from "./thumbs";
import { withHiddenSecrets } from "../api/user_text";
import { failureReading, foldedPreview, isEmployeeBrief, userFacingError, visibleUserText, type Unanswered } from "./view_rules";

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
export function FailureNote(props: { text: string; raw?: string | null; retried: boolean; testId?: string; onRetry?: () => void }) {
  const shown = failureReading(props.text, props.raw, props.retried);
  return (
    <div className="msg-error" role="note" data-testid={props.testId}>
      <span>{shown}</span>
      {props.onRetry ? <RetryButton onRetry={props.onRetry} /> : null}
      {shown !== withHiddenSecrets(props.text.trim()) ? (
        <details>
          <summary>详细信息</summary>
          <pre className="tool-pre">{withHiddenSecrets(props.text)}</pre>
        </details>
      ) : null}
    </div>
  );
}

function RetryButton(props: { onRetry: () => void }) {
  return (
    <button type="button" className="btn btn-small" onClick={props.onRetry} data-testid="turn-retry">
      重试
    </button>
  );
}

// A turn whose run ended with nothing stored: said plainly, never with a text that a re-read would take
// away again.
function LostAnswer(props: { onRetry?: () => void }) {
  return (
    <p className="notice notice-warning lost-answer" role="note" data-testid="msg-interrupted">
      <span>已中断，回答未保存</span>
      {props.onRetry ? <RetryButton onRetry={props.onRetry} /> : null}
    </p>
  );
}

const TIME = new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });

export function messageTime(createdAt: string): string {
  const at = Date.parse(createdAt);
  return Number.isFinite(at) ? TIME.format(at) : "";
}

// Copy and the time, shown on hover or focus (always on a touch screen).
function MessageActions(props: { role: string; text: string; createdAt: string; onRetry?: () => void }) {
  const [copied, setCopied] = useState<string | null>(null);
  const time = messageTime(props.createdAt);
  return (
    <div className={`msg-actions msg-actions-${props.role}`} data-testid="msg-actions">
      {props.text ? (
        <button
          type="button"
          className="btn btn-small msg-action"
          data-testid="copy-message"
          onClick={() =>
            void navigator.clipboard?.writeText(props.text).then(
              () => setCopied("已复制"),
              () => setCopied("复制失败"),
            )
          }
        >
          {copied ?? "复制"}
        </button>
      ) : null}
      {props.onRetry ? (
        <button type="button" className="btn btn-small msg-action" onClick={props.onRetry} data-testid="answer-again">
          重新回答
        </button>
      ) : null}
      {time ? (
        <time className="msg-time" dateTime={props.createdAt}>
          {time}
        </time>
      ) : null}
    </div>
  );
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

export { retriedIn } from "./state";

export interface ShownAttachment {
  name: string;
  // The local path when the message kept an absolute one.
  path: string | null;
  size: number | null;
  compressionState: string | null;
  image: boolean;
}

// A sent message's attachments as the chat runtime stores them ("files"), or as other writers did
// ("attachments"): the name shown, the local path, and whether it is a picture.
export function attachmentsOf(content: unknown): ShownAttachment[] {
  return storedAttachments(content).map((a) => {
    const r = rec(a);
    const raw = str(r?.filePath) ?? str(r?.path);
    const path = raw && /^(\/|[A-Za-z]:[\\/])/.test(raw) ? raw : null;
    // The stored record keeps the name the composer showed; a message stored before it did names the file
    // by its path, and the name this browser remembers sending it under comes first then.
    const stored = str(r?.fileName);
    const own = stored && (!raw || stored !== fileBaseName(raw)) ? stored : null;
    const name = own ?? (raw ? sentName(raw) : null) ?? stored ?? str(r?.originalName) ?? raw ?? asText(a);
    const mime = str(r?.mimeType) ?? "";
    const kind = str(r?.kind) ?? "";
    return {
      name,
      path,
      size: typeof r?.fileSize === "number" ? r.fileSize : null,
      compressionState: str(r?.compressionState),
      image: mime.startsWith("image/") || kind === "image" || isImagePath(raw ?? name),
    };
  });
}

function AttachmentThumb(props: { path: string; name: string }) {
  const url = useThumb(props.path, props.name);
  return url ? <img className="chip-thumb" src={url} alt="" data-testid="sent-thumb" /> : null;
}

// A sent message's attachments as the composer showed them: a thumbnail for a picture, a chip whose name
// opens the preview.
export function SentAttachments(props: { items: ShownAttachment[] }) {
  if (props.items.length === 0) return null;
  return (
    <ul className="chips" aria-label="附件" data-testid="sent-attachments">
      {props.items.map((a, i) => (
        <li key={i} className="chip" data-testid="sent-attachment">
          {a.path && a.image ? <AttachmentThumb path={a.path} name={a.name} /> : null}
          {a.path ? <LocalFileChipBody path={a.path} fileName={a.name} fileSize={a.size} compressionState={a.compressionState} /> : a.name}
        </li>
      ))}
    </ul>
  );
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

export const MessageView = memo(function MessageView(props: {
  message: ClientMessage;
  tools: ToolLookup;
  hideError?: boolean;
  // This row ends a turn without a stored answer, and how to send its message again.
  unanswered?: Unanswered["kind"];
  onRetry?: () => void;
  // The last answer of the conversation can be asked for again.
  onAnswerAgain?: () => void;
  // The employee whose run conversation this is: its brief shows folded, as the task.
  employeeName?: string | null;
}) {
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
  const shownAnswer = !(onlyFailure && thinking.length === 0 && !envelope && !(message.toolCalls ?? []).length);
  // The actions sit beside the article, not in it: the article holds the message and nothing else.
  return (
    <>
      <article className={`msg msg-${role}`} data-testid={`msg-${role}`} data-message-id={message.id} title={messageTime(message.createdAt) || undefined}>
        {role === "user" && isEmployeeBrief(text, props.employeeName) ? (
          <div className="bubble bubble-assistant" data-testid="employee-brief">
            <details className="folded">
              <summary>任务 · {props.employeeName}</summary>
              <p className="user-text">{text}</p>
            </details>
          </div>
        ) : role === "user" ? (
          <div className="bubble bubble-user">
            <UserText text={text} />
            <SentAttachments items={attachmentsOf(message.content)} />
          </div>
        ) : !shownAnswer ? null : (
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
        {message.error && !props.hideError ? (
          <FailureNote text={errorText} raw={typeof message.error.raw === "string" ? message.error.raw : null} retried={retriedIn(message.metadata)} onRetry={props.unanswered === "failed" ? props.onRetry : undefined} />
        ) : null}
        {props.unanswered === "lost" ? <LostAnswer onRetry={props.onRetry} /> : null}
      </article>
      {role === "user" || (shownAnswer && !folded) ? <MessageActions role={role} text={text} createdAt={message.createdAt} onRetry={props.onAnswerAgain} /> : null}
    </>
  );
});

export function OutgoingView(props: { outgoing: Outgoing }) {
  const o = props.outgoing;
  return (
    <article className="msg msg-user" data-testid="msg-outgoing" data-state={o.state}>
      <div className="bubble bubble-user">
        <UserText text={o.content} />
        <SentAttachments items={attachmentsOf({ files: o.attachments })} />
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

export function LiveView(props: { run: LiveRun; tools: ToolCard[]; following: boolean }) {
  const { run } = props;
  return (
    <article className="msg msg-assistant" data-testid="msg-live" data-run-id={run.runId} aria-busy="true">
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
        {run.interrupted ? (
          <p className="notice notice-warning" data-testid="interrupted">
            连接中断，内容可能不完整
          </p>
        ) : run.gap && run.missing !== undefined ? (
          <p className="notice notice-info" data-testid="stream-gap">
            这段回答中间有 {run.missing} 个字没有显示，回答保存后会完整显示
          </p>
        ) : run.gap && run.cut ? (
          <p className="notice notice-info" data-testid="stream-gap">
            页面重新打开后，这段回答中间有一部分没有显示，回答保存后会完整显示
          </p>
        ) : run.gap ? (
          <p className="notice notice-info" data-testid="stream-gap">
            页面重新打开期间的几个字可能没有显示，回答保存后会完整显示
          </p>
        ) : null}
      </div>
    </article>
  );
}

