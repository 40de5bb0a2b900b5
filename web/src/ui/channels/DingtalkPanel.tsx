// The DingTalk card's panel on the Channels screen: the bot greets the user it is bound to; a binding
// without the user's identity offers a new registration instead.
import { useState } from "react";
import { apiRequest } from "../../api/client";
import { ApiRequestError } from "../../api/errors";
import { failureText } from "../ErrorBanner";
import type { ChannelPanelProps } from "./panel_props";
import { ChannelError } from "./ChannelError";

interface GreetingAnswer {
  status: "sent" | "rebindRequired";
}

export function DingtalkPanel(props: ChannelPanelProps) {
  const { view, onRegister } = props;
  const [sending, setSending] = useState(false);
  const [answer, setAnswer] = useState<GreetingAnswer["status"] | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (!view.configured) return null;

  async function greet() {
    setSending(true);
    setError(null);
    setAnswer(null);
    try {
      const got = await apiRequest<GreetingAnswer>("POST", "/api/v1/channels/dingtalk/greeting");
      setAnswer(got.status);
    } catch (e) {
      setError(e instanceof ApiRequestError ? failureText(e.failure) : String(e));
    } finally {
      setSending(false);
    }
  }

  return (
    <div className="channel-panel" data-testid="dingtalk-greeting">
      <button type="button" className="btn" disabled={sending} onClick={() => void greet()}>
        {sending ? "正在发送…" : "发送问候"}
      </button>
      {answer === "sent" ? (
        <p className="muted" role="status">
          问候已发送
        </p>
      ) : null}
      {answer === "rebindRequired" ? (
        <p className="form-error" role="alert">
          当前绑定缺少接收人信息，请重新注册钉钉机器人。
          {onRegister ? (
            <button type="button" className="btn" onClick={onRegister}>
              重新注册
            </button>
          ) : null}
        </p>
      ) : null}
      {error ? <ChannelError raw={error} alert /> : null}
    </div>
  );
}
