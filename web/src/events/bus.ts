// The socket's opens and frames, for the views that keep state of their own (the chat view).
import type { BrowserEventFrame } from "./frame";

export interface SocketListener {
  onOpen(epoch: number): void;
  onFrame(epoch: number, frame: BrowserEventFrame): void;
}

const listeners = new Set<SocketListener>();
let currentEpoch = 0;

export function subscribeSocket(listener: SocketListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function socketEpoch(): number {
  return currentEpoch;
}

export function publishOpen(epoch: number): void {
  currentEpoch = epoch;
  for (const l of listeners) l.onOpen(epoch);
}

export function publishFrame(epoch: number, frame: BrowserEventFrame): void {
  for (const l of listeners) l.onFrame(epoch, frame);
}
