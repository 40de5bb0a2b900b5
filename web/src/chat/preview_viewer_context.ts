// The preview viewers' shared context, apart from the viewer itself so that what a viewer shows (a document with
// links to local files) can open a viewer without importing the module that loads it.
import { createContext, createElement, Suspense, useCallback, useContext, useState, type ComponentType } from "react";
import type { PreviewSource } from "./preview";

// The open conversation's viewer, when there is one: a file opened from a message shows there, so the
// viewer outlives the message (a live answer replaced by the stored one, a row the list lets go of).
const ConversationViewer = createContext<((source: PreviewSource) => void) | null>(null);
export const ConversationViewerProvider = ConversationViewer.Provider;

// A source to show, and the way to close it. Inside a conversation the source goes to the conversation's
// viewer and this one stays empty; elsewhere the caller shows its own.
export function usePreviewViewer() {
  const shared = useContext(ConversationViewer);
  const [source, setSource] = useState<PreviewSource | null>(null);
  const close = useCallback(() => setSource(null), []);
  return { source: shared ? null : source, open: shared ?? setSource, close };
}

export type PreviewDialogProps = { source: PreviewSource | null; onClose: () => void };

// The viewer a file linked from a shown document opens in, over the one showing it: the viewer's dialog
// offers itself here.
const NestedViewer = createContext<ComponentType<PreviewDialogProps> | null>(null);
export const NestedPreviewDialogProvider = NestedViewer.Provider;

// The nested viewer while a source is open, nothing otherwise.
export function NestedPreviewDialog(props: PreviewDialogProps) {
  const Dialog = useContext(NestedViewer);
  if (props.source === null || Dialog === null) return null;
  return createElement(Suspense, { fallback: null }, createElement(Dialog, props));
}
