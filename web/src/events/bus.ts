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

// Whether the socket is up, for the views that must say so where the user looks (the chat's status line).
type ConnectionListener = () => void;
const connectionListeners = new Set<ConnectionListener>();
let socketUp = true;

export function publishConnection(up: boolean): void {
  if (socketUp === up) return;
  socketUp = up;
  for (const l of connectionListeners) l();
}

export function socketConnected(): boolean {
  return socketUp;
}

export function subscribeConnection(listener: ConnectionListener): () => void {
  connectionListeners.add(listener);
  return () => connectionListeners.delete(listener);
}
