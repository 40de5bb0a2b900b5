// "检查更新" in the settings of the desktop program: the channel, the check, the package download with its
// progress (resumed on a later visit when the cache holds part of it) and the install's four stages.
import { useEffect, useRef, useState } from "react";
import type { DesktopBridge } from "../desktop/bridge";
import {
  bridgeErrorText,
  checkForUpdate,
  checkUpdateCache,
  downloadUpdate,
  INSTALL_STAGE_LABELS,
  installUpdate,
  readPendingUpdate,
  readUpdateChannel,
  rememberPendingUpdate,
  rememberUpdateChannel,
  type AvailableUpdate,
  type DownloadFailed,
  type DownloadProgress,
  type InstallProgress,
  type UpdateChannel,
} from "../desktop/updater";
import { byteSize } from "./byte_size";

type Phase = "idle" | "checking" | "latest" | "offer" | "downloading" | "downloaded" | "installing" | "installed";

function percent(p: { downloaded: number; total: number } | null): string {
  if (!p || p.total <= 0) return "";
  return `${Math.min(100, Math.floor((p.downloaded / p.total) * 100))}%`;
}

export function UpdateSection(props: { bridge: DesktopBridge }) {
  const { bridge } = props;
  const [channel, setChannel] = useState<UpdateChannel>(readUpdateChannel);
  const [phase, setPhase] = useState<Phase>("idle");
  const [offer, setOffer] = useState<AvailableUpdate | null>(null);
  const [progress, setProgress] = useState<{ downloaded: number; total: number } | null>(null);
  const [resumable, setResumable] = useState(false);
  const [stage, setStage] = useState<InstallProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const offerRef = useRef<AvailableUpdate | null>(null);
  offerRef.current = offer;

  useEffect(() => {
    const unlisten: Array<void | (() => void)> = [];
    unlisten.push(
      bridge.listen("updater:download-progress", (payload) => {
        const p = payload as DownloadProgress;
        if (p.version !== offerRef.current?.version) return;
        setProgress({ downloaded: p.downloaded, total: p.total });
      }),
    );
    unlisten.push(
      bridge.listen("updater:download-failed", (payload) => {
        const p = payload as DownloadFailed;
        if (p.version !== offerRef.current?.version) return;
        setError(p.error);
      }),
    );
    unlisten.push(
      bridge.listen("updater:install-progress", (payload) => {
        const p = payload as InstallProgress;
        if (p.version !== offerRef.current?.version) return;
        setStage(p);
      }),
    );
    return () => {
      for (const u of unlisten) if (typeof u === "function") u();
    };
  }, [bridge]);

  // A package fetched in part on an earlier visit is offered for resuming.
  useEffect(() => {
    const pending = readPendingUpdate();
    if (!pending) return;
    void checkUpdateCache(bridge, pending)
      .then((cache) => {
        if (cache.status === "none") {
          rememberPendingUpdate(null);
          return;
        }
        setOffer(pending);
        setProgress({ downloaded: cache.downloaded_size, total: cache.status === "complete" ? cache.downloaded_size : 0 });
        setResumable(cache.status === "partial");
        setPhase(cache.status === "complete" ? "downloaded" : "offer");
      })
      .catch(() => undefined);
  }, [bridge]);

  async function check() {
    setPhase("checking");
    setError(null);
    setStage(null);
    setProgress(null);
    setResumable(false);
    try {
      const found = await checkForUpdate(bridge, channel);
      setOffer(found);
      if (!found) {
        setPhase("latest");
        return;
      }
      const cache = await checkUpdateCache(bridge, found).catch(() => null);
      if (cache?.status === "complete") {
        setProgress({ downloaded: cache.downloaded_size, total: cache.downloaded_size });
        setPhase("downloaded");
      } else {
        if (cache?.status === "partial") {
          setProgress({ downloaded: cache.downloaded_size, total: 0 });
          setResumable(true);
        }
        setPhase("offer");
      }
    } catch (e) {
      setError(bridgeErrorText(e));
      setPhase("idle");
    }
  }

  async function download() {
    if (!offer) return;
    setError(null);
    setPhase("downloading");
    rememberPendingUpdate(offer);
    try {
      await downloadUpdate(bridge, offer);
      setPhase("downloaded");
      setResumable(false);
    } catch (e) {
      setError(bridgeErrorText(e));
      setResumable(true);
      setPhase("offer");
    }
  }

  async function install() {
    if (!offer) return;
    setError(null);
    setStage(null);
    setPhase("installing");
    try {
      await installUpdate(bridge, offer);
      rememberPendingUpdate(null);
      setPhase("installed");
    } catch (e) {
      setError(bridgeErrorText(e));
      setPhase("downloaded");
    }
  }

  const busy = phase === "checking" || phase === "downloading" || phase === "installing";
  return (
    <section className="settings-section" aria-label="检查更新" data-testid="settings-update">
      <h3>检查更新</h3>
      <div className="update-row">
        <label className="field">
          <span>更新渠道</span>
          <select
            data-testid="update-channel"
            value={channel}
            disabled={busy}
            onChange={(e) => {
              const next = e.target.value === "beta" ? "beta" : "stable";
              setChannel(next);
              rememberUpdateChannel(next);
            }}
          >
            <option value="stable">正式版</option>
            <option value="beta">测试版</option>
          </select>
        </label>
        <button type="button" className="btn" data-testid="update-check" disabled={busy} onClick={() => void check()}>
          {phase === "checking" ? "正在检查…" : "检查更新"}
        </button>
      </div>
      {phase === "latest" ? (
        <p className="settings-ok" role="status" data-testid="update-latest">
          已是最新版本
        </p>
      ) : null}
      {offer && phase !== "latest" && phase !== "idle" && phase !== "checking" ? (
        <div className="update-offer" data-testid="update-offer">
          <p>
            发现新版本 <strong data-testid="update-version">{offer.version}</strong>
            <span className="muted" data-testid="update-source">
              （{offer.source === "beta" ? "测试版" : "正式版"}）
            </span>
          </p>
          {offer.body ? <p className="update-notes">{offer.body}</p> : null}
          {progress && (phase === "downloading" || resumable || phase === "downloaded") ? (
            <div className="update-progress">
              <progress
                data-testid="update-progress"
                value={progress.total > 0 ? progress.downloaded : undefined}
                max={progress.total > 0 ? progress.total : undefined}
              />
              <span data-testid="update-progress-text">
                {byteSize(progress.downloaded)}
                {progress.total > 0 ? ` / ${byteSize(progress.total)} ${percent(progress)}` : ""}
              </span>
            </div>
          ) : null}
          {phase === "offer" ? (
            <button type="button" className="btn primary" data-testid="update-download" onClick={() => void download()}>
              {resumable ? "继续下载" : "下载更新"}
            </button>
          ) : null}
          {phase === "downloaded" ? (
            <button type="button" className="btn primary" data-testid="update-install" onClick={() => void install()}>
              安装更新
            </button>
          ) : null}
          {stage && (phase === "installing" || phase === "installed" || error) ? (
            <p role="status" data-testid="update-stage">
              {`${stage.current}/${stage.total} ${INSTALL_STAGE_LABELS[stage.stage] ?? stage.stage}`}
            </p>
          ) : null}
          {phase === "installed" ? (
            <p className="settings-ok" role="status" data-testid="update-installed">
              更新已安装，重新启动后生效
            </p>
          ) : null}
        </div>
      ) : null}
      {error ? (
        <p className="form-error" role="alert" data-testid="update-error">
          {error}
        </p>
      ) : null}
    </section>
  );
}
