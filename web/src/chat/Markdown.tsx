// Markdown as the page shows it: the renderer's escaped HTML, block by block, and one delegated click
// handler for the code blocks' copy buttons and the links to local files (the HTML itself carries no
// handlers).
import { memo, useMemo, useRef, useSyncExternalStore, type MouseEvent } from "react";
import { NestedPreviewDialog, usePreviewViewer } from "./preview_viewer_context";
import { grammarsVersion, renderMarkdown, StreamingMarkdown, subscribeGrammars } from "./markdown";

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

// Renders again when a grammar arrives, so code shown plain meanwhile gets its highlighting.
export function useGrammarsVersion(): number {
  return useSyncExternalStore(subscribeGrammars, grammarsVersion);
}

const Block = memo(function Block(props: { html: string }) {
  return <div className="md-block" dangerouslySetInnerHTML={{ __html: props.html }} />;
});

// The copy buttons, and links to files of this machine opened in the preview viewer.
function useMarkdownClicks() {
  const viewer = usePreviewViewer();
  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    const local = (event.target as HTMLElement).closest("[data-local-path]");
    if (local) {
      event.preventDefault();
      const path = local.getAttribute("data-local-path") ?? "";
      viewer.open({ type: "local", path, fileName: path.split(/[\\/]/).pop() || path });
      return;
    }
    copyCode(event);
  };
  const dialog = <NestedPreviewDialog source={viewer.source} onClose={viewer.close} />;
  return { onClick, dialog };
}

export const MarkdownView = memo(function MarkdownView(props: { text: string }) {
  const grammars = useGrammarsVersion();
  const html = useMemo(() => renderMarkdown(props.text), [props.text, grammars]);
  const clicks = useMarkdownClicks();
  return (
    <div className="markdown" onClick={clicks.onClick}>
      <Block html={html} />
      {clicks.dialog}
    </div>
  );
});

// Final blocks of a live answer go into chunks of this many, each one element that the browser may skip
// laying out and painting while it is out of view; a long answer then costs each frame only its tail.
// While the view follows the stream, chunks well above it are not rendered at all (their size kept), so
// the moving scroll position never makes the browser decide their visibility again.
const CHUNK = 24;

// A live answer: only its last block is parsed again as deltas arrive.
export function StreamingMarkdownView(props: { text: string; following: boolean }) {
  const stream = useRef<StreamingMarkdown | null>(null);
  if (stream.current === null) stream.current = new StreamingMarkdown();
  const grammars = useGrammarsVersion();
  const renderedWith = useRef(grammars);
  const { chunks, rest, tail } = useMemo(() => {
    // Final blocks rendered before a grammar arrived are rendered again with it.
    if (renderedWith.current !== grammars) stream.current!.reset();
    renderedWith.current = grammars;
    const { stable, tail } = stream.current!.parts(props.text);
    const full = stable.length - (stable.length % CHUNK);
    const chunks: string[] = [];
    for (let i = 0; i < full; i += CHUNK) chunks.push(stable.slice(i, i + CHUNK).join(""));
    return { chunks, rest: stable.slice(full), tail };
  }, [props.text, grammars]);
  const clicks = useMarkdownClicks();
  // Only full chunks may be skipped: one that still grows stays in the page's own flow.
  return (
    <div className="markdown" onClick={clicks.onClick}>
      {chunks.map((html, i) => (
        <Chunk key={i} html={html} far={props.following && i < chunks.length - 2} />
      ))}
      {rest.map((html, i) => (
        <Block key={`b${chunks.length}-${i}`} html={html} />
      ))}
      {tail ? <Block html={tail} /> : null}
      {clicks.dialog}
    </div>
  );
}

const Chunk = memo(function Chunk(props: { html: string; far: boolean }) {
  return <div className={props.far ? "md-chunk md-chunk-far" : "md-chunk"} dangerouslySetInnerHTML={{ __html: props.html }} />;
});
