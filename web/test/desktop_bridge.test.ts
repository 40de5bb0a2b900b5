import { describe, expect, it } from "vitest";
import { startDesktop, type DesktopBridge, type SkillShareDeepLink } from "../src/desktop/bridge";

function fakeBridge(pending: SkillShareDeepLink[]) {
  const listeners = new Map<string, (p: unknown) => void>();
  const calls: string[] = [];
  const bridge: DesktopBridge = {
    invoke: async <T,>(command: string) => {
      calls.push(command);
      if (command === "get_desktop_web_api_config") return { baseUrl: "http://127.0.0.1:9", webUrl: null } as T;
      if (command === "take_pending_skill_share_deep_link") return (pending.shift() ?? null) as T;
      throw new Error(`unexpected ${command}`);
    },
    listen: (event, cb) => void listeners.set(event, cb),
  };
  return { bridge, listeners, calls };
}

describe("desktop bridge", () => {
  it("sets the base, moves through history and takes links at start and on each event", async () => {
    const link = { storageId: "abcdefghijklmnop1", rawUrl: "tarvo://open?sid=abcdefghijklmnop1" };
    const { bridge, listeners } = fakeBridge([link]);
    const seen: string[] = [];
    const links: SkillShareDeepLink[] = [];
    await startDesktop(bridge, {
      setApiBase: (b) => seen.push(`base ${b}`),
      back: () => seen.push("back"),
      forward: () => seen.push("forward"),
      onDeepLink: (l) => links.push(l),
    });
    listeners.get("navigation:menu-command")?.("back");
    listeners.get("navigation:menu-command")?.("forward");
    listeners.get("navigation:menu-command")?.("sideways");
    expect(seen).toEqual(["base http://127.0.0.1:9", "back", "forward"]);
    expect(links).toEqual([link]);
    listeners.get("skill-share:deep-link")?.(link);
    await new Promise((r) => setTimeout(r, 0));
    expect(links).toEqual([link]);  // the slot was empty: the take answered null
  });
});
