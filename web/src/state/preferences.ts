// What the user chose per conversation that is not a draft: it outlives a reload and the conversation's
// reopening, and goes at sign-out with the drafts.
import { PERMISSION_MODES, type PermissionModeName } from "../chat/builders";

const PREFIX = "tarvo.draft.mode.";

export function readPermissionChoice(conversationId: string): PermissionModeName | null {
  try {
    const value = localStorage.getItem(PREFIX + conversationId);
    return (PERMISSION_MODES as readonly string[]).includes(value ?? "") ? (value as PermissionModeName) : null;
  } catch {
    return null;
  }
}

export function writePermissionChoice(conversationId: string, mode: PermissionModeName): void {
  try {
    localStorage.setItem(PREFIX + conversationId, mode);
  } catch {
    // Storage refused: the choice lives only in the page.
  }
}
