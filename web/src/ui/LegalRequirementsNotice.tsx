// The top bar's notice of the legal requirements still to decide on; apart from the sync screen, whose
// code loads only when that screen opens.
import { useEffect, useState } from "react";
import { ApiRequestError, type ApiFailure } from "../api/errors";
import { legalApi, type LegalRequirement } from "../api/legal";
import { ErrorBanner } from "./ErrorBanner";

// The pending legal requirements, asked at start: each accepted or declined here.
export function LegalRequirementsNotice() {
  const [pending, setPending] = useState<LegalRequirement[]>([]);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  useEffect(() => {
    legalApi.pending().then(setPending, () => setPending([]));
  }, []);
  async function decide(requirement: LegalRequirement, action: "accepted" | "declined") {
    setFailure(null);
    try {
      await legalApi.decide(requirement.key, action);
      setPending((list) => list.filter((r) => r.key !== requirement.key));
    } catch (error) {
      setFailure(error instanceof ApiRequestError ? error.failure : null);
    }
  }
  if (pending.length === 0 && !failure) return null;
  return (
    <div className="legal-notice" role="region" aria-label="待确认的协议" data-testid="legal-notice">
      {failure ? <ErrorBanner failure={failure} /> : null}
      {pending.map((r) => (
        <p key={r.key} data-testid="legal-requirement" data-key={r.key}>
          <span>{r.title}</span>{" "}
          <button type="button" className="btn btn-small" onClick={() => void decide(r, "accepted")}>
            同意
          </button>
          <button type="button" className="btn btn-small" onClick={() => void decide(r, "declined")}>
            拒绝
          </button>
        </p>
      ))}
    </div>
  );
}
