// The open conversation: its history and live streams, the cards that wait for the user, the composer,
// and the files beside it. Frames are queued as they arrive and applied once per animation frame.
import { useVirtualizer } from "@tanstack/react-virtual";
import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore } from "react";
import { ApiRequestError } from "../api/errors";
import { socketConnected, socketEpoch, subscribeConnection, subscribeSocket } from "../events/bus";
import type { BrowserEventFrame } from "../events/frame";
import { failureText } from "../ui/ErrorBanner";
import { t } from "../i18n";
import { chatApi } from "./api";
import { ToolCardView } from "./Cards";
import { Composer, type ComposerHandle } from "./Composer";
import { LiveView, MessageView, OutgoingView, type ToolLookup } from "./MessageView";
import { readKeptAnswers, writeKeptAnswers } from "./kept_answers";
import { streamKeeper } from "./stream_keeper";
import { rememberSentNames } from "./sent_names";
import { collapseRetries, failureReading, unansweredTurns, userFacingError, visibleUserText } from "./view_rules";
import { withHiddenSecrets } from "../api/user_text";
import { SidePanel } from "./SidePanel";
import { ConversationViewerProvider, PreviewDialog } from "./PreviewViewer";
import type { PreviewSource } from "./preview";
import { turnLineText } from "./status";
import { attachmentFromStored, newId, runBody, type PermissionModeName, type ReasoningChoice } from "./builders";
import { initialChat, pairedToolCallIds, reduceChat, rec, retriedIn, storedAttachments, str, toolResultsById, type Attachment, type ChatAction, type ChatSnapshot, type ClientMessage, type KeptAnswers, type ToolCard } from "./state";
import { useActivityFlag } from "../state/use_activity";

// The cards that wait on the user load with the first ask: most pages never show one.
const PermissionCard = lazy(() => import("./AskCards").then((m) => ({ default: m.PermissionCard })));
const QuestionCard = lazy(() => import("./AskCards").then((m) => ({ default: m.QuestionCard })));
// So does the partial answer a broken run leaves.
const PartialAnswerView = lazy(() => import("./PartialAnswer").then((m) => ({ default: m.PartialAnswerView })));

function seconds(ms: number): string {
  return `${Math.floor(ms / 1000)} 秒`;
}

// What the page kept of a conversation's broken answers (this tab's) and of its streams (every tab's).
function keptAnswers(id: string): KeptAnswers {
  return { partials: readKeptAnswers(id).partials, live: streamKeeper().streams(id) };
}

