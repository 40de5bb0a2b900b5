// The page: bootstrap first, then sign-in or the shell; the event socket and the connection banner
// live across both.
import { lazy, Suspense, useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { api, apiLocation, onApiFailure, onNetworkFailure, onServerReachable } from "./api/client";
import { ACCOUNT_CHANGED_CLOSE, accountKey, onAccountStale, reportStale, showAccount, shownAccount } from "./api/account_binding";
import { ApiRequestError, type ApiFailure } from "./api/errors";
import type { AccountView, Bootstrap } from "./api/types";
import { publishConnection, publishFrame, publishOpen } from "./events/bus";
import { forgetKeptStreams, streamKeeper } from "./chat/stream_keeper";
import { forgetKeptAnswers } from "./chat/kept_answers";
import { forgetSentNames } from "./chat/sent_names";
import { browserSocketDeps, EventSocket, eventSocketUrl, socketAccount, type ConnectionState } from "./events/socket";
import { t } from "./i18n";
import { clearAllDrafts } from "./state/drafts";
import { stashForReload, takeStash } from "./state/tab_stash";
import { initialState, reduce } from "./state/reducer";
import { conversationPath, idFromPath, previewFromLocation } from "./state/route";
import type { PreviewSource } from "./chat/preview";
import { applyBranding } from "./ui/branding";
import { ErrorBanner } from "./ui/ErrorBanner";
import { useConversationOps } from "./ui/operations";
import { forgetAccountData } from "./state/account_cache";
import { useActivityReporter } from "./state/use_activity";
import { onSkillShareLink } from "./desktop/bridge";

// The signed-in shell and the sign-in page are chunks of their own: each loads only what it shows.
// What the page keeps of the account's answers and files in the browser goes with its sign-out.
function forgetAccountTexts(): void {
  forgetKeptStreams();
  forgetKeptAnswers();
  forgetSentNames();
}

// Told in a tab that reloaded to another account than the one it had unsent work for.
const TAB_STASH_DROPPED = "此标签页中上一个账号未发送的草稿和附件已丢弃（该账号已退出登录）。";

// A text of the server or of a turn that says the login has expired.
export function saysLoginExpired(text: string | undefined | null): boolean {
  return typeof text === "string" && text.includes("登录已过期");
}

const Shell = lazy(() => import("./ui/Shell").then((m) => ({ default: m.Shell })));
const SignIn = lazy(() => import("./ui/SignIn").then((m) => ({ default: m.SignIn })));
// A preview opened by its address: the viewer's code loads with the first one.
const PreviewDialog = lazy(() => import("./chat/PreviewViewer").then((m) => ({ default: m.PreviewDialog })));
// The skill-share install view only shows for a deep link: its code loads with the first one.
const SkillShareInstallView = lazy(() =>
  import("./ui/SkillShareInstallView").then((m) => ({ default: m.SkillShareInstallView })),
);

type Phase = "loading" | "failed" | "signin" | "shell";

export function App() {
  const [phase, setPhase] = useState<Phase>("loading");
  const [boot, setBoot] = useState<Bootstrap | null>(null);
  const [account, setAccount] = useState<AccountView | null>(null);
  const [bootFailure, setBootFailure] = useState<ApiFailure | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [warning, setWarning] = useState<ApiFailure | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [tabNote, setTabNote] = useState<string | null>(null);
  const [networkDown, setNetworkDown] = useState(false);
  const [connection, setConnection] = useState<ConnectionState>("disconnected");
  const socketRef = useRef<EventSocket | null>(null);
  // A preview opened by its address shows over its conversation.
  const [previewRoute, setPreviewRoute] = useState(() => previewFromLocation(location.pathname, location.search));
  const [openId, setOpenId] = useState<string | null>(() => previewRoute?.conversationId ?? idFromPath(location.pathname));
  const previewSource = useMemo<PreviewSource | null>(
    () =>
      previewRoute && {
        type: "workspace",
        conversationId: previewRoute.conversationId,
        relativePath: previewRoute.path,
        fileName: previewRoute.path.split(/[\\/]/).pop() || previewRoute.path,
      },
    [previewRoute],
  );
  const [view, dispatch] = useReducer(reduce, undefined, initialState);
  const viewRef = useRef(view);
  viewRef.current = view;
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const syncGen = useRef(0);
  // The tab reports what its user does while someone is signed in.
  useActivityReporter(phase === "shell");
  // The skill-share view's code loads with the first link; the view then takes the link itself.
  const [skillLinked, setSkillLinked] = useState(false);
  useEffect(() => onSkillShareLink(() => setSkillLinked(true)), []);

  const report = useCallback((f: ApiFailure) => {
    if (f.kind !== "network") setFailure(f);
  }, []);

  const resync = useCallback(async () => {
    const gen = ++syncGen.current;
    dispatch({ type: "sync-start", gen });
    try {
      const [active, archived] = await Promise.all([api.conversations(), api.archivedConversations()]);
      dispatch({ type: "snapshot", gen, active, archived });
    } catch (error) {
      dispatch({ type: "sync-failed", gen });
      if (error instanceof ApiRequestError) report(error.failure);
    }
  }, [report]);

  const ops = useConversationOps(viewRef, dispatch, resync, report);

  // A conversation changed elsewhere (another tab, the runtime): the list is read again, once for a burst.
  const listTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const resyncSoon = useCallback(() => {
    if (listTimer.current !== null || phaseRef.current !== "shell") return;
    listTimer.current = setTimeout(() => {
      listTimer.current = null;
      void resync();
    }, 250);
  }, [resync]);
  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState === "visible") resyncSoon();
    };
    window.addEventListener("focus", resyncSoon);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", resyncSoon);
      document.removeEventListener("visibilitychange", onVisible);
      if (listTimer.current !== null) clearTimeout(listTimer.current);
    };
  }, [resyncSoon]);
  const resyncSoonRef = useRef(resyncSoon);
  resyncSoonRef.current = resyncSoon;

  const enter = useCallback((view: AccountView) => {
    // What this tab held when its account left it comes back to that account only; another is told it
    // went, never shown it.
    if (view.loggedIn && takeStash(accountKey(view)) === "dropped") setTabNote(TAB_STASH_DROPPED);
    showAccount(view);
    setAccount(view);
    applyBranding(view.tenant);
    setPhase(view.loggedIn ? "shell" : "signin");
  }, []);

  const loadBootstrap = useCallback(async () => {
    try {
      const b = await api.bootstrap();
      setBoot(b);
      setBootFailure(null);
      enter(b.auth);
    } catch (error) {
      if (error instanceof ApiRequestError) setBootFailure(error.failure);
      setPhase((p) => (p === "loading" ? "failed" : p));
    }
  }, [enter]);

  useEffect(() => {
    void loadBootstrap();
  }, [loadBootstrap]);

  useEffect(() => {
    if (phase === "shell") void resync();
  }, [phase, resync]);

  // The event socket: one for the page's life. Every open is a fresh start, so what the page shows is
  // read again.
  useEffect(() => {
    const socket = new EventSocket(
      () => eventSocketUrl(apiLocation(), shownAccount()),
      {
        onClosed: (code, url) => {
          // Closed because another account (or nobody) is signed in now: a page still showing the account
          // it was opened for is stale.
          if (code === ACCOUNT_CHANGED_CLOSE) reportStale(socketAccount(url));
        },
        onState: (state) => {
          setConnection(state);
          // Before the first open the page has not lost anything yet; after it a close is news at once.
          publishConnection(state !== "reconnecting");
        },
        onOpen: (epoch) => {
          dispatch({ type: "socket-open", epoch });
          publishOpen(epoch);
          if (phaseRef.current === "shell") void resync();
          else if (phaseRef.current === "failed") void loadBootstrap();
        },
        onFrame: (epoch, frame) => {
          // The login ended: the page shows nobody from now on, so the close that follows is no surprise.
          if (frame.type === "auth:expired") showAccount(null);
          if (frame.type === "streaming:error") {
            const error = (frame.payload as { error?: unknown } | null)?.error;
            if (typeof error === "string" && saysLoginExpired(error)) expireRef.current(error, true);
          }
          // The chat view owns the streams and applies them once per animation frame; the shell's
          // state would otherwise change, and the whole page render, on every delta.
          if (!frame.type.startsWith("streaming:")) dispatch({ type: "frame", epoch, frame });
          if (frame.type.startsWith("conversation:")) resyncSoonRef.current();
          // Every conversation's streams are kept as they come, so that a view that comes back to one shows
          // the whole answer so far.
          streamKeeper().apply(epoch, frame);
          publishFrame(epoch, frame);
        },
      },
      browserSocketDeps(),
    );
    socket.start();
    socketRef.current = socket;
    // The browser back online, the page back in view, or any answer from the server: connect now rather
    // than at the end of the wait.
    const now = () => socket.retryNow();
    const inView = () => {
      if (document.visibilityState === "visible") socket.retryNow();
    };
    window.addEventListener("online", now);
    document.addEventListener("visibilitychange", inView);
    const offReachable = onServerReachable(now);
    return () => {
      window.removeEventListener("online", now);
      document.removeEventListener("visibilitychange", inView);
      offReachable();
      socketRef.current = null;
      socket.stop();
    };
  }, [resync, loadBootstrap]);

  // The page shows another account (or nobody) now: its socket is opened again for that account.
  useEffect(() => {
    socketRef.current?.refresh();
  }, [account, phase]);

  useEffect(() => {
    const offFailure = onNetworkFailure(() => setNetworkDown(true));
    const offReachable = onServerReachable(() => setNetworkDown(false));
    return () => {
      offFailure();
      offReachable();
    };
  }, []);

  // The login expired: back to sign-in with the server's text. What the page kept of the account goes, as
  // at a sign-out: its drafts, its streams and the address of its conversation. Met by a request or a
  // turn rather than told by the server, the page also ends the login there (best effort), so that the
  // server and the page agree nobody is signed in.
  const expire = useCallback((message: string, endOnServer: boolean) => {
    if (phaseRef.current !== "shell") return;
    phaseRef.current = "signin";
    showAccount(null);
    if (endOnServer) void api.signOut({ unbound: true }).catch(() => undefined);
    dispatch({ type: "reset" });
    forgetAccountData();
    clearAllDrafts();
    forgetAccountTexts();
    if (location.pathname !== "/") history.pushState(null, "", "/");
    setOpenId(null);
    setPreviewRoute(null);
    setNotice(message || t("sessionExpired"));
    setAccount(null);
    setPhase("signin");
  }, []);
  const expireRef = useRef(expire);
  expireRef.current = expire;
  useEffect(() => {
    if (view.authExpired === null) return;
    const message = view.authExpired;
    dispatch({ type: "auth-expired-seen" });
    expire(message, false);
  }, [view.authExpired, expire]);
  // The first request that meets the expired login shows it.
  useEffect(
    () =>
      onApiFailure((failure) => {
        if (saysLoginExpired(failure.message)) expireRef.current(failure.message, true);
      }),
    [],
  );
  // Another tab signed this account out, or another account in: this page reloads to what holds now.
  useEffect(
    () =>
      onAccountStale(() => {
        forgetKeptStreams();
        // Typed and attached here but not sent: kept for the reload, for this account only.
        stashForReload(shownAccount());
        location.reload();
      }),
    [],
  );

  useEffect(() => {
    const onPop = () => {
      const preview = previewFromLocation(location.pathname, location.search);
      setPreviewRoute(preview);
      setOpenId(preview?.conversationId ?? idFromPath(location.pathname));
    };
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  const open = useCallback((id: string | null) => {
    const path = conversationPath(id);
    if (location.pathname !== path) history.pushState(null, "", path);
    setOpenId(id);
  }, []);

  const signOut = useCallback(async () => {
    try {
      await api.signOut();
    } catch (error) {
      if (error instanceof ApiRequestError) report(error.failure);
      return;
    }
    dispatch({ type: "reset" });
    forgetAccountData();
    clearAllDrafts();
    forgetAccountTexts();
    setAccount(null);
    setWarning(null);
    setNotice(null);
    applyBranding(null);
    open(null);
    setPhase("signin");
  }, [open, report]);

  const productName = account?.tenant?.productName ?? boot?.auth.tenant?.productName ?? t("appName");
  useEffect(() => {
    document.title = productName;
  }, [productName]);

  const statusText = connection === "connected" ? t("connected") : connection === "reconnecting" ? t("reconnecting") : t("disconnected");

  const loadingPage = (
    <main className="signin">
      <p className="muted">{t("loading")}</p>
    </main>
  );

  return (
    <div className="app">
      {networkDown ? (
        <div className="banner banner-error" role="alert" data-testid="network-banner">
          <span>{t("networkDown")}</span>
        </div>
      ) : null}
      {failure ? <ErrorBanner failure={failure} onDismiss={() => setFailure(null)} /> : null}
      {tabNote ? (
        <div className="banner banner-warn" role="status" data-testid="tab-stash-note">
          <span>{tabNote}</span>
          <button type="button" className="btn btn-icon btn-small" aria-label="关闭" onClick={() => setTabNote(null)}>
            <span aria-hidden="true">×</span>
          </button>
        </div>
      ) : null}
      {warning ? (
        <ErrorBanner failure={warning} tone="warn" prefix={t("signedInWarning")} onDismiss={() => setWarning(null)} />
      ) : null}
      {phase === "shell" && skillLinked ? (
        <Suspense fallback={null}>
          <SkillShareInstallView />
        </Suspense>
      ) : null}
      {phase === "loading" ? loadingPage : null}
      {phase === "failed" ? (
        <main className="signin">
          <div>
            {bootFailure ? <ErrorBanner failure={bootFailure} /> : null}
            <p>
              <button type="button" className="btn" onClick={() => void loadBootstrap()}>
                {t("retry")}
              </button>
            </p>
          </div>
        </main>
      ) : null}
      {phase === "signin" ? (
        <Suspense fallback={loadingPage}>
          <SignIn
            notice={notice}
            productName={productName}
            cloudConfigured={boot?.capabilities?.cloudConfigured}
            onSignedIn={(v, warn) => {
              setNotice(null);
              setWarning(warn);
              enter(v);
            }}
          />
        </Suspense>
      ) : null}
      {phase === "shell" && account ? (
        <Suspense fallback={loadingPage}>
        <Shell
          account={account}
          productName={productName}
          view={view}
          openId={openId}
          onOpen={open}
          ops={ops}
          onSignOut={() => void signOut()}
          appVersion={boot?.appVersion}
        />
        </Suspense>
      ) : null}
      {phase === "shell" && previewRoute ? (
        <Suspense fallback={null}>
          <PreviewDialog
            source={previewSource}
            onClose={() => {
              setPreviewRoute(null);
              open(previewRoute.conversationId);
            }}
          />
        </Suspense>
      ) : null}
      <footer className="status-bar">
        <span role="status" aria-live="polite" data-testid="connection-status" data-state={connection}>
          {t("connectionStatus")}：{statusText}
        </span>
        {connection === "reconnecting" ? (
          <button type="button" className="btn btn-small" onClick={() => socketRef.current?.retryNow()} data-testid="reconnect-now">
            {t("reconnectNow")}
          </button>
        ) : null}
        <span>
          {t("version")} {boot?.appVersion ?? ""}
        </span>
      </footer>
    </div>
  );
}
