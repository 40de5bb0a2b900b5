// The signed-in shell: top bar, the conversation lists in the navigation, the open conversation in the
// main region, and the keyboard shortcuts.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { apiRequest, segment } from "../api/client";
import type { AccountView } from "../api/types";
import { t } from "../i18n";
import { filterIndex, searchIndex } from "../state/search";
import type { ViewState } from "../state/reducer";
import { usableLogoUrl } from "./branding";
import { ConversationList } from "./ConversationList";
import { ConversationPane } from "./ConversationPane";
import { SyncBadgeSlot } from "./SyncBadge";
import { AccountAvatar } from "./AccountAvatar";
import { LegalRequirementsNotice } from "./LegalRequirementsNotice";
import { useBusyResource } from "../state/use_activity";
import { accountSettings } from "../state/account_cache";
import { applyAppearance } from "../state/appearance";
import type { ConversationOps } from "./operations";

// The screens over the chat are chunks of their own, loaded when first opened: the first screen after
// sign-in loads only the list and the conversation.
const SettingsView = lazy(() => import("./SettingsView").then((m) => ({ default: m.SettingsView })));
const AccountScreen = lazy(() => import("./AccountScreen").then((m) => ({ default: m.AccountScreen })));
const WorkplaceDirectoryView = lazy(() => import("./WorkplaceDirectoryView").then((m) => ({ default: m.WorkplaceDirectoryView })));
const EmployeesView = lazy(() => import("./EmployeesView").then((m) => ({ default: m.EmployeesView })));
const CloudStorageScreen = lazy(() => import("./CloudStorageScreen").then((m) => ({ default: m.CloudStorageScreen })));
const CloudSyncScreen = lazy(() => import("./CloudSyncScreen").then((m) => ({ default: m.CloudSyncScreen })));
const SchedulesScreen = lazy(() => import("../schedules/SchedulesScreen").then((m) => ({ default: m.SchedulesScreen })));
const McpServersView = lazy(() => import("./McpServersView").then((m) => ({ default: m.McpServersView })));
const ChannelsScreen = lazy(() => import("./ChannelsScreen").then((m) => ({ default: m.ChannelsScreen })));
// The shortcuts' help loads when it is first asked for.
const ShortcutsHelp = lazy(() => import("./ShortcutsHelp").then((m) => ({ default: m.ShortcutsHelp })));
const SkillsScreen = lazy(() => import("../skills/SkillsScreen").then((m) => ({ default: m.SkillsScreen })));

const isMac = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform);

type Screen = "settings" | "account" | "directory" | "employees" | "schedules" | "cloud" | "sync" | "mcp" | "channels" | "skills";

