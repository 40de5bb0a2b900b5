// WhatsApp's own part of its card: the paired account, the allow list (one number per line: nobody can
// write to the agent until one is added), and what to do after a logout or another device took over.
import { useCallback, useEffect, useState } from "react";
import { apiRequest } from "../../api/client";
import { ApiRequestError } from "../../api/errors";
import { allowListText, parseAllowList, type RegistrationStatus } from "../../state/channels";
import { failureText } from "../ErrorBanner";
import type { ChannelPanelProps } from "./panel_props";
import { ChannelError } from "./ChannelError";
import { channelErrorView } from "./channel_errors";

function message(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

export function WhatsappPanel(props: ChannelPanelProps) {
  const [stored, setStored] = useState<string[] | null>(null);
  const [draft, setDraft] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [account, setAccount] = useState<{ jid: string; pushName: string } | null>(null);

  const load = useCallback(async () => {
    try {
      const list = await apiRequest<string[] | null>("GET", "/api/v1/channels/whatsapp/allow-from");
      setStored(list);
      setDraft(allowListText(list ?? []));
      setError(null);
    } catch (e) {
      setError(message(e));
    }
  }, []);

  useEffect(() => {
    if (props.view.configured) void load();
    else setStored(null);
  }, [load, props.view.configured]);

  // The paired account, as the running channel reports it.
  const running = props.view.connection === "connected";
  useEffect(() => {
    if (!running) return;
    let cancelled = false;
    apiRequest<RegistrationStatus>("POST", "/api/v1/channels/whatsapp/registration/whatsapp/poll")
      .then((status) => {
        if (cancelled || status.state !== "success" || !status.failReason) return;
        const paired = JSON.parse(status.failReason) as { jid?: string; push_name?: string };
        if (paired.jid) setAccount({ jid: paired.jid, pushName: paired.push_name ?? "" });
      })
      .catch(() => undefined);
    return () => {
      cancelled = true;
    };
  }, [running]);

  async function save() {
    setSaved(false);
    try {
      await apiRequest<null>("PUT", "/api/v1/channels/whatsapp/allow-from", { allowFrom: parseAllowList(draft) });
      setSaved(true);
      await load();
    } catch (e) {
      setError(message(e));
    }
  }

  const lost = props.view.connection === "needsReauth";
  return (
    <div className="channel-panel" data-testid="whatsapp-panel">
      {account && running ? (
        <p data-testid="whatsapp-account">
          已配对：{account.pushName} <span className="muted">{account.jid}</span>
        </p>
      ) : null}
      {lost ? (
        <p className="form-error" data-testid="whatsapp-lost">
          {props.view.lastError ? channelErrorView(props.view.lastError).text.replace(/[，。].*$/, "") : "WhatsApp 已断开"}
          ，请点击“重新注册”重新扫码配对。
        </p>
      ) : null}
      {stored !== null ? (
        <>
          <label htmlFor="whatsapp-allow-from">允许对话的号码（每行一个）</label>
          <textarea id="whatsapp-allow-from" rows={3} value={draft} onChange={(e) => setDraft(e.target.value)} />
          {stored.length === 0 ? <p className="muted" data-testid="whatsapp-allow-empty">在添加号码之前，任何人都不能给数字员工发消息。</p> : null}
          <button type="button" className="btn" onClick={() => void save()}>
            保存号码
          </button>
          {saved ? <span className="muted"> 已保存</span> : null}
        </>
      ) : null}
      {error ? <ChannelError raw={error} alert /> : null}
    </div>
  );
}
