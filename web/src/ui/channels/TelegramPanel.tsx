// The Telegram card's panel on the Channels screen: the bot token form, pairing a user (the code, a QR code
// of the deep link and its 300 s countdown), the pending requests with approve and reject, and the allowed
// users with remove. It reloads on "channel:platform-state" and shows "channel:message" as a notice.
import { useCallback, useEffect, useState } from "react";
import { apiRequest, segment } from "../../api/client";
import { ApiRequestError } from "../../api/errors";
import { subscribeSocket } from "../../events/bus";
import { failureText } from "../ErrorBanner";
import { QrCode } from "../QrCode";
import type { ChannelPanelProps } from "./panel_props";
import { ChannelError } from "./ChannelError";

interface Pairing {
  botUsername: string;
  code: string;
  deepLink: string;
  expiresInSeconds: number;
}
interface PendingPairing {
  code: string;
  userId: number;
  firstName: string;
  username: string | null;
  requestedAt: string;
}
interface PairedUser {
  userId: number;
  firstName: string;
  username: string | null;
}

function message(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

function who(user: { firstName: string; username: string | null; userId: number }): string {
  return user.username ? `${user.firstName} (@${user.username})` : `${user.firstName} (${user.userId})`;
}

export function TelegramPanel(props: ChannelPanelProps) {
  const { onChanged } = props;
  const [token, setToken] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [pairing, setPairing] = useState<Pairing | null>(null);
  const [left, setLeft] = useState(0);
  const [pending, setPending] = useState<PendingPairing[]>([]);
  const [users, setUsers] = useState<PairedUser[]>([]);

  const reload = useCallback(async () => {
    try {
      setUsers(await apiRequest<PairedUser[]>("GET", "/api/v1/channels/telegram/pairings/users"));
    } catch (e) {
      setError(message(e));
    }
  }, []);

  const reloadPending = useCallback(async () => {
    try {
      setPending(await apiRequest<PendingPairing[]>("GET", "/api/v1/channels/telegram/pairings/pending"));
    } catch {
      setPending([]);
    }
  }, []);

  useEffect(() => {
    void reload();
    return subscribeSocket({
      onOpen: () => undefined,
      onFrame: (_epoch, frame) => {
        const payload = frame.payload as Record<string, unknown> | null;
        if (frame.event === "channel:platform-state") {
          const state = payload?.state as { platform?: string } | undefined;
          if (state?.platform === "telegram") void reload();
        } else if (frame.event === "channel:message" && payload?.platform === "telegram") {
          setNotice(`${String(payload.senderNick ?? "")}：${String(payload.textPreview ?? "")}`);
        }
      },
    });
  }, [reload]);

  // While a code is shown: the countdown, and the requests that arrive for it.
  useEffect(() => {
    if (!pairing) return;
    const started = Date.now();
    const tick = window.setInterval(() => {
      const rest = Math.max(0, pairing.expiresInSeconds - Math.floor((Date.now() - started) / 1000));
      setLeft(rest);
      if (rest === 0) setPairing(null);
    }, 1000);
    const poll = window.setInterval(() => void reloadPending(), 2000);
    return () => {
      window.clearInterval(tick);
      window.clearInterval(poll);
    };
  }, [pairing, reloadPending]);

  async function saveToken() {
    setSaving(true);
    setError(null);
    try {
      await apiRequest<unknown>("POST", "/api/v1/channels/telegram/config", { token });
      setToken("");
      onChanged();
      await reload();
    } catch (e) {
      setError(message(e));
    } finally {
      setSaving(false);
    }
  }

  async function pair() {
    setError(null);
    try {
      const next = await apiRequest<Pairing>("POST", "/api/v1/channels/telegram/pairing");
      setPairing(next);
      setLeft(next.expiresInSeconds);
      await reloadPending();
    } catch (e) {
      setError(message(e));
    }
  }

  async function act(method: string, path: string) {
    setError(null);
    try {
      await apiRequest<unknown>(method, path);
    } catch (e) {
      setError(message(e));
    }
    await Promise.all([reloadPending(), reload()]);
  }

  return (
    <section className="channel-panel" aria-label="Telegram 设置" data-testid="telegram-panel">
      <form
        className="field"
        onSubmit={(e) => {
          e.preventDefault();
          void saveToken();
        }}
      >
        <span>机器人令牌（Bot Token）</span>
        <input data-testid="telegram-token" type="password" value={token} autoComplete="off" onChange={(e) => setToken(e.target.value)} />
        <button type="submit" className="btn btn-primary" disabled={saving || token.trim() === ""} data-testid="telegram-save">
          {saving ? "正在验证…" : "保存"}
        </button>
      </form>
      {error ? <ChannelError raw={error} alert testId="telegram-error" /> : null}
      {notice ? (
        <p className="settings-ok" role="status" data-testid="telegram-notice">
          {notice}
        </p>
      ) : null}

      <div className="settings-actions">
        <button type="button" className="btn" onClick={() => void pair()} data-testid="telegram-pair">
          配对用户
        </button>
      </div>
      {pairing ? (
        <div className="telegram-pairing" data-testid="telegram-pairing">
          <p>
            配对码 <strong data-testid="telegram-code">{pairing.code}</strong>，剩余 <span data-testid="telegram-countdown">{left}</span> 秒
          </p>
          <QrCode text={pairing.deepLink} label="Telegram 配对二维码" size={160} />
          <p className="muted">
            用 Telegram 扫码，或向 @{pairing.botUsername} 发送 /start {pairing.code}
          </p>
        </div>
      ) : null}

      <h4>待批准</h4>
      {pending.length === 0 ? <p className="muted">暂无请求</p> : null}
      <ul data-testid="telegram-pending">
        {pending.map((p) => (
          <li key={p.code}>
            {who(p)}
            <button type="button" className="btn" onClick={() => void act("POST", `/api/v1/channels/telegram/pairings/${segment(p.code)}/approve`)}>
              批准
            </button>
            <button type="button" className="btn" onClick={() => void act("DELETE", `/api/v1/channels/telegram/pairings/${segment(p.code)}`)}>
              拒绝
            </button>
          </li>
        ))}
      </ul>

      <h4>已允许的用户</h4>
      {users.length === 0 ? <p className="muted">暂无用户</p> : null}
      <ul data-testid="telegram-users">
        {users.map((u) => (
          <li key={u.userId}>
            {who(u)}
            <button type="button" className="btn" onClick={() => void act("DELETE", `/api/v1/channels/telegram/users/${u.userId}`)}>
              移除
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
