// The WeChat card's QR login: start the scan, poll at the given interval, "scanned", a replaced code,
// expiry with a retry, and success with the bound bot. An expired bot session (needsReauth) asks for a new
// scan.
import { useCallback, useEffect, useRef, useState } from "react";
import { apiRequest, segment } from "../../api/client";
import { QrCode } from "../QrCode";
import type { ChannelPanelProps } from "./panel_props";
import { wechatLoginStep, type RegistrationPollAnswer, type WechatRegistrationStart } from "./wechat_login";
import { ChannelError } from "./ChannelError";

type Login =
  | { phase: "idle" }
  | { phase: "scanning"; qrUrl: string; scanned: boolean }
  | { phase: "expired" }
  | { phase: "failed"; message: string }
  | { phase: "bound"; botId: string };

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function WechatPanel(props: ChannelPanelProps) {
  const [login, setLogin] = useState<Login>({ phase: "idle" });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const { onChanged } = props;
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const poll = useCallback(
    (deviceCode: string, interval: number) => {
      timer.current = setTimeout(async () => {
        try {
          const answer = await apiRequest<RegistrationPollAnswer>(
            "POST",
            `/api/v1/channels/wechat/registration/${segment(deviceCode)}/poll`,
          );
          const step = wechatLoginStep(answer);
          if (step.kind === "success") {
            setLogin({ phase: "bound", botId: step.botId });
            onChanged();
            return;
          }
          if (step.kind === "expired") return setLogin({ phase: "expired" });
          if (step.kind === "failed") return setLogin({ phase: "failed", message: step.message });
          if (step.kind === "refresh") {
            setLogin({ phase: "scanning", qrUrl: step.qrUrl, scanned: false });
            return poll(step.deviceCode, interval);  // the old code is gone: poll the new one
          }
          if (step.kind === "scanned") setLogin((l) => (l.phase === "scanning" ? { ...l, scanned: true } : l));
          poll(deviceCode, interval);
        } catch (error) {
          setLogin({ phase: "failed", message: errorText(error) });
        }
      }, interval * 1000);
    },
    [onChanged],
  );

  async function startScan() {
    if (timer.current) clearTimeout(timer.current);
    setLogin({ phase: "idle" });
    try {
      const start = await apiRequest<WechatRegistrationStart>("POST", "/api/v1/channels/wechat/registration");
      setLogin({ phase: "scanning", qrUrl: start.verificationUriComplete, scanned: false });
      poll(start.deviceCode, Math.max(1, start.intervalSeconds || 2));
    } catch (error) {
      setLogin({ phase: "failed", message: errorText(error) });
    }
  }

  const label =
    login.phase === "expired" || login.phase === "failed"
      ? "重试"
      : props.view.connection === "needsReauth" || props.view.configured
        ? "重新扫码"
        : "扫码登录";
  return (
    <div className="channel-login" data-testid="wechat-login" data-phase={login.phase}>
      {login.phase === "scanning" ? (
        <>
          <QrCode text={login.qrUrl} label="微信登录二维码" />
          <p className="muted" data-testid="wechat-login-hint">
            {login.scanned ? "已扫码，请在手机上确认登录" : "请用微信扫码登录"}
          </p>
        </>
      ) : null}
      {login.phase === "expired" ? <p className="form-error">二维码已过期，请重试。</p> : null}
      {login.phase === "failed" ? <ChannelError raw={login.message} /> : null}
      {login.phase === "bound" ? <p className="muted">已绑定 {login.botId}</p> : null}
      {login.phase !== "scanning" ? (
        <button type="button" className="btn" onClick={() => void startScan()}>
          {label}
        </button>
      ) : null}
    </div>
  );
}
