// The WeCom card's setup: the AI bot's id, secret and display name typed in, or "扫码创建": the
// registration service's authorisation page shown as a QR code, polled every intervalSeconds up to
// expiresInSeconds, its new bot then stored the same way.
import { useEffect, useRef, useState } from "react";
import { apiRequest, segment } from "../../api/client";
import { QrCode } from "../QrCode";
import type { ChannelPanelProps } from "./panel_props";
import { ChannelError } from "./ChannelError";

interface WecomScanStart {
  scode: string;
  authUrl: string;
  intervalSeconds: number;
  expiresInSeconds: number;
}
interface WecomScanPoll {
  state: string;
  botId: string | null;
  secret: string | null;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function WecomPanel(props: ChannelPanelProps) {
  const [botId, setBotId] = useState("");
  const [secret, setSecret] = useState("");
  const [displayName, setDisplayName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [scan, setScan] = useState<{ authUrl: string } | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  async function save(id: string, key: string, name: string | null) {
    setSaving(true);
    setError(null);
    try {
      await apiRequest("POST", "/api/v1/channels/wecom/config", { botId: id, secret: key, displayName: name });
      // No reload here: the start's "channel:platform-state" events carry the card's views, and a list read
      // now could land after the connected one and show a state already gone.
      setSecret("");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  }

  async function startScan() {
    if (timer.current) clearTimeout(timer.current);
    setError(null);
    setNote(null);
    try {
      const start = await apiRequest<WecomScanStart>("POST", "/api/v1/channels/wecom/registration/scan");
      const deadline = Date.now() + start.expiresInSeconds * 1000;
      setScan({ authUrl: start.authUrl });
      const poll = () => {
        timer.current = setTimeout(async () => {
          if (Date.now() >= deadline) {
            setScan(null);
            setNote("二维码已过期，请重新扫码创建。");
            return;
          }
          try {
            const got = await apiRequest<WecomScanPoll>(
              "POST",
              `/api/v1/channels/wecom/registration/scan/${segment(start.scode)}/poll`,
            );
            if (got.state === "success" && got.botId && got.secret) {
              setScan(null);
              setNote(`已创建机器人 ${got.botId}`);
              await save(got.botId, got.secret, displayName.trim() || null);
              return;
            }
            poll();
          } catch (e) {
            setScan(null);
            setError(errorText(e));
          }
        }, Math.max(1, start.intervalSeconds) * 1000);
      };
      poll();
    } catch (e) {
      setError(errorText(e));
    }
  }

  return (
    <div className="channel-login" data-testid="wecom-setup">
      <form
        className="channel-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save(botId, secret, displayName.trim() || null);
        }}
      >
        <label>
          机器人 ID
          <input value={botId} onChange={(e) => setBotId(e.target.value)} autoComplete="off" />
        </label>
        <label>
          机器人密钥（Secret）
          <input type="password" value={secret} onChange={(e) => setSecret(e.target.value)} autoComplete="off" />
        </label>
        <label>
          显示名称
          <input value={displayName} onChange={(e) => setDisplayName(e.target.value)} autoComplete="off" />
        </label>
        <div className="card-actions">
          <button type="submit" className="btn" disabled={saving}>
            {props.view.configured ? "更新配置" : "保存并连接"}
          </button>
          <button type="button" className="btn" disabled={saving || scan !== null} onClick={() => void startScan()}>
            扫码创建
          </button>
        </div>
      </form>
      {scan ? (
        <>
          <QrCode text={scan.authUrl} label="企业微信创建机器人二维码" />
          <p className="muted">请用企业微信扫码，确认创建机器人</p>
        </>
      ) : null}
      {note ? <p className="muted">{note}</p> : null}
      {error ? <ChannelError raw={error} alert /> : null}
    </div>
  );
}
