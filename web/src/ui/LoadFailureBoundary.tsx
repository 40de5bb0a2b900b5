import { Component, type ReactNode } from "react";
import { apiUrl } from "../api/client";
import { t } from "../i18n";

// A part of the page is loaded on first use; when the server is away at that moment the browser keeps the
// failed load for the page's life, and React would take the whole page down with it. This boundary shows
// what happened instead and reloads the page once the server answers again. Any other error is not its
// business and goes on as before.
export function isChunkLoadFailure(error: unknown): boolean {
  const text = error instanceof Error ? `${error.name}: ${error.message}` : String(error);
  return /dynamically imported module|Importing a module script failed|error loading dynamically imported|Loading chunk/i.test(text);
}

type Props = { children: ReactNode; probeMs?: number };
type State = { error: unknown; failed: boolean };

export class LoadFailureBoundary extends Component<Props, State> {
  state: State = { error: null, failed: false };
  private timer: ReturnType<typeof setTimeout> | null = null;

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown): void {
    if (isChunkLoadFailure(error)) this.probe();
  }

  componentWillUnmount(): void {
    if (this.timer !== null) clearTimeout(this.timer);
  }

  private probe(): void {
    this.timer = setTimeout(async () => {
      this.timer = null;
      try {
        const answer = await fetch(apiUrl("/api/health"), { cache: "no-store", signal: AbortSignal.timeout(5000) });
        if (answer.ok) {
          window.location.reload();
          return;
        }
      } catch {
        // Still away: asked again below.
      }
      this.probe();
    }, this.props.probeMs ?? 2000);
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    if (!isChunkLoadFailure(this.state.error)) throw this.state.error;
    return (
      <div className="load-failure" role="alert" data-testid="load-failure">
        <p>{t("pageLoadFailed")}</p>
        <button type="button" className="btn" onClick={() => window.location.reload()}>
          {t("reloadPage")}
        </button>
      </div>
    );
  }
}