export function Shell(props: {
  account: AccountView;
  productName: string;
  view: ViewState;
  openId: string | null;
  onOpen: (id: string | null) => void;
  ops: ConversationOps;
  onSignOut: () => void;
  appVersion?: string;
}) {
  const { view, ops } = props;
  const [tab, setTab] = useState<"active" | "archived">("active");
  const [query, setQuery] = useState("");
  const [help, setHelp] = useState(false);
  // At most one screen covers the chat at a time; none shows the open conversation.
  const [screen, setScreen] = useState<Screen | null>(null);
  const toggle = (which: Screen) => setScreen((s) => (s === which ? null : which));
  const close = () => setScreen(null);
  // The account's appearance choices apply from the sign-in on.
  useEffect(() => {
    let live = true;
    void accountSettings().then((s) => live && applyAppearance(s));
    return () => {
      live = false;
    };
  }, []);
  // On a narrow screen the list is a drawer over the chat.
  const [drawer, setDrawer] = useState(false);
  const search = useRef<HTMLInputElement>(null);

  // Filtering is a scan of titles normalised once per list, and the list rewrites only its screenful of
  // rows in place, so the keystroke and its matches show in the same frame.
  const deferredQuery = query;
  const activeIndex = useMemo(() => searchIndex(view.active), [view.active]);
  const archivedIndex = useMemo(() => searchIndex(view.archived), [view.archived]);
  const activeRows = useMemo(() => filterIndex(activeIndex, deferredQuery), [activeIndex, deferredQuery]);
  const archivedRows = useMemo(() => (tab === "archived" ? filterIndex(archivedIndex, deferredQuery) : archivedIndex.items), [archivedIndex, deferredQuery, tab]);

  const onOpen = props.onOpen;
  const openFromList = useCallback(
    (id: string) => {
      setDrawer(false);
      setScreen(null);
      onOpen(id);
    },
    [onOpen],
  );
  const openId = props.openId;
  const onDelete = useCallback(
    (id: string) => {
      // The page leaves the conversation first, so nothing of it is read while it goes.
      if (openId === id) onOpen(null);
      void ops.remove(id);
    },
    [openId, onOpen, ops],
  );
  const onPin = useCallback((id: string, pinned: boolean) => void ops.pin(id, pinned), [ops]);
  const onArchive = useCallback((id: string) => void ops.archive(id), [ops]);
  const onRestore = useCallback((id: string) => void ops.restore(id), [ops]);
  const onOpenList = useCallback(() => setDrawer(true), []);

  // A second click while the first conversation is still being made makes no second one, and neither
  // does a click while the conversation this page just made is open and still empty.
  const creating = useRef(false);
  const lastMade = useRef<string | null>(null);
  const openNow = useRef(props.openId);
  openNow.current = props.openId;
  const create = useCallback(() => {
    setTab("active");
    setDrawer(false);
    setScreen(null);
    if (creating.current) return;
    creating.current = true;
    const fresh = lastMade.current !== null && lastMade.current === openNow.current ? lastMade.current : null;
    void (async () => {
      if (fresh) {
        const messages = await apiRequest<unknown[]>("GET", `/api/v1/conversations/${segment(fresh)}/messages`).catch(() => null);
        if (Array.isArray(messages) && messages.length === 0) return;
      }
      const id = await ops.create();
      if (!id) return;
      lastMade.current = id;
      props.onOpen(id);
    })().finally(() => {
      creating.current = false;
    });
  }, [ops, props]);
  const start = useMemo(() => ({ create: () => ops.create(), open: onOpen }), [ops, onOpen]);
  const openScreen = useCallback((which: Screen) => {
    setDrawer(false);
    setScreen((s) => (s === which ? null : which));
  }, []);

  // A conversation for an expert team: a new one, named after the team, then opened.
  const startTeam = useCallback(
    async (teamName: string) => {
      const id = await ops.create();
      if (!id) return null;
      await ops.rename(id, `专家团：${teamName}`);
      return id;
    },
    [ops],
  );

  const drawerRef = useRef(drawer);
  drawerRef.current = drawer;
  // An opened drawer takes the focus (unless something in it has it already), so a keyboard or a screen
  // reader lands in the list.
  const nav = useRef<HTMLElement>(null);
  useEffect(() => {
    if (drawer && nav.current && !nav.current.contains(document.activeElement)) nav.current.querySelector<HTMLElement>("button")?.focus();
  }, [drawer]);
  useEffect(() => {
    function onKey(event: KeyboardEvent) {
      const mod = event.ctrlKey || event.metaKey;
      if (mod && !event.altKey && event.key.toLowerCase() === "k") {
        event.preventDefault();
        setDrawer(true);
        search.current?.focus();
        search.current?.select();
      } else if (event.altKey && !mod && event.code === "KeyN") {
        event.preventDefault();
        create();
      } else if (event.key === "F1" || (event.key === "?" && !isTyping(event.target))) {
        event.preventDefault();
        setHelp(true);
      } else if (event.key === "Escape" && drawerRef.current && !document.querySelector("dialog[open]")) {
        event.preventDefault();
        setDrawer(false);
      }
    }
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [create]);

  const open = props.openId;
  // The open conversation is the user's: sync leaves it alone while it shows.
  useBusyResource("conversation", screen ? null : open);
  const openActive = open ? (view.active.find((c) => c.id === open) ?? null) : null;
  const openArchived = open && !openActive ? (view.archived.find((c) => c.id === open) ?? null) : null;
  const logo = usableLogoUrl(props.account.tenant?.logoUrl ?? null, location.origin);
  const emptyText = query.trim() ? t("noMatches") : t("noConversations");

  return (
    <div className={`shell${drawer ? " drawer-open" : ""}${screen !== null ? " screen-open" : ""}`}>
      <header className="topbar">
        <p className="brand">
          {logo ? <img src={logo} alt="" /> : null}
          <span>{props.productName}</span>
        </p>
        <span className="spacer" />
        <SyncBadgeSlot place="topbar" />
        <LegalRequirementsNotice />
        <AccountAvatar name={props.account.user?.name ?? ""} />
        <span className="account" data-testid="account-name" aria-label={t("account")}>
          {props.account.user?.name ?? ""}
        </span>
        <div className="topbar-screens">
          <ScreenButtons screen={screen} onToggle={toggle} onHelp={() => setHelp(true)} onSignOut={props.onSignOut} />
        </div>
      </header>
      {drawer ? <div className="drawer-backdrop" onClick={() => setDrawer(false)} aria-hidden="true" /> : null}
      <nav ref={nav} className="sidebar" aria-label={t("mainNav")} data-testid="sidebar">
        <button type="button" className="btn btn-primary" onClick={create}>
          {t("newConversation")}
        </button>
        <div className="field">
          <label htmlFor="search-input" className="sr-only">
            {t("search")}
          </label>
          <input
            id="search-input"
            ref={search}
            type="search"
            placeholder={t("searchPlaceholder")}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
        </div>
        <div className="tabs" role="group" aria-label={t("listViews")}>
          <button type="button" className="btn" aria-pressed={tab === "active"} onClick={() => setTab("active")}>
            {t("conversations")}
          </button>
          <button type="button" className="btn" aria-pressed={tab === "archived"} onClick={() => setTab("archived")}>
            {t("archive")}
          </button>
        </div>
        {tab === "active" ? (
          <ConversationList rows={activeRows} openId={open} archived={false} emptyText={emptyText} onOpen={openFromList} />
        ) : (
          <ConversationList
            rows={archivedRows}
            openId={open}
            archived
            emptyText={emptyText}
            onOpen={openFromList}
            onRestore={onRestore}
          />
        )}
        {/* On a phone the top bar gives way to the conversation's own bar, and the screens are here. */}
        <div className="drawer-screens" aria-label={t("account")} role="group">
          <span className="account">
            <AccountAvatar name={props.account.user?.name ?? ""} />
            {props.account.user?.name ?? ""}
          </span>
          <SyncBadgeSlot place="phone" />
          <ScreenButtons screen={screen} onToggle={openScreen} onHelp={() => setHelp(true)} onSignOut={props.onSignOut} />
        </div>
      </nav>
      {screen !== null ? (
        // On a phone every screen reaches the menu (and from it every other screen) in one tap.
        <button type="button" className="btn btn-icon screen-menu" aria-label="菜单" title="菜单" onClick={onOpenList} data-testid="screen-menu">
          <span aria-hidden="true">☰</span>
        </button>
      ) : null}
      {screen !== null ? (
        <Suspense
          fallback={
            <main className="main" id="main">
              <p className="muted">{t("loading")}</p>
            </main>
          }
        >
          {screen === "settings" ? (
            <SettingsView appVersion={props.appVersion ?? ""} onClose={close} />
          ) : screen === "account" ? (
            <AccountScreen onClose={close} />
          ) : screen === "directory" ? (
            <WorkplaceDirectoryView onClose={close} onStartTeam={startTeam} />
          ) : screen === "employees" ? (
            <EmployeesView onClose={close} onOpenConversation={openFromList} />
          ) : screen === "cloud" ? (
            <CloudStorageScreen onClose={close} />
          ) : screen === "sync" ? (
            <CloudSyncScreen onClose={close} />
          ) : screen === "schedules" ? (
            <SchedulesScreen onClose={close} onOpenConversation={openFromList} />
          ) : screen === "mcp" ? (
            <McpServersView onClose={close} />
          ) : screen === "channels" ? (
            <ChannelsScreen onClose={close} />
          ) : screen === "skills" ? (
            <SkillsScreen onClose={close} />
          ) : null}
        </Suspense>
      ) : (
      <ConversationPane
        id={open}
        active={openActive}
        archived={openArchived}
        loaded={view.loaded}
        onRename={ops.rename}
        onPin={onPin}
        onArchive={onArchive}
        onRestore={onRestore}
        onDelete={onDelete}
        onOpenList={onOpenList}
        onNew={create}
        start={start}
      />
      )}
      {help ? (
        <Suspense fallback={null}>
          <ShortcutsHelp isMac={isMac} onClose={() => setHelp(false)} />
        </Suspense>
      ) : null}
    </div>
  );
}

// The screens, help and sign-out: in the top bar at a desk, in the drawer on a phone.
function ScreenButtons(props: { screen: Screen | null; onToggle: (which: Screen) => void; onHelp: () => void; onSignOut: () => void }) {
  const screens: [Screen, string][] = [
    ["employees", t("employees")],
    ["schedules", t("schedules")],
    ["directory", t("workplaceDirectory")],
    ["cloud", t("cloudStorage")],
    ["sync", t("cloudSync")],
    ["skills", t("skills")],
    ["mcp", t("mcpServers")],
    ["channels", t("imChannels")],
    ["settings", t("settings")],
    ["account", t("accountScreen")],
  ];
  return (
    <>
      {screens.map(([which, label]) => (
        <button key={which} type="button" className="btn" aria-pressed={props.screen === which} onClick={() => props.onToggle(which)}>
          {label}
        </button>
      ))}
      <button type="button" className="btn" onClick={props.onHelp}>
        {t("help")}
      </button>
      <button type="button" className="btn" onClick={props.onSignOut}>
        {t("signOut")}
      </button>
    </>
  );
}

function isTyping(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  return !!element && (element.tagName === "INPUT" || element.tagName === "TEXTAREA" || element.isContentEditable);
}
