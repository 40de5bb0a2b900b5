// The error banner: what went wrong in Chinese, saying what to do, with the server's own text behind
// 详细信息 when it differs; its request id, and a countdown when the server said when to try again.
import { useEffect, useState } from "react";
import { bannerText, type ApiFailure } from "../api/errors";
import { userText } from "../api/user_text";
import { t } from "../i18n";

export function failureText(failure: ApiFailure): string {
  switch (failure.kind) {
    case "api":
    case "rejection":
      return bannerText(failure.message);
    case "origin":
      return t("originForbidden");
    case "remote":
      return `${t("remotePairing")} ${failure.message === "remote pairing required" ? "" : failure.message}`.trim();
    case "network":
      return t("networkDown");
    case "timeout":
      return t("requestTimedOut");
    case "bad-answer":
      return `${t("badAnswer")} ${failure.status}`;
  }
}

export function ErrorBanner(props: { failure: ApiFailure; onDismiss?: () => void; tone?: "error" | "warn"; prefix?: string }) {
  const { failure } = props;
  const [left, setLeft] = useState(failure.retryAfterSeconds ?? 0);
  useEffect(() => {
    setLeft(failure.retryAfterSeconds ?? 0);
    if (!failure.retryAfterSeconds) return;
    const timer = setInterval(() => setLeft((n) => (n > 0 ? n - 1 : 0)), 1000);
    return () => clearInterval(timer);
  }, [failure]);
  const fromServer = failure.kind === "api" || failure.kind === "rejection";
  const said = fromServer ? userText(failure.message) : failureText(failure);
  return (
    <div className={`banner ${props.tone === "warn" ? "banner-warn" : "banner-error"}`} role="alert" data-testid="error-banner">
      <span>
        {props.prefix ?? ""}
        {said}
      </span>
      {fromServer && said !== failure.message ? (
        <details>
          <summary>详细信息</summary>
          <span className="meta">{failure.message}</span>
        </details>
      ) : null}
      {left > 0 ? (
        <span className="meta">
          {left} {t("retryIn")}
        </span>
      ) : null}
      <span className="meta">
        {t("requestId")}: {failure.requestId}
      </span>
      {props.onDismiss ? (
        <button type="button" className="btn" onClick={props.onDismiss}>
          {t("dismiss")}
        </button>
      ) : null}
    </div>
  );
}
