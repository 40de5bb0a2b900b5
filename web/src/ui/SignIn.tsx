// The sign-in form. The name goes to the server as typed (the server trims it); the password is held
// only in this form's state, never trimmed, stored or logged.
import { useRef, useState, type FormEvent } from "react";
import { api } from "../api/client";
import { ApiRequestError, type ApiFailure } from "../api/errors";
import type { AccountView } from "../api/types";
import { t } from "../i18n";
import { AccountFormDialog } from "./AccountFormDialog";
import { failureText } from "./ErrorBanner";

// The server's own words for a deployment without a cloud address, which no sign-in can get past.
export const CLOUD_MISSING_TEXT =
  "未配置云端地址，暂时无法登录：请在启动前设置环境变量 TARVO_CLOUD_TENANT_URL 和 TARVO_CLOUD_OPS_URL（想先试用，可运行 bash scripts/run-server.sh --local-cloud）";

export function SignIn(props: {
  notice: string | null;
  productName: string;
  // The bootstrap's word on a cloud to sign in to; unknown (an older server) tries as usual.
  cloudConfigured?: boolean;
  onSignedIn: (view: AccountView, warning: ApiFailure | null) => void;
}) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const running = useRef(false);
  const [dialog, setDialog] = useState<"register" | "reset" | null>(null);
  const [done, setDone] = useState<string | null>(null);
  // Without a cloud (the bootstrap says so) the sign-in is refused before it starts: the page says so and
  // does not ask, so an expected refusal is no failed request in the browser's log.
  const noCloud = props.cloudConfigured === false;

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (running.current) return; // a second click or Enter while the first request runs
    if (noCloud) return;
    running.current = true;
    setBusy(true);
    setFailure(null);
    try {
      const view = await api.signIn(username, password);
      setPassword("");
      props.onSignedIn(view, null);
    } catch (error) {
      const failed = error instanceof ApiRequestError ? error.failure : null;
      // A failure after the login was stored leaves the account signed in: look before reporting.
      let signedIn: AccountView | null = null;
      try {
        const view = await api.account();
        if (view.loggedIn) signedIn = view;
      } catch {
        // The account could not be read: report the sign-in's own failure.
      }
      if (signedIn) {
        setPassword("");
        props.onSignedIn(signedIn, failed);
      } else if (failed) {
        setFailure(failed);
      }
    } finally {
      running.current = false;
      setBusy(false);
    }
  }

  return (
    <main className="signin" aria-labelledby="signin-title">
      <form onSubmit={submit} noValidate>
        <h1 id="signin-title">{props.productName}</h1>
        <p className="muted">{t("signInTitle")}</p>
        {props.notice ? (
          <p className="form-error" role="alert">
            {props.notice}
          </p>
        ) : null}
        <div className="field">
          <label htmlFor="signin-username">{t("username")}</label>
          <input
            id="signin-username"
            type="text"
            autoComplete="username"
            value={username}
            onChange={(e) => setUsername(e.target.value)}
            autoFocus
          />
        </div>
        <div className="field">
          <label htmlFor="signin-password">{t("password")}</label>
          <input
            id="signin-password"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </div>
        {noCloud ? (
          <p className="form-error" role="alert" data-testid="signin-no-cloud">
            {CLOUD_MISSING_TEXT}
          </p>
        ) : null}
        {failure ? (
          <p className="form-error" role="alert" data-testid="signin-error">
            {failureText(failure)}
          </p>
        ) : null}
        <button type="submit" className="btn btn-primary" disabled={busy || noCloud}>
          {busy ? t("signingIn") : t("signIn")}
        </button>
        {done ? <p role="status">{done}</p> : null}
        <p className="signin-links">
          <button type="button" className="btn btn-link" disabled={noCloud} onClick={() => setDialog("register")}>
            注册
          </button>
          <button type="button" className="btn btn-link" disabled={noCloud} onClick={() => setDialog("reset")}>
            忘记密码
          </button>
        </p>
      </form>
      {/* Mounted only while open, so the sign-in form's labels stay the only ones on the page. */}
      {dialog ? (
        <AccountFormDialog
          key={dialog}
          kind={dialog}
          open
          onClose={() => setDialog(null)}
          onDone={(message) => {
            setDialog(null);
            setDone(message);
          }}
        />
      ) : null}
    </main>
  );
}
