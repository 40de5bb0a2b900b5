// What this tab had typed and attached when its account left it (signed out in another tab, or followed
// by another account there). The shared drafts go with a sign-out, but the tab still holds them: they are
// put in this tab's sessionStorage before it reloads, and handed back only when the account signed in
// after the reload is the same one. For another account they are dropped, and the tab says so. An upload
// still on its way when the tab reloads cannot be kept (its bytes were the page's): it is named in the
// composer's notice after the reload, so the user knows to attach it again.
import type { Attachment } from "../chat/state";
import { writeDraft } from "./drafts";

const KEY = "tarvo.tabStash";

interface ComposerState {
  text: string;
  attachments: Attachment[];
  // The names of the uploads still on their way.
  uploading?: string[];
}

interface Stash {
  account: string;
  composers: Record<string, ComposerState>;
}

// Each open composer's text and attachments as they are now, by conversation.
const live = new Map<string, ComposerState>();
// The uploads on their way, by conversation: each name once per upload.
const uploads = new Map<string, string[]>();
// What a reload handed back, for the composers to take as they open.
const restored = new Map<string, Attachment[]>();
const unfinished = new Map<string, string[]>();

// An upload of this conversation's composer starts (true) or ends, however it ends (false).
export function noteUpload(conversationId: string, name: string, inFlight: boolean): void {
  const names = uploads.get(conversationId) ?? [];
  if (inFlight) names.push(name);
  else {
    const at = names.indexOf(name);
    if (at >= 0) names.splice(at, 1);
  }
  if (names.length === 0) uploads.delete(conversationId);
  else uploads.set(conversationId, names);
}

export function noteComposer(conversationId: string, text: string, attachments: Attachment[]): void {
  if (text === "" && attachments.length === 0) live.delete(conversationId);
  else live.set(conversationId, { text, attachments });
}

export function forgetComposer(conversationId: string): void {
  live.delete(conversationId);
}

// Before the reload of a tab whose account is no longer signed in.
export function stashForReload(account: string | null): void {
  if (account === null || (live.size === 0 && uploads.size === 0)) return;
  const composers: Record<string, ComposerState> = Object.fromEntries(live);
  for (const [conversationId, names] of uploads) {
    const state = composers[conversationId] ?? { text: "", attachments: [] };
    composers[conversationId] = { ...state, uploading: [...names] };
  }
  const stash: Stash = { account, composers };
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
    const names = Array.isArray(state?.uploading) ? state.uploading.filter((n): n is string => typeof n === "string") : [];
    if (names.length > 0) unfinished.set(conversationId, names);
  }
  return "restored";
}

// The uploads of this conversation's composer that were still on their way when the tab reloaded (once).
export function takeUnfinishedUploads(conversationId: string): string[] {
  const names = unfinished.get(conversationId) ?? [];
  unfinished.delete(conversationId);
  return names;
}

// The composer's notice of them.
export function unfinishedUploadsNote(names: string[]): string | null {
  if (names.length === 0) return null;
  return `${names.map((n) => `「${n}」`).join("")}在页面刷新时尚未上传完成，未能保留，请重新上传。`;
}

// The attachments a reload handed back to this conversation's composer (once).
export function takeRestoredAttachments(conversationId: string): Attachment[] {
  const attachments = restored.get(conversationId) ?? [];
  restored.delete(conversationId);
  return attachments;
}
