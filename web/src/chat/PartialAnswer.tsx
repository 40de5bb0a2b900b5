// What a run that broke off had streamed, kept on screen: its own chunk, loaded with the first one.
import { useState } from "react";
import { MarkdownView } from "./LazyMarkdown";
import type { PartialAnswer } from "./state";
import { partialReason } from "./view_rules";

// What a run that broke off had streamed: kept as the user saw it, said to be unsaved and why (the raw
// text behind 详细信息), with a retry, a copy of the text and a dismissal.
export function PartialAnswerView(props: { partial: PartialAnswer; onRetry?: () => void; onDismiss: () => void }) {
  const { partial } = props;
  const [copied, setCopied] = useState<string | null>(null);
  const reason = partialReason(partial.reason);
  return (
    <article className="msg msg-assistant msg-partial" data-testid="msg-partial" data-run-id={partial.runId}>
      <div className="bubble bubble-assistant">
        <MarkdownView text={partial.text} />
        <div className="notice notice-warning lost-answer" role="note" data-testid="partial-notice">
          <span className="partial-title">未保存的部分回答</span>
          <span className="partial-reason" data-testid="partial-reason">
            {reason.shown}
          </span>
          {reason.raw ? (
            <details className="partial-details">
              <summary>详细信息</summary>
              <pre className="tool-pre">{reason.raw}</pre>
            </details>
          ) : null}
          <span className="partial-actions">
            {props.onRetry ? (
              <button type="button" className="btn btn-small" onClick={props.onRetry} data-testid="turn-retry">
                重试
              </button>
            ) : null}
            <button
              type="button"
              className="btn btn-small"
              data-testid="copy-partial"
              onClick={() =>
                void navigator.clipboard?.writeText(partial.text).then(
                  () => setCopied("已复制"),
                  () => setCopied("复制失败"),
                )
              }
            >
              {copied ?? "复制"}
            </button>
            <button type="button" className="btn btn-small" onClick={props.onDismiss} data-testid="dismiss-partial">
              不再显示
            </button>
          </span>
        </div>
      </div>
    </article>
  );
}
