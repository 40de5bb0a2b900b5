// The desktop program's bridge: present only inside its window, where it hands the page the loopback
// API's address, the menu's Back and Forward, and shared-skill links opened from outside.
export interface DesktopBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, callback: (payload: unknown) => void): void | (() => void);
}

export interface SkillShareDeepLink {
  storageId: string;
  rawUrl: string;
}

export interface DesktopWebApiConfig {
  baseUrl: string;
  webUrl: string | null;
}

export function desktopBridge(): DesktopBridge | null {
  const bridge = (window as unknown as { __TARVO_DESKTOP__?: DesktopBridge }).__TARVO_DESKTOP__;
  return bridge ?? null;
}

function isDeepLink(value: unknown): value is SkillShareDeepLink {
  const v = value as SkillShareDeepLink | null;
  return !!v && typeof v.storageId === "string" && typeof v.rawUrl === "string";
}

export interface DesktopHooks {
  setApiBase: (base: string) => void;
  back: () => void;
  forward: () => void;
  onDeepLink: (link: SkillShareDeepLink) => void;
}

// Before the page's first request: the API base; then the menu's navigation and the pending link, taken
// at start and again whenever one arrives (the page may have missed the event while it loaded).
export async function startDesktop(bridge: DesktopBridge, hooks: DesktopHooks & { language?: string }): Promise<void> {
  const config = await bridge.invoke<DesktopWebApiConfig>("get_desktop_web_api_config");
  hooks.setApiBase(config.baseUrl);
  // The menu starts in Chinese; a page left in another language brings it along.
  if (hooks.language && hooks.language !== "zh-CN")
    await bridge.invoke("set_app_menu_language", { language: hooks.language }).catch(() => undefined);
  bridge.listen("navigation:menu-command", (direction) => {
    if (direction === "back") hooks.back();
    else if (direction === "forward") hooks.forward();
  });
  const takePending = async () => {
    const link = await bridge.invoke<SkillShareDeepLink | null>("take_pending_skill_share_deep_link");
    if (isDeepLink(link)) hooks.onDeepLink(link);
  };
  bridge.listen("skill-share:deep-link", () => void takePending().catch(() => undefined));
  await takePending().catch(() => undefined);
}

// The desktop menu and tray follow the page's language; outside the desktop window this does nothing.
export async function setDesktopMenuLanguage(language: string): Promise<void> {
  const bridge = desktopBridge();
  if (bridge) await bridge.invoke("set_app_menu_language", { language });
}

type Listener = (link: SkillShareDeepLink) => void;
const linkListeners = new Set<Listener>();
let lastLink: SkillShareDeepLink | null = null;

// The shared-skill view listens here; a link that came before it mounted is handed over at once.
export function onSkillShareLink(listener: Listener): () => void {
  linkListeners.add(listener);
  if (lastLink) listener(lastLink);
  return () => linkListeners.delete(listener);
}
export function publishSkillShareLink(link: SkillShareDeepLink): void {
  lastLink = link;
  for (const l of linkListeners) l(link);
}
export function clearSkillShareLink(): void {
  lastLink = null;
}
