// The answer's renderer comes with the first text there is to render, so a new conversation's first load
// carries none of it. Until it is here (a few milliseconds), a text shows as it was written.
import { useSyncExternalStore } from "react";

type MarkdownModule = typeof import("./Markdown");

let loaded: MarkdownModule | null = null;
let loading = false;
const listeners = new Set<() => void>();

function load(): void {
  if (loaded || loading) return;
  loading = true;
  import("./Markdown").then(
    (module) => {
      loaded = module;
      for (const listener of listeners) listener();
    },
    () => {
      // Not reached (the server restarted, the network dropped): the next text to render asks again.
      loading = false;
    },
  );
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function useMarkdownModule(): MarkdownModule | null {
  const module = useSyncExternalStore(subscribe, () => loaded);
  if (!module) load();
  return module;
}

function PlainText(props: { text: string }) {
  return (
    <div className="markdown">
      <div className="md-block md-plain">{props.text}</div>
    </div>
  );
}

export function MarkdownView(props: { text: string }) {
  const module = useMarkdownModule();
  return module ? <module.MarkdownView text={props.text} /> : <PlainText text={props.text} />;
}

export function StreamingMarkdownView(props: { text: string; following: boolean }) {
  const module = useMarkdownModule();
  return module ? <module.StreamingMarkdownView text={props.text} following={props.following} /> : <PlainText text={props.text} />;
}
