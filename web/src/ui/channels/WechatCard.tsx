// The WeChat channel's card: the bound bot and its connection state (live from "channel:platform-state"),
// and the QR login: start, poll at the given interval, "scanned", a replaced code, expiry with a retry,
// and success with the bound bot. An expired bot session asks for a new scan.
import { useCallback, useEffect, useRef, useState } from "react";
import { apiRequest } from "../../api/client";
import { subscribeSocket } from "../../events/bus";
import { QrCode } from "../QrCode";
import {
  CONNECTION_TEXT,
  readChannelStatus,
  wechatLoginStep,
  type ChannelStatusView,
  type RegistrationPollAnswer,
  type WechatRegistrationStart,
} from "./wechat_login";

type Login =
  | { phase: "idle" }
  | { phase: "scanning"; deviceCode: string; qrUrl: string; scanned: boolean; interval: number }
  | { phase: "expired" }
  | { phase: "failed"; message: string }
  | { phase: "bound"; botId: string };

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function WechatCard(props: { initial?: ChannelStatusView | null }) {
  const [status, setStatus] = useState<ChannelStatusView | null>(props.initial ?? null);
  const [login, setLogin] = useState<Login>({ phase: "idle" });
  const timer = useRef<number | null>(null);

  const load = useCallback(async () => {
    try {
      setStatus(readChannelStatus(await apiRequest<unknown>("GET", "/api/v1/channels/wechat"), "wechat"));
    } catch {
      // The list screen shows the channel routes' errors; the card keeps what it had.
    }
  }, []);
  useEffect(() => {
    void load();
    return subscribeSocket({
      onOpen: () => void load(),
      onFrame: (_epoch, frame) => {
        if (frame.event !== "channel:platform-state" && frame.type !== "channel:platform-state") return;
        const payload = frame.payload as { state?: unknown } | null;
        const view = readChannelStatus(payload?.state, "wechat");
        if (view) setStatus(view);
      },
    });
  }, [load]);
  useEffect(() => () => {
    if (timer.current !== null) window.clearTimeout(timer.current);
  }, []);

  const poll = useCallback((deviceCode: string, interval: number) => {
    timer.current = window.setTimeout(async () => {
      try {
        const answer = await apiRequest<RegistrationPollAnswer>(
          "POST",
          `/api/v1/channels/wechat/registration/${encodeURIComponent(deviceCode)}/poll`,
        );
        const step = wechatLoginStep(answer);
        if (step.kind === "success") {
          setLogin({ phase: "bound", botId: step.botId });
          void load();
          return;
        }
        if (step.kind === "expired") return setLogin({ phase: "expired" });
        if (step.kind === "failed") return setLogin({ phase: "failed", message: step.message });
        if (step.kind === "refresh") {
          setLogin({ phase: "scanning", deviceCode: step.deviceCode, qrUrl: step.qrUrl, scanned: false, interval });
          return poll(step.deviceCode, interval);
        }
        if (step.kind === "scanned")
          setLogin((l) => (l.phase === "scanning" ? { ...l, scanned: true } : l));
        poll(deviceCode, interval);
      } catch (error) {
        setLogin({ phase: "failed", message: errorText(error) });
      }
    }, interval * 1000);
  }, [load]);

  async function startScan() {
    if (timer.current !== null) window.clearTimeout(timer.current);
    try {
      const start = await apiRequest<WechatRegistrationStart>("POST", "/api/v1/channels/wechat/registration");
      const interval = Math.max(1, start.intervalSeconds || 2);
      setLogin({ phase: "scanning", deviceCode: start.deviceCode, qrUrl: start.verificationUriComplete, scanned: false, interval });
      poll(start.deviceCode, interval);
    } catch (error) {
      setLogin({ phase: "failed", message: errorText(error) });
    }
  }

  const connection = status?.connection ?? "unconfigured";
  const bot = status?.config?.robotCode;
  return (
    <section className="channel-card" data-platform="wechat" aria-label="微信">
      <h3>微信</h3>
      <p className="channel-state" data-state={connection}>
        {CONNECTION_TEXT[connection] ?? connection}
        {bot ? <span className="channel-bot"> · {bot}</span> : null}
      </p>
      {status?.lastError ? <p className="form-error channel-error">{status.lastError}</p> : null}
      {login.phase === "scanning" ? (
        <div className="channel-login">
          <QrCode text={login.qrUrl} label="微信登录二维码" />
          <p className="channel-login-hint">{login.scanned ? "已扫码，请在手机上确认登录" : "请用微信扫码登录"}</p>
        </div>
      ) : null}
      {login.phase === "expired" ? <p className="channel-login-hint">二维码已过期</p> : null}
      {login.phase === "failed" ? <p className="form-error">{login.message}</p> : null}
      {login.phase === "bound" ? <p className="channel-login-hint">已绑定 {login.botId}</p> : null}
      {login.phase !== "scanning" ? (
        <button type="button" onClick={() => void startScan()}>
          {login.phase === "expired" || login.phase === "failed"
            ? "重试"
            : connection === "needsReauth" || status?.configured
              ? "重新扫码"
              : "扫码登录"}
        </button>
      ) : null}
    </section>
  );
}
