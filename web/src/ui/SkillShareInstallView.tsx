// A shared skill opened from a "tarvo://" link: what the link names, the user's own shares for comparison,
// and the install over the skill-share routes.
import { useEffect, useState } from "react";
import { apiRequest } from "../api/client";
import { clearSkillShareLink, onSkillShareLink, type SkillShareDeepLink } from "../desktop/bridge";
import { Dialog } from "./Dialog";
import { FailureLine, failureOf, type ShownFailure } from "./FailureLine";

type Phase = "ready" | "installing" | "installed";

// One of the user's own shares as GET /api/v1/skills/shares lists it.
interface OwnSkillShare {
  storageId: string;
  skillName: string;
  skillVersion: string;
}

export function findOwnShare(listed: unknown, storageId: string): OwnSkillShare | null {
  if (!Array.isArray(listed)) return null;
  for (const entry of listed) {
    const e = entry as Partial<OwnSkillShare> | null;
    if (e && e.storageId === storageId && typeof e.skillName === "string")
      return { storageId, skillName: e.skillName, skillVersion: typeof e.skillVersion === "string" ? e.skillVersion : "" };
  }
  return null;
}

export function SkillShareInstallView() {
  const [link, setLink] = useState<SkillShareDeepLink | null>(null);
  const [phase, setPhase] = useState<Phase>("ready");
  const [failure, setFailure] = useState<ShownFailure | null>(null);
  const [ownShare, setOwnShare] = useState<OwnSkillShare | null>(null);

  useEffect(
    () =>
      onSkillShareLink((l) => {
        setLink(l);
        setOwnShare(null);
        setPhase("ready");
        setFailure(null);
      }),
    [],
  );

  useEffect(() => {
    if (!link) return;
    let live = true;
    // The user's own shares: a link to one of them is marked, the install still offered.
    apiRequest<unknown>("GET", "/api/v1/skills/shares")
      .then((shares) => {
        if (live) setOwnShare(findOwnShare(shares, link.storageId));
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [link]);

  const close = () => {
    clearSkillShareLink();
    setLink(null);
  };

  const install = async (force: boolean) => {
    if (!link) return;
    setPhase("installing");
    setFailure(null);
    try {
      await apiRequest("POST", "/api/v1/skills/shares/install", { linkOrStorageId: link.storageId, force });
      setPhase("installed");
    } catch (error) {
      setPhase("ready");
      // One line in the dialog, which has its own 关闭: a banner would bring a second one and a request id.
      setFailure(failureOf(error, "安装没有成功"));
    }
  };

  return (
    <Dialog open={link !== null} title="安装共享技能" onClose={close}>
      <div data-testid="skill-share-install">
        <p>
          共享编号：<code data-testid="skill-share-storage-id">{link?.storageId}</code>
        </p>
        {ownShare ? (
          <p className="muted" data-testid="skill-share-own">
            这是你自己分享的技能：{ownShare.skillName}
            {ownShare.skillVersion ? ` ${ownShare.skillVersion}` : ""}
          </p>
        ) : null}
        {failure ? <FailureLine failure={failure} testId="skill-share-failure" /> : null}
        {phase === "installed" ? <p role="status">已安装</p> : null}
        <p>
          <button type="button" className="btn" disabled={phase !== "ready"} onClick={() => void install(false)}>
            {phase === "installing" ? "正在安装…" : "安装"}
          </button>{" "}
          <button type="button" className="btn" disabled={phase !== "ready"} onClick={() => void install(true)}>
            覆盖安装
          </button>{" "}
          <button type="button" className="btn" onClick={close}>
            关闭
          </button>
        </p>
      </div>
    </Dialog>
  );
}
