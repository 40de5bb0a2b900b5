// Markdown as the page shows it: the renderer's escaped HTML, block by block, and one delegated click
// handler for the code blocks' copy buttons (the HTML itself carries no handlers).
import { memo, useMemo, useRef, type MouseEvent } from "react";
import { renderMarkdown, StreamingMarkdown } from "./markdown";

function copyCode(event: MouseEvent<HTMLDivElement>) {
  const button = (event.target as HTMLElement).closest("[data-copy-code]");
  if (!button) return;
  const code = button.parentElement?.querySelector("code")?.textContent ?? "";
  void navigator.clipboard?.writeText(code).then(
    () => {
      button.textContent = "已复制";
    },
    () => {
      button.textContent = "复制失败";
    },
  );
}

const Block = memo(function Block(props: { html: string }) {
  return <div className="md-block" dangerouslySetInnerHTML={{ __html: props.html }} />;
});

export const MarkdownView = memo(function MarkdownView(props: { text: string }) {
  const html = useMemo(() => renderMarkdown(props.text), [props.text]);
  return (
    <div className="markdown" onClick={copyCode}>
      <Block html={html} />
    </div>
  );
});

// A live answer: only its last block is parsed again as deltas arrive.
export function StreamingMarkdownView(props: { text: string }) {
  const stream = useRef<StreamingMarkdown | null>(null);
  if (stream.current === null) stream.current = new StreamingMarkdown();
  const blocks = useMemo(() => stream.current!.blocks(props.text), [props.text]);
  return (
    <div className="markdown" onClick={copyCode}>
      {blocks.map((html, i) => (
        <Block key={i} html={html} />
      ))}
    </div>
  );
}
