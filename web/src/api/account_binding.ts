// The account this page shows, named on every request and on the event socket, so that the server serves
// a page only while its account is the one signed in. A page left open on an account that has signed out,
// or been followed by another in another tab, is refused: it then reloads, which shows the account signed
// in now or the sign-in.
import type { AccountView } from "./types";

export const ACCOUNT_HEADER = "x-tarvo-account";
// What a page that shows the sign-in names.
export const SIGNED_OUT_ACCOUNT = "none";
// The server's refusal of a request whose account is no longer signed in, and its socket's close.
export const ACCOUNT_CHANGED_CODE = "account_changed";
export const ACCOUNT_CHANGED_CLOSE = 4003;

// null until the page has read who is signed in: its first requests name nobody.
let shown: string | null = null;
// While this page itself signs in or out, the server's close of its socket is the change it asked for.
let switching = 0;
const staleListeners = new Set<() => void>();

// The server's name of an account: its tenant and user ids.
export function accountKey(view: AccountView | null): string {
  if (!view?.loggedIn || !view.user || !view.tenant) return SIGNED_OUT_ACCOUNT;
  return `t_${view.tenant.id}__u_${view.user.id}`;
}

export function showAccount(view: AccountView | null): void {
  shown = accountKey(view);
}

export function shownAccount(): string | null {
  return shown;
}

// The header naming the shown account, for a request the page sends by itself (a preview's bytes, the
// activity report as the page leaves); none before the page knows who is signed in.
export function accountHeaders(): Record<string, string> {
  return shown === null ? {} : { [ACCOUNT_HEADER]: shown };
}

// Runs this page's own sign-in or sign-out: a refusal or close it causes meanwhile is not news, but its
// own refusal as a page of an account no longer signed in is, once it is over.
export async function whileSwitching<T>(work: () => Promise<T>): Promise<T> {
  const sent = shown;
  let refused = false;
  switching += 1;
  try {
    return await work();
  } catch (error) {
    refused = (error as { failure?: { code?: unknown } } | null)?.failure?.code === ACCOUNT_CHANGED_CODE;
    throw error;
  } finally {
    switching -= 1;
    if (refused) reportStale(sent);
  }
}

export function isSwitching(): boolean {
  return switching > 0;
}

// Told once when the server says this page's account is no longer the one signed in.
export function onAccountStale(listener: () => void): () => void {
  staleListeners.add(listener);
  return () => staleListeners.delete(listener);
}

// `sent` is the account a refused request (or a closed socket) named: a request sent before this page
// changed its account is merely late, and what is refused or closed while the page signs in or out is
// the change it asked for (the sign-in or sign-out itself tells its own refusal once it is over).
export function reportStale(sent: string | null): void {
  if (switching > 0 || sent === null || sent !== shown) return;
  for (const listener of [...staleListeners]) listener();
}
