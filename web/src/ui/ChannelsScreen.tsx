// The Channels screen: one card per IM platform (configured, enabled, connection, last error, the masked
// secret) with its switch, deletion and secret reveal; registration by QR code or device code, polled at
// the interval the server gives until the code lapses; the IM conversations the channels know. Channel
// states arrive as "channel:platform-state" frames and the restore at start as "job:updated".
import { useCallback, useEffect, useRef, useState } from "react";
import { apiRequest, segment } from "../api/client";
import { ApiRequestError } from "../api/errors";
import { subscribeSocket } from "../events/bus";
import {
  connectionLabel,
  groupConversations,
  hasSecret,
  HeardStates,
  isChannelView,
  platformName,
  registersByCode,
  registrationQrText,
  registrationQrSecondsLeft,
  replaceView,
  secondsLeft,
  sendsFailing,
  type ChannelConversation,
  type ChannelPlatform,
  type ChannelView,
  type RegistrationStart,
  type RegistrationStatus,
} from "../state/channels";
import { ChannelError } from "./channels/ChannelError";
import { channelPanel } from "./channels/panels";
import { ConfirmDelete, Dialog } from "./Dialog";
import { failureText } from "./ErrorBanner";
import { QrCode } from "./QrCode";
import "../styles/channels.css";

