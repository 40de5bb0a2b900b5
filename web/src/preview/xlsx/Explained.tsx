// A sentence for the user with the server's or reader's own text folded away behind 详细信息.
import type { Explained } from "./messages";

export function ExplainedText(props: { explained: Explained; className?: string }) {
  const { text, details } = props.explained;
  return (
    <span className={props.className} data-testid="explained">
      {text}
      {details ? (
        <details className="xl-details">
          <summary>详细信息</summary>
          <code>{details}</code>
        </details>
      ) : null}
    </span>
  );
}
