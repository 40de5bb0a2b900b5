// The signed-out dialogs "注册" and "忘记密码": a code sent to the phone or the e-mail address, then the
// form sent as typed (the server trims and judges it). Errors show the server's text and its retry wait.
import { useState, type FormEvent } from "react";
import { api } from "../api/client";
import { ApiRequestError, type ApiFailure } from "../api/errors";
import { Dialog } from "./Dialog";
import { ErrorBanner } from "./ErrorBanner";

export function AccountFormDialog(props: { kind: "register" | "reset"; open: boolean; onClose: () => void; onDone: (message: string) => void }) {
  const register = props.kind === "register";
  const [method, setMethod] = useState<"phone" | "email">("phone");
  const [phone, setPhone] = useState("");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [name, setName] = useState("");
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [sent, setSent] = useState(false);
  // The last request for a code was accepted (cleared when another is asked for).
  const [codeSent, setCodeSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const prefix = `account-${props.kind}`;

  async function run(action: () => Promise<unknown>): Promise<boolean> {
    setBusy(true);
    setFailure(null);
    try {
      await action();
      return true;
    } catch (error) {
      setFailure(error instanceof ApiRequestError ? error.failure : null);
      return false;
    } finally {
      setBusy(false);
    }
  }

  async function sendCode() {
    setCodeSent(false);
    if (await run(() => api.sendVerificationCode(method, method === "phone" ? phone : email))) {
      setSent(true);
      setCodeSent(true);
    }
  }

  async function submit(event: FormEvent) {
    event.preventDefault();
    const form = { method, phone, email, code, password };
    const done = await run(() => (register ? api.register({ ...form, name }) : api.resetPassword(form)));
    if (done) {
      setPassword("");
      props.onDone(register ? "注册成功，请登录" : "密码已重置，请用新密码登录");
    }
  }

  return (
    <Dialog open={props.open} title={register ? "注册" : "忘记密码"} onClose={props.onClose}>
      <form onSubmit={submit} noValidate data-testid={`${prefix}-form`}>
        <div className="tabs" role="group" aria-label="验证方式">
          <button type="button" className="btn" aria-pressed={method === "phone"} onClick={() => setMethod("phone")}>
            手机号
          </button>
          <button type="button" className="btn" aria-pressed={method === "email"} onClick={() => setMethod("email")}>
            邮箱
          </button>
        </div>
        {method === "phone" ? (
          <div className="field">
            <label htmlFor={`${prefix}-phone`}>手机号</label>
            <input id={`${prefix}-phone`} type="tel" autoComplete="tel" value={phone} onChange={(e) => setPhone(e.target.value)} />
          </div>
        ) : (
          <div className="field">
            <label htmlFor={`${prefix}-email`}>邮箱</label>
            <input id={`${prefix}-email`} type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          </div>
        )}
        <div className="field">
          <label htmlFor={`${prefix}-code`}>验证码</label>
          <input id={`${prefix}-code`} type="text" inputMode="numeric" autoComplete="one-time-code" value={code} onChange={(e) => setCode(e.target.value)} />
          <button type="button" className="btn" disabled={busy} onClick={() => void sendCode()}>
            {sent ? "重新发送验证码" : "发送验证码"}
          </button>
          {codeSent ? (
            <p className="muted small" role="status" data-testid={`${prefix}-code-sent`}>
              验证码已发送
            </p>
          ) : null}
        </div>
        <div className="field">
          <label htmlFor={`${prefix}-password`}>{register ? "密码" : "新密码"}</label>
          <input id={`${prefix}-password`} type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </div>
        {register ? (
          <div className="field">
            <label htmlFor={`${prefix}-name`}>昵称（可选）</label>
            <input id={`${prefix}-name`} type="text" autoComplete="nickname" value={name} onChange={(e) => setName(e.target.value)} />
          </div>
        ) : null}
        {failure ? <ErrorBanner failure={failure} onDismiss={() => setFailure(null)} /> : null}
        <div className="dialog-buttons">
          <button type="button" className="btn" onClick={props.onClose}>
            取消
          </button>
          <button type="submit" className="btn btn-primary" disabled={busy}>
            {register ? "注册" : "重置密码"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
