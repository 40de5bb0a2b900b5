// Capped exponential back-off with jitter for the event socket's reconnects: 0.5 s doubling up to 15 s, or
// up to a lower cap the caller gives (while the page is in view); a socket that stayed open for 30 s starts
// the sequence again.
export interface BackoffOptions {
  initialMs: number;
  maxMs: number;
  resetAfterMs: number;
}

export const DEFAULT_BACKOFF: BackoffOptions = { initialMs: 500, maxMs: 15_000, resetAfterMs: 30_000 };

export class Backoff {
  private attempt = 0;
  constructor(
    private readonly options: BackoffOptions = DEFAULT_BACKOFF,
    private readonly random: () => number = Math.random,
  ) {}

  // The cap of the next wait, before jitter.
  ceiling(capMs = this.options.maxMs): number {
    return Math.min(this.options.maxMs, capMs, this.options.initialMs * 2 ** Math.min(this.attempt, 30));
  }

  // The wait before the next attempt: between half the ceiling and the ceiling.
  next(capMs?: number): number {
    const cap = this.ceiling(capMs);
    this.attempt += 1;
    return Math.round(cap / 2 + (cap / 2) * this.random());
  }

  // Called when a socket closes after having been open for `openMs`.
  closedAfter(openMs: number): void {
    if (openMs >= this.options.resetAfterMs) this.attempt = 0;
  }

  get attempts(): number {
    return this.attempt;
  }
}
