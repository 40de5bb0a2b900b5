// The page's own failures, reported to the server's telemetry log (POST /api/v1/diagnostics/events), naming
// the page's account like every other request: the server files a report under that account only while it
// is the one signed in, and a stale tab's report is refused. A report that fails is dropped: reporting
// never reports itself and never throws.
import { accountHeaders } from "./account_binding";
import { REQUEST_ID_HEADER } from "./client";
import { newRequestId } from "./request_id";

export interface FrontendDiagnostic {
  event: string;
  level?: "debug" | "info" | "warn" | "error";
  error?: string;
  command?: string;
  conversationId?: string;
  durationMs?: number;
  payload?: unknown;
}

export function reportDiagnostic(diagnostic: FrontendDiagnostic): void {
  const body = JSON.stringify({ diagnostic });
  void fetch("/api/v1/diagnostics/events", {
    method: "POST",
    headers: { "content-type": "application/json", [REQUEST_ID_HEADER]: newRequestId(), ...accountHeaders() },
    credentials: "same-origin",
    body,
    signal: AbortSignal.timeout(30_000),
  }).catch(() => undefined);
}

// Uncaught errors and rejections of the page, once installed.
let installed = false;
export function installFailureReports(): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  window.addEventListener("error", (event) => {
    reportDiagnostic({ event: "frontend.error", error: String(event.message || event.error || "error") });
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason instanceof Error ? event.reason.message : String(event.reason);
    reportDiagnostic({ event: "frontend.unhandled_rejection", error: reason });
  });
}