function message(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

// A platform's entry of a per-platform record: only its own, since a platform's id is the server's text.
function entryOf<T>(record: Partial<Record<ChannelPlatform, T>>, platform: ChannelPlatform): T | undefined {
  return Object.hasOwn(record, platform) ? record[platform] : undefined;
}

interface RestoreJob {
  status: string;
  error: string | null;
}

export function ChannelsScreen(props: { onClose: () => void }) {
  const [views, setViews] = useState<ChannelView[] | null>(null);
  const [conversations, setConversations] = useState<ChannelConversation[]>([]);
  const [listError, setListError] = useState<string | null>(null);
  const [cardError, setCardError] = useState<Partial<Record<ChannelPlatform, string>>>({});
  const [busy, setBusy] = useState<Set<ChannelPlatform>>(new Set());
  const [secrets, setSecrets] = useState<Partial<Record<ChannelPlatform, string>>>({});
  const [removing, setRemoving] = useState<ChannelPlatform | null>(null);
  const [registering, setRegistering] = useState<ChannelPlatform | null>(null);
  const [restore, setRestore] = useState<RestoreJob | null>(null);
  const heard = useRef(new HeardStates());

  const load = useCallback(async () => {
    try {
      const mark = heard.current.mark();
      const list = await apiRequest<ChannelView[]>("GET", "/api/v1/channels");
      setViews(heard.current.merge(list, mark));
      setListError(null);
    } catch (e) {
      setListError(message(e));
    }
    try {
      setConversations(await apiRequest<ChannelConversation[]>("GET", "/api/v1/channels/conversations"));
    } catch {
      // The cards say what is wrong; the list stays as it was.
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(
    () =>
      subscribeSocket({
        onOpen: () => void load(),
        onFrame: (_epoch, frame) => {
          const payload = frame.payload as Record<string, unknown> | null;
          if (frame.type === "channel:platform-state" && payload && isChannelView(payload.state)) {
            const view = payload.state;
            heard.current.hear(view);
            setViews((list) => replaceView(list, view));
          } else if (frame.type === "job:updated" && payload && payload.kind === "connector-restore") {
            setRestore({ status: String(payload.status), error: typeof payload.error === "string" ? payload.error : null });
            if (payload.status === "succeeded" || payload.status === "failed") void load();
          }
        },
      }),
    [load],
  );

  async function act(platform: ChannelPlatform, work: () => Promise<void>) {
    setBusy((b) => new Set(b).add(platform));
    setCardError((e) => ({ ...e, [platform]: undefined }));
    try {
      await work();
    } catch (e) {
      setCardError((errors) => ({ ...errors, [platform]: message(e) }));
    } finally {
      setBusy((b) => {
        const next = new Set(b);
        next.delete(platform);
        return next;
      });
      await load();
    }
  }

  const setEnabled = (platform: ChannelPlatform, enabled: boolean) => {
    // The switch moves at once; the answer (or the reload after a refusal) settles it.
    setViews((list) => (list ? list.map((v) => (v.platform === platform ? { ...v, enabled } : v)) : list));
    return act(platform, async () => {
      const view = await apiRequest<ChannelView>("PATCH", `/api/v1/channels/${segment(platform)}/enabled`, { enabled });
      if (isChannelView(view)) setViews((list) => replaceView(list, view));
    });
  };
  const remove = (platform: ChannelPlatform) =>
    act(platform, async () => {
      setRemoving(null);
      await apiRequest<ChannelView>("DELETE", `/api/v1/channels/${segment(platform)}`);
      setSecrets((s) => ({ ...s, [platform]: undefined }));
    });
  const reveal = (platform: ChannelPlatform) =>
    act(platform, async () => {
      const secret = await apiRequest<string>("POST", `/api/v1/channels/${segment(platform)}/secret/reveal`);
      setSecrets((s) => ({ ...s, [platform]: secret }));
    });

  return (
    <main className="main settings" aria-label="IM 频道" data-testid="channels-view">
      <div className="settings-head">
        <h2>IM 频道</h2>
        <button type="button" className="btn" onClick={props.onClose}>
          返回对话
        </button>
      </div>
      {restore && restore.status !== "succeeded" ? (
        restore.status === "failed" ? (
          <div data-testid="channels-restore" role="status">
            <ChannelError raw={`恢复连接时出错：${restore.error ?? ""}`} />
          </div>
        ) : (
          <p className="muted" data-testid="channels-restore" role="status">
            正在恢复频道连接…
          </p>
        )
      ) : null}
      {listError ? <ChannelError raw={listError} alert /> : null}
      {views === null && !listError ? <p className="muted">正在加载…</p> : null}
      <ul className="gallery channel-cards">
        {(views ?? []).map((view) => {
          const panel = channelPanel(view.platform);
          const Panel = panel?.component;
          const name = platformName(view.platform, views);
          const working = busy.has(view.platform);
          const secret = entryOf(secrets, view.platform);
          const failure = entryOf(cardError, view.platform);
          return (
            <li key={view.platform} className="card channel-card" data-testid={`channel-${view.platform}`} data-connection={view.connection}>
              <h3>{name}</h3>
              <p>
                <span
                  className={`status status-${sendsFailing(view) ? "sendFailing" : view.connection}`}
                  data-testid="channel-connection"
                >
                  {connectionLabel(view)}
                </span>
              </p>
              {view.lastError ? <ChannelError raw={view.lastError} testId="channel-last-error" /> : null}
              {view.answersWaiting ? (
                <p className="channel-waiting" data-testid="channel-answers-waiting">
                  {view.answersWaiting} 条回复等待平台恢复后发送
                </p>
              ) : null}
              {view.config ? (
                <dl className="channel-config">
                  <dt>应用标识</dt>
                  <dd>{view.config.appKey}</dd>
                  {hasSecret(view) ? (
                    <>
                      <dt>密钥</dt>
                      <dd data-testid="channel-secret">{secret ?? view.config.appSecretMasked}</dd>
                    </>
                  ) : null}
                </dl>
              ) : null}
              <div className="card-actions">
                {view.configured ? (
                  <label className="switch">
                    <input
                      type="checkbox"
                      role="switch"
                      aria-label={`启用${name}`}
                      checked={view.enabled}
                      disabled={working}
                      onChange={(e) => void setEnabled(view.platform, e.target.checked)}
                    />
                    启用
                  </label>
                ) : null}
                {view.config && hasSecret(view) && secret === undefined ? (
                  <button type="button" className="btn" disabled={working} onClick={() => void reveal(view.platform)}>
                    查看密钥
                  </button>
                ) : null}
                {view.config && hasSecret(view) && secret !== undefined ? (
                  <button type="button" className="btn" onClick={() => setSecrets((s) => ({ ...s, [view.platform]: undefined }))}>
                    隐藏密钥
                  </button>
                ) : null}
                {registersByCode(view, panel?.registers) ? (
                  <button type="button" className="btn" disabled={working} onClick={() => setRegistering(view.platform)}>
                    {view.configured ? "重新注册" : "扫码注册"}
                  </button>
                ) : null}
                {view.configured ? (
                  <button type="button" className="btn btn-danger" disabled={working} onClick={() => setRemoving(view.platform)}>
                    删除
                  </button>
                ) : null}
              </div>
              {failure ? <ChannelError raw={failure} alert testId="channel-card-error" /> : null}
              {Panel ? <Panel view={view} onChanged={() => void load()} onRegister={() => setRegistering(view.platform)} /> : null}
            </li>
          );
        })}
      </ul>
      <section className="settings-section" aria-label="IM 会话">
        <h3>IM 会话</h3>
        {conversations.length === 0 ? <p className="muted">还没有来自 IM 频道的会话。</p> : null}
        {groupConversations(conversations).map(([platform, list]) => (
          <div key={platform} data-testid={`channel-conversations-${platform}`}>
            <h4>{platformName(platform, views)}</h4>
            <ul className="channel-conversations">
              {list.map((c) => (
                <li key={c.sessionId}>
                  {c.displayName} <span className="muted">({c.conversationType === "group" ? "群聊" : "私聊"})</span>
                </li>
              ))}
            </ul>
          </div>
        ))}
      </section>
      <ConfirmDelete
        title="删除频道"
        what="删除后该频道的配置和密钥会被移除，已有的会话保留。"
        name={removing ? platformName(removing, views) : null}
        onCancel={() => setRemoving(null)}
        onConfirm={() => removing && void remove(removing)}
      />
      {registering ? (
        <RegistrationDialog
          platform={registering}
          name={platformName(registering, views)}
          onClose={() => {
            setRegistering(null);
            void load();
          }}
        />
      ) : null}
    </main>
  );
}

// Starts the platform's registration, shows its code and polls until it succeeds, fails or lapses.
function RegistrationDialog(props: { platform: ChannelPlatform; name: string; onClose: () => void }) {
  const [start, setStart] = useState<RegistrationStart | null>(null);
  const [status, setStatus] = useState<RegistrationStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const startedAt = useRef(0);

  useEffect(() => {
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async (begun: RegistrationStart) => {
      if (cancelled) return;
      if (secondsLeft(begun, startedAt.current, Date.now()) <= 0) {
        setError("注册码已过期，请重新开始。");
        return;
      }
      try {
        const got = await apiRequest<RegistrationStatus>(
          "POST",
          `/api/v1/channels/${segment(props.platform)}/registration/${segment(begun.deviceCode)}/poll`,
        );
        if (cancelled) return;
        setStatus(got);
        if (got.state === "success" || got.state === "fail" || got.state === "expired") return;
      } catch (e) {
        if (cancelled) return;
        setError(message(e));
        return;
      }
      timer = setTimeout(() => void poll(begun), Math.max(1, begun.intervalSeconds) * 1000);
    };
    (async () => {
      try {
        const begun = await apiRequest<RegistrationStart>("POST", `/api/v1/channels/${segment(props.platform)}/registration`);
        if (cancelled) return;
        startedAt.current = Date.now();
        setStart(begun);
        timer = setTimeout(() => void poll(begun), Math.max(1, begun.intervalSeconds) * 1000);
      } catch (e) {
        if (!cancelled) setError(message(e));
      }
    })();
    const clock = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      cancelled = true;
      if (timer) clearTimeout(timer);
      clearInterval(clock);
    };
  }, [props.platform]);

  const qr = start ? registrationQrText(start, status) : null;
  const qrLeft = start ? registrationQrSecondsLeft(start, status) : null;
  const done = status?.state === "success";
  // WhatsApp's code comes from its service: until one is shown nothing counts down, and a reason without a
  // code is said instead.
  const waitingQr = start?.source === "whatsapp_web" && !qr;
  const qrMissingReason = waitingQr && status?.failReason && !status.failReason.includes('"qr"') ? status.failReason : null;
  return (
    <Dialog open title={`注册${props.name}`} onClose={props.onClose}>
      <div data-testid="channel-registration">
        {error ? <ChannelError raw={error} alert /> : null}
        {!start && !error ? <p className="muted">正在获取注册码…</p> : null}
        {start && !done ? (
          <>
            {qr ? <QrCode text={qr} label="注册二维码" /> : <p className="muted">正在等待二维码…</p>}
            {qrMissingReason ? <ChannelError raw={`没有拿到二维码：${qrMissingReason}`} testId="channel-qr-missing" /> : null}
            {qrLeft !== null ? (
              <p className="muted" data-testid="channel-qr-left">
                二维码 {qrLeft} 秒内有效
              </p>
            ) : null}
            {start.userCode ? (
              <p>
                验证码：<strong data-testid="channel-user-code">{start.userCode}</strong>
              </p>
            ) : null}
            {start.verificationUriComplete ? (
              <p>
                <a href={start.verificationUriComplete} target="_blank" rel="noreferrer">
                  在浏览器中打开
                </a>
              </p>
            ) : null}
            {waitingQr ? null : (
              <p className="muted" data-testid="channel-registration-left">
                剩余 {secondsLeft(start, startedAt.current, now)} 秒
              </p>
            )}
          </>
        ) : null}
        {status && status.state !== "waiting" && status.state !== "success" ? (
          status.state === "expired" ? (
            <p className="form-error">{waitingQr ? "没有拿到二维码，请检查 WhatsApp 服务后重新开始。" : "注册码已过期，请重新开始。"}</p>
          ) : (
            <ChannelError raw={`注册未完成：${status.failReason ?? status.state}`} />
          )
        ) : null}
        {done ? <p role="status">注册成功，频道已启动。</p> : null}
        <div className="dialog-buttons">
          <button type="button" className="btn" onClick={props.onClose}>
            关闭
          </button>
        </div>
      </div>
    </Dialog>
  );
}