function errorText(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

// Where the browser has no scroll anchoring, the view follows a growing answer from script instead.
const ANCHORING = typeof CSS !== "undefined" && CSS.supports("overflow-anchor", "auto");

export function ChatView(props: { conversationId: string; employeeName?: string | null }) {
  const { conversationId } = props;
  const [state, dispatch] = useReducer(reduceChat, conversationId, (id: string) => initialChat(id, keptAnswers(id)));
  const stateRef = useRef(state);
  stateRef.current = state;
  const [notice, setNotice] = useState<string | null>(null);
  const [modelPickerWanted, setModelPickerWanted] = useState(0);
  const [sheetOpen, setSheetOpen] = useState(false);
  const [treeWanted, setTreeWanted] = useState(0);
  const composer = useRef<ComposerHandle>(null);
  const syncGen = useRef(0);
  // The event socket's state: a close shows on the status line at once and disables 停止, which could
  // not reach the server.
  const online = useSyncExternalStore(subscribeConnection, socketConnected);
  const syncing = useRef(0);

  useEffect(() => {
    dispatch({ type: "open", conversationId, kept: keptAnswers(conversationId) });
  }, [conversationId]);

  // A stream the page's keeper found more of while the view shows it.
  useEffect(
    () =>
      streamKeeper().onReplaced((id, stream) => {
        if (id === conversationId) dispatch({ type: "kept-stream", stream });
      }),
    [conversationId],
  );
  // Once nothing runs, the view holds what the streams showed (as partial answers, kept in the tab's
  // session storage): the keeper lets them go.
  useEffect(() => {
    if (state.loaded && !state.running && state.live.length === 0 && state.recovered.length === 0) streamKeeper().forget(conversationId);
  }, [state.loaded, state.running, state.live.length, state.recovered.length, conversationId]);

  // The broken answers go to the tab's session storage as they change, so that a reload shows them again
  // (the streams showing now are the keeper's: it writes them for every conversation).
  const keptRef = useRef({ id: conversationId, partials: state.partials });
  keptRef.current = { id: state.conversationId, partials: state.partials };
  const saveKept = useCallback(() => {
    const k = keptRef.current;
    writeKeptAnswers(k.id, { partials: k.partials, live: [] });
  }, []);
  useEffect(saveKept, [state.partials, state.conversationId, saveKept]);
  useEffect(() => {
    window.addEventListener("pagehide", saveKept);
    return () => {
      window.removeEventListener("pagehide", saveKept);
      saveKept();
    };
  }, [saveKept]);

  const resync = useCallback(async () => {
    const gen = ++syncGen.current;
    const id = conversationId;
    dispatch({ type: "sync-start", gen });
    syncing.current += 1;
    try {
      const [messages, active, stage, permissions, interactions, pending] = await Promise.all([
        chatApi.messages(id),
        chatApi.activeRuns().catch(() => null),
        chatApi.turnStage(id).catch(() => null),
        chatApi.permissionRequests(id).catch(() => [] as unknown[]),
        chatApi.interactions(id).catch(() => [] as unknown[]),
        chatApi.pendingItems(id).catch(() => [] as unknown[]),
      ]);
      const snapshot: ChatSnapshot = {
        messages: Array.isArray(messages) ? messages : [],
        active: Array.isArray(active) && active.includes(id),
        activeUnknown: !Array.isArray(active),
        stage,
        permissions: Array.isArray(permissions) ? permissions : [],
        interactions: Array.isArray(interactions) ? interactions : [],
        pending: Array.isArray(pending) ? pending : [],
        // Read as the answers come back: the keeper has every frame up to now.
        kept: streamKeeper().streams(id),
      };
      if (stateRef.current.conversationId === id) dispatch({ type: "snapshot", gen, snapshot });
    } catch (error) {
      dispatch({ type: "sync-failed", gen });
      // While the socket is away the status line says so; its reopen reads the conversation again.
      if (socketConnected()) setNotice(errorText(error));
    } finally {
      syncing.current -= 1;
    }
  }, [conversationId]);

  // Frames wait in a queue and are applied together once per animation frame.
  useEffect(() => {
    let queue: BrowserEventFrame[] = [];
    let queueEpoch = socketEpoch();
    let scheduled = 0;
    const flush = () => {
      scheduled = 0;
      if (queue.length === 0) return;
      const frames = queue;
      queue = [];
      lastFrameAt.current = Date.now();
      dispatch({ type: "frames", epoch: queueEpoch, frames });
      // A finished turn is read back, so the view ends equal to the stored history.
      if (frames.some((f) => f.type === "turn:completed" && (f.sessionId ?? str(rec(f.payload)?.conversationId)) === conversationId)) void resync();
    };
    const schedule = () => {
      if (scheduled === 0) scheduled = requestAnimationFrame(flush);
    };
    dispatch({ type: "socket-open", epoch: socketEpoch() });
    const off = subscribeSocket({
      onOpen(epoch) {
        flush();
        queueEpoch = epoch;
        dispatch({ type: "socket-open", epoch });
        void resync();
      },
      onFrame(epoch, frame) {
        if (epoch !== queueEpoch) {
          flush();
          queueEpoch = epoch;
        }
        queue.push(frame);
        schedule();
      },
    });
    void resync();
    return () => {
      off();
      if (scheduled) cancelAnimationFrame(scheduled);
    };
  }, [conversationId, resync]);

  // A run the page believes running that has sent nothing for a while may have ended while the socket
  // was away (its last frames lost): read the conversation again.
  const lastFrameAt = useRef(Date.now());
  useEffect(() => {
    const timer = setInterval(() => {
      if (!stateRef.current.running || Date.now() - lastFrameAt.current < 10_000) return;
      // One read at a time, and none while the socket is away: its reopen reads again.
      if (syncing.current > 0 || !socketConnected()) return;
      lastFrameAt.current = Date.now();
      void resync();
    }, 2_000);
    return () => clearInterval(timer);
  }, [resync]);

  // ---- sending, stopping, retrying ----
  const lastSent = useRef<{ content: string; attachments: Attachment[] } | null>(null);
  // Sends whose run route has not answered yet: their turn counts as going on.
  const [posting, setPosting] = useState(0);

  const send = useCallback(
    async (content: string, attachments: Attachment[], permissionMode: PermissionModeName | null, reasoning: ReasoningChoice): Promise<boolean | string> => {
      const clientMessageId = newId();
      const body = runBody(content, attachments, clientMessageId, permissionMode, reasoning);
      // The stored message keeps each file by its path: the names the composer showed are remembered.
      rememberSentNames(attachments);
      lastSent.current = { content, attachments };
      setNotice(null);
      dispatch({ type: "send", outgoing: { clientMessageId, content, attachments, state: "sending", runId: null, error: null } });
      setPosting((n) => n + 1);
      try {
        const answer = await chatApi.createRun(conversationId, body);
        dispatch({ type: "sent", clientMessageId, runId: answer.runId, status: answer.status });
        if (answer.status === "queued") void resync();
        return true;
      } catch (error) {
        const failure = error instanceof ApiRequestError ? error.failure : null;
        if (failure?.code === "managed_runtime_not_ready") {
          dispatch({ type: "drop-outgoing", clientMessageId });
          setNotice(failure.message);
          return false;
        }
        const text = errorText(error);
        dispatch({ type: "refused", clientMessageId, error: text });
        return text;
      } finally {
        setPosting((n) => n - 1);
      }
    },
    [conversationId, resync],
  );

  const stop = useCallback(async () => {
    if (stateRef.current.stopping) return;
    dispatch({ type: "stopping", on: true });
    try {
      await chatApi.cancelCurrent(conversationId);
    } catch (error) {
      dispatch({ type: "stopping", on: false });
      setNotice(errorText(error));
    }
  }, [conversationId]);

  const retry = useCallback(async () => {
    const last = lastSent.current ?? lastUserMessage(stateRef.current.messages);
    if (!last) return;
    dispatch({ type: "dismiss-error" });
    await send(last.content, last.attachments, composer.current?.permissionMode() ?? null, composer.current?.reasoning() ?? "off");
  }, [send]);

  // A stored message sent again as it was, through the run route.
  const resend = useCallback(
    async (userMessageId: string) => {
      const message = stateRef.current.messages.find((m) => m.id === userMessageId);
      if (!message) return;
      dispatch({ type: "dismiss-error" });
      const again = resendable(message);
      await send(again.content, again.attachments, composer.current?.permissionMode() ?? null, composer.current?.reasoning() ?? "off");
    },
    [send],
  );

  const running = state.running || state.outgoing.some((o) => o.state === "running");
  // Stable, so the composer and the side panel do not render again on every streamed frame.
  const onStop = useCallback(() => void stop(), [stop]);
  // Picking a file from the workspace tree lasts from the composer's ask to the attach or the close.
  const [choosingFile, setChoosingFile] = useState(false);
  const onAttach = useCallback((a: Attachment) => {
    composer.current?.attach(a);
    setSheetOpen(false);
    setChoosingFile(false);
  }, []);
  const onCloseSheet = useCallback(() => {
    setSheetOpen(false);
    setChoosingFile(false);
  }, []);
  const onPickWorkspace = useCallback(() => {
    setTreeWanted((n) => n + 1);
    setSheetOpen(true);
    setChoosingFile(true);
  }, []);
  useActivityFlag("sharingRestoringOrChoosingFile", choosingFile);
  // Files opened from messages, the composer or the side panel show in the conversation's one viewer.
  const openPreview = useCallback((source: PreviewSource) => dispatch({ type: "preview", source }), []);
  const closePreview = useCallback(() => dispatch({ type: "preview", source: null }), []);
  useActivityFlag("modelResponding", running);
  useActivityFlag("awaitingApprovalOrClarification", state.permissions.length + state.interactions.length > 0);

  // Esc stops a run, unless a dialog is open or an input method is composing.
  useEffect(() => {
    function onKey(event: KeyboardEvent) {
      if (event.key !== "Escape" || event.isComposing || event.keyCode === 229) return;
      if (!stateRef.current.running && !stateRef.current.outgoing.some((o) => o.state === "running")) return;
      if (document.querySelector("dialog[open]")) return;
      event.preventDefault();
      void stop();
    }
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [stop]);

  // A run whose record says it failed offers a retry too.
  useEffect(() => {
    const outcome = state.outcome;
    if (!outcome?.runId || outcome.outcome === "Success" || outcome.outcome === "Cancelled") return;
    const runId = outcome.runId;
    void chatApi
      .run(runId)
      .then((record) => {
        if (record.status === "failed" && !stateRef.current.error) dispatch({ type: "run-failed", runId, error: record.error ?? "" });
      })
      .catch(() => undefined);
  }, [state.outcome]);

  useEffect(() => {
    if (state.error?.handling === "manual_decision_required") setModelPickerWanted((n) => n + 1);
  }, [state.error]);

  // ---- the list ----
  const tools: ToolLookup = useMemo(() => ({ live: state.tools, results: toolResultsById(state.messages) }), [state.tools, state.messages]);
  const paired = useMemo(() => pairedToolCallIds(state.messages), [state.messages]);
  const liveTools = useMemo(() => Object.values(state.tools).filter((c) => !paired.has(c.toolCallId)), [state.tools, paired]);
  useActivityFlag("toolOrTaskRunning", running && liveTools.length > 0);
  // Only the stored history is virtualised: its rows keep their heights, while the live part below it
  // grows in the normal flow, so a delta never makes the list measure and shift its rows.
  const rows: ClientMessage[] = useMemo(() => {
    const out: ClientMessage[] = [];
    for (const m of collapseRetries(state.messages)) {
      const callId = m.role === "tool" ? m.toolResult?.toolCallId : undefined;
      if (callId && (paired.has(callId) || state.tools[callId])) continue;
      out.push(m);
    }
    return out;
  }, [state.messages, state.tools, paired]);

  // The turns that ended without a stored answer, once nothing of the last one is still going.
  const settled = state.loaded && !running && posting === 0 && state.live.length === 0 && !state.outgoing.some((o) => o.state === "sending");
  const unansweredAll = useMemo(() => unansweredTurns(rows, settled), [rows, settled]);
  // A partial answer kept on screen stands for its turn: no second mark saying nothing was kept.
  const lastTurnId = lastTurnStart(rows);
  const hasPartials = state.partials.length > 0;
  const unanswered = useMemo(() => {
    if (!hasPartials) return unansweredAll;
    const out = new Map(unansweredAll);
    for (const [key, value] of unansweredAll) if (value.userMessageId === lastTurnId && value.kind === "lost") out.delete(key);
    return out;
  }, [unansweredAll, hasPartials, lastTurnId]);
  const lastRow = rows[rows.length - 1];
  const answerAgainId = settled && lastRow?.role === "assistant" && !lastRow.error ? lastTurnStart(rows) : null;
  const newestRun = state.live[state.live.length - 1];

  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const lastTop = useRef(0);
  const [showJump, setShowJump] = useState(false);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 96,
    overscan: 6,
    getItemKey: (i) => rows[i]?.id ?? i,
  });

  // Only the reader scrolling up stops the following: rows measured or text grown below a reader at the
  // bottom (as after a reload mid-stream) are caught up with instead.
  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
    const movedUp = el.scrollTop < lastTop.current - 1;
    lastTop.current = el.scrollTop;
    if (gap < 48) atBottom.current = true;
    else if (movedUp) atBottom.current = false;
    else if (atBottom.current) {
      el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
    }
    setShowJump(!atBottom.current);
  }, []);

  const jump = useCallback(() => {
    const el = scroller.current;
    if (el) {
      el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
    }
    atBottom.current = true;
    setShowJump(false);
  }, []);

  // Follow the stream only while the reader is at the bottom. New rows and cards scroll here; a growing
  // answer is followed by the browser's scroll anchoring on the sentinel below it, with no layout forced
  // from script on every frame.
  const totalSize = virtualizer.getTotalSize();
  useLayoutEffect(() => {
    if (!atBottom.current) return;
    const el = scroller.current;
    if (el) {
      el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
    }
  }, [totalSize, state.outgoing, liveTools, state.permissions, state.interactions, rows.length, ANCHORING ? null : state.live]);

  const lastUser = lastSent.current ?? lastUserMessage(state.messages);
  // Once the failure is stored, the banner reads exactly as the stored row does after a reload: its text,
  // and "tried several times" by its record alone (a reloaded page has not seen the resets); before that,
  // by the resets the page saw.
  const storedFailure = state.error && lastRow?.role === "assistant" && lastRow.error && !lastRow.toolCalls?.length ? lastRow : null;
  const shownError = {
    text: storedFailure?.error?.message || state.error?.error || "",
    raw: state.error?.rawError ?? (typeof storedFailure?.error?.raw === "string" ? storedFailure.error.raw : null) ?? state.error?.error ?? null,
    retried: storedFailure ? retriedIn(storedFailure.metadata) : state.error?.runId != null && state.retriedRuns.includes(state.error.runId),
  };

  // The speed checks read when the history was first painted.
  const painted = useRef(false);
  useEffect(() => {
    if (!state.loaded || painted.current) return;
    painted.current = true;
    requestAnimationFrame(() => performance.mark("tarvo:chat-painted"));
  }, [state.loaded]);

  const chat = (
    <div className="chat">
      <div className="chat-main">
        <div className="chat-scroll-wrap">
          <div className="chat-scroll" ref={scroller} onScroll={onScroll} data-testid="chat-scroll" aria-label="消息" role="log">
            {!state.loaded ? <p className="muted">正在加载消息…</p> : null}
            <div style={{ height: totalSize, position: "relative", width: "100%" }}>
              {virtualizer.getVirtualItems().map((item) => {
                const message = rows[item.index];
                if (!message) return null;
                return (
                  <div
                    key={item.key}
                    className="msg-row"
                    data-index={item.index}
                    ref={virtualizer.measureElement}
                    style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${item.start}px)` }}
                  >
                    <MessageView
                      message={message}
                      tools={tools}
                      hideError={(!!state.error || hasPartials) && item.index === rows.length - 1}
                      unanswered={unanswered.get(message.id)?.kind}
                      onRetry={unanswered.has(message.id) && !running ? () => void resend(unanswered.get(message.id)!.userMessageId) : undefined}
                      onAnswerAgain={answerAgainId && item.index === rows.length - 1 ? () => void resend(answerAgainId) : undefined}
                      employeeName={props.employeeName}
                    />
                  </div>
                );
              })}
            </div>
            <div className="chat-live">
              {state.outgoing.map((o) => (
                <OutgoingView key={o.clientMessageId} outgoing={o} />
              ))}
              {state.live.map((run) => (
                <LiveView key={run.runId} run={run} tools={[]} following={!showJump} />
              ))}
              {liveTools.length > 0 ? <LiveToolCards cards={liveTools} /> : null}
              <Suspense fallback={null}>
                {state.partials.map((partial) => (
                  <PartialAnswerView
                    key={partial.runId}
                    partial={partial}
                    onRetry={running ? undefined : () => void (lastTurnId ? resend(lastTurnId) : retry())}
                    onDismiss={() => dispatch({ type: "dismiss-partial", runId: partial.runId })}
                  />
                ))}
              </Suspense>
              <Suspense fallback={null}>
                {state.permissions.map((ask) => (
                  <PermissionCard
                    key={ask.toolCallId}
                    ask={ask}
                    input={callInput(state.messages, state.tools, ask.toolCallId)}
                    onApprove={(body) => decide(conversationId, ask.toolCallId, "approve", body, dispatch, resync, setNotice)}
                    onDeny={(body) => decide(conversationId, ask.toolCallId, "deny", body, dispatch, resync, setNotice)}
                  />
                ))}
                {state.interactions.map((item) => (
                  <QuestionCard
                    key={item.interactionId}
                    item={item}
                    onSubmit={async (body) => {
                      try {
                        await chatApi.submitInteraction(conversationId, item.interactionId, body);
                        dispatch({ type: "interaction-gone", interactionId: item.interactionId });
                      } catch (error) {
                        setNotice(errorText(error));
                        void resync();
                      }
                    }}
                    onCancel={async () => {
                      try {
                        await chatApi.cancelInteraction(conversationId, item.interactionId);
                        dispatch({ type: "interaction-gone", interactionId: item.interactionId });
                      } catch (error) {
                        setNotice(errorText(error));
                        void resync();
                      }
                    }}
                  />
                ))}
              </Suspense>
            </div>
            <div className="scroll-anchor" aria-hidden="true" />
          </div>
          {showJump ? (
            <button type="button" className="btn jump-latest" onClick={jump} data-testid="jump-latest">
              跳到最新
            </button>
          ) : null}
        </div>
        <div className="chat-footer">
          {state.error && !state.partials.some((p) => p.runId === state.error?.runId) ? (
            <div className="banner banner-error chat-error" role="alert" data-testid="stream-error">
              <span>{failureReading(shownError.text, shownError.raw, shownError.retried)}</span>
              {state.error.rawError || userFacingError(shownError.text, true) !== shownError.text.trim() ? (
                <details>
                  <summary>详细信息</summary>
                  <pre className="tool-pre">{withHiddenSecrets(state.error.rawError ?? shownError.text)}</pre>
                </details>
              ) : null}
              <span className="spacer" />
              {lastUser && !running ? (
                <button type="button" className="btn" onClick={() => void retry()} data-testid="retry">
                  重试
                </button>
              ) : null}
              <button type="button" className="btn" onClick={() => dispatch({ type: "dismiss-error" })}>
                关闭
              </button>
            </div>
          ) : null}
          {notice ? (
            <div className="banner banner-warn" role="alert" data-testid="chat-notice">
              <span>{notice}</span>
              <span className="spacer" />
              <button type="button" className="btn" onClick={() => setNotice(null)}>
                关闭
              </button>
            </div>
          ) : null}
          <div className="turn-line">
          <div className="turn-status" role="status" aria-live="polite" data-testid="turn-status">
            {!online ? t("networkDown") : turnLineText({
              stopping: state.stopping,
              running,
              stage: state.stage,
              outcome: state.outcome,
              streamed: !!newestRun?.text,
              retries: newestRun?.retries ?? 0,
              retryReason: newestRun?.retryReason ?? null,
            })}
            {online && running && state.heartbeat ? ` · 已用时 ${seconds(state.heartbeat.turnElapsedMs)}` : ""}
          </div>
          <button type="button" className="btn btn-small sheet-toggle" onClick={() => setSheetOpen(true)} data-testid="open-sheet">
            文件
          </button>
          </div>
          <PendingStrip
            items={state.pending}
            onWithdraw={async (runId) => {
              try {
                await chatApi.cancelRun(runId);
              } catch (error) {
                setNotice(errorText(error));
              }
              void resync();
            }}
          />
          <Composer
            ref={composer}
            conversationId={conversationId}
            running={running}
            stopping={state.stopping}
            stopDisabled={!online}
            onSend={send}
            onStop={onStop}
            modelPickerWanted={modelPickerWanted}
            onPickWorkspace={onPickWorkspace}
          />
        </div>
      </div>
      {sheetOpen ? <div className="sheet-backdrop" onClick={onCloseSheet} aria-hidden="true" /> : null}
      <SidePanel conversationId={conversationId} refresh={state.outcome} onAttach={onAttach} sheetOpen={sheetOpen} onCloseSheet={onCloseSheet} treeWanted={treeWanted} />
      <PreviewDialog source={state.preview} onClose={closePreview} />
    </div>
  );
  return <ConversationViewerProvider value={openPreview}>{chat}</ConversationViewerProvider>;
}

function LiveToolCards(props: { cards: ToolCard[] }) {
  return (
    <div className="msg msg-assistant">
      <div className="bubble bubble-assistant">
        {props.cards.map((card) => (
          <ToolCardView key={card.toolCallId} card={card} />
        ))}
      </div>
    </div>
  );
}

function PendingStrip(props: { items: unknown[]; onWithdraw: (runId: string) => Promise<void> }) {
  if (props.items.length === 0) return null;
  return (
    <ul className="pending-strip" aria-label="排队中的消息" data-testid="pending-strip">
      {props.items.map((item, i) => {
        const r = rec(item);
        const id = str(r?.id) ?? "";
        // A message from an IM chat names its platform, directly or under "im".
        const from = (v: unknown) => str(rec(v)?.platform) ?? str(rec(rec(v)?.im)?.platform);
        const im = from(r?.origin) ?? from(r?.outputBinding);
        return (
          <li key={id || i} className="pending-item" data-testid="pending-item">
            <span className="chip">{im ? `排队中 · ${im}` : "排队中"}</span>
            <span className="pending-text">{str(r?.text) ?? ""}</span>
            {id ? (
              <button type="button" className="btn btn-small" onClick={() => void props.onWithdraw(id)}>
                撤回
              </button>
            ) : null}
          </li>
        );
      })}
    </ul>
  );
}

// The input of a call: from its live card, else from the stored step that made it.
function callInput(messages: ClientMessage[], tools: Record<string, ToolCard>, id: string): unknown {
  const live = tools[id]?.input;
  if (live !== undefined && live !== null) return live;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const call = messages[i].toolCalls?.map(rec).find((c) => str(c?.id) === id);
    if (call) return call.arguments ?? call.input ?? null;
  }
  return null;
}

// What a stored user message sends when it goes again: the user's own words and attachments.
function resendable(m: ClientMessage): { content: string; attachments: Attachment[] } {
  const c = rec(m.content);
  const content = visibleUserText(typeof m.content === "string" ? m.content : (str(c?.text) ?? ""));
  const attachments = storedAttachments(m.content).map(attachmentFromStored).filter((a): a is Attachment => a !== null);
  return { content, attachments };
}

function lastTurnStart(messages: ClientMessage[]): string | null {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (m.role === "user" && m.subtype !== "meta" && m.isCompactSummary !== true) return m.id;
  }
  return null;
}

function lastUserMessage(messages: ClientMessage[]): { content: string; attachments: Attachment[] } | null {
  const id = lastTurnStart(messages);
  const m = id === null ? undefined : messages.find((x) => x.id === id);
  return m ? resendable(m) : null;
}

const GONE = "待处理的权限请求不存在或不属于该对话";

async function decide(
  conversationId: string,
  toolCallId: string,
  kind: "approve" | "deny",
  body: Record<string, unknown>,
  dispatch: (a: ChatAction) => void,
  resync: () => Promise<void>,
  setNotice: (s: string | null) => void,
): Promise<void> {
  try {
    if (kind === "approve") await chatApi.approve(conversationId, toolCallId, body);
    else await chatApi.deny(conversationId, toolCallId, body);
    dispatch({ type: "permission-gone", toolCallId });
  } catch (error) {
    if (error instanceof ApiRequestError && error.failure.message === GONE) {
      dispatch({ type: "permission-gone", toolCallId });
      void resync();
      return;
    }
    setNotice(errorText(error));
  }
}
