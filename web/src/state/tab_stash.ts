// What this tab had typed and attached when its account left it (signed out in another tab, or followed
// by another account there). The shared drafts go with a sign-out, but the tab still holds them: they are
// put in this tab's sessionStorage before it reloads, and handed back only when the account signed in
// after the reload is the same one. For another account they are dropped, and the tab says so.
import type { Attachment } from "../chat/state";
import { writeDraft } from "./drafts";

const KEY = "tarvo.tabStash";

interface ComposerState {
  text: string;
  attachments: Attachment[];
}

interface Stash {
  account: string;
  composers: Record<string, ComposerState>;
}

// Each open composer's text and attachments as they are now, by conversation.
const live = new Map<string, ComposerState>();
// What a reload handed back, for the composers to take as they open.
const restored = new Map<string, Attachment[]>();

export function noteComposer(conversationId: string, text: string, attachments: Attachment[]): void {
  if (text === "" && attachments.length === 0) live.delete(conversationId);
  else live.set(conversationId, { text, attachments });
}

export function forgetComposer(conversationId: string): void {
  live.delete(conversationId);
}

// Before the reload of a tab whose account is no longer signed in.
export function stashForReload(account: string | null): void {
  if (account === null || live.size === 0) return;
  const stash: Stash = { account, composers: Object.fromEntries(live) };
  try {
    sessionStorage.setItem(KEY, JSON.stringify(stash));
  } catch {
    // Storage refused: the reload loses what only the page held.
  }
}

export type StashOutcome = "none" | "restored" | "dropped";

// After the reload, once the signed-in account is known ("none" for nobody): the same account gets its
// drafts and attachments back; for anybody else they are dropped unread.
export function takeStash(account: string): StashOutcome {
  let text: string | null = null;
  try {
    text = sessionStorage.getItem(KEY);
    sessionStorage.removeItem(KEY);
  } catch {
    return "none";
  }
  if (!text) return "none";
  let stash: Stash;
  try {
    stash = JSON.parse(text) as Stash;
  } catch {
    return "none";
  }
  if (!stash || typeof stash.account !== "string" || typeof stash.composers !== "object") return "none";
  if (stash.account !== account) return "dropped";
  for (const [conversationId, state] of Object.entries(stash.composers)) {
    if (typeof state?.text === "string" && state.text !== "") writeDraft("composer", conversationId, state.text);
    if (Array.isArray(state?.attachments) && state.attachments.length > 0) restored.set(conversationId, state.attachments);
  }
  return "restored";
}

// The attachments a reload handed back to this conversation's composer (once).
export function takeRestoredAttachments(conversationId: string): Attachment[] {
  const attachments = restored.get(conversationId) ?? [];
  restored.delete(conversationId);
  return attachments;
}
