// What a run that broke off had streamed, kept on screen: its own chunk, loaded with the first one.
import { useState } from "react";
import { MarkdownView } from "./Markdown";
import type { LiveRun } from "./state";

// What a run that broke off had streamed: kept as the user saw it, said to be unsaved, with a retry and a
// copy of the text.
export function PartialAnswerView(props: { run: LiveRun; onRetry?: () => void }) {
  const { run } = props;
  const [copied, setCopied] = useState<string | null>(null);
  return (
    <article className="msg msg-assistant msg-partial" data-testid="msg-partial" data-run-id={run.runId}>
      <div className="bubble bubble-assistant">
        <MarkdownView text={run.text} />
        <p className="notice notice-warning lost-answer" role="note" data-testid="partial-notice">
          <span>未保存的部分回答</span>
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
              void navigator.clipboard?.writeText(run.text).then(
                () => setCopied("已复制"),
                () => setCopied("复制失败"),
              )
            }
          >
            {copied ?? "复制"}
          </button>
        </p>
      </div>
    </article>
  );
}
