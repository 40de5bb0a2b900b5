// The managed runtimes on the settings screen: what the status record says (phase, readiness, installed
// and available versions, the last check), the six executables with their versions and paths, the
// diagnostics, repair and reinstall with live "runtime:download-progress" steps, and removing old versions.
import { useCallback, useEffect, useState } from "react";
import { apiRequest, UNTIL_DONE } from "../api/client";
import { subscribeSocket } from "../events/bus";
import { FailureLine, failureOf, shownText, type ShownFailure } from "./FailureLine";
import "../styles/runtime.css";

// The status record holds the last progress step beside what the checks found.
interface RuntimeStatusRecord extends Omit<Progress, "operationId"> {
  operationId: string | null;
  installedVersion: string | null;
  availableVersion: string | null;
  lastCheckedAt: string | null;
  coreReady: boolean;
}
interface RuntimeEntry {
  version: string;
  path: string;
}
type RuntimeInfo = { bundleVersion: string } & Record<(typeof EXECUTABLES)[number], RuntimeEntry>;
interface RuntimeDiagnostics {
  activeResolver: string;
  installedVersion: string | null;
  node: string;
  python: string;
  uv: string;
  cloudflared: string | null;
}
interface Progress {
  operationId: string;
  phase: string;
  downloadedBytes: number;
  totalBytes: number | null;
  attempt: number;
  maxAttempts: number;
  resumed: boolean;
  message: string | null;
}

const EXECUTABLES = ["node", "npm", "npx", "python", "uv", "uvx"] as const;
const PHASE_TEXT: Record<string, string> = {
  idle: "尚未检查",
  checking: "正在检查",
  ready: "已就绪",
  updateAvailable: "有可用更新",
  failed: "失败",
  starting: "正在准备",
  downloading: "正在下载",
  installing: "正在安装",
  retrying: "正在重试",
  completed: "已完成",
};

// A version as the user reads it: a bundle laid by hand carries a label, not a number, and a runtime whose
// version was not recorded says so.
export function versionText(version: string | null | undefined): string {
  const v = (version ?? "").trim();
  if (v === "" || /^unknown$/i.test(v)) return "未知";
  return /\d/.test(v) ? v : "本机提供（无版本号）";
}

// The status word: a failed operation leaves a runtime that still works usable, and the panel says so.
export function phaseText(phase: string, coreReady: boolean): string {
  if (phase === "failed" && coreReady) return "可用（上次操作没有成功）";
  // The same word as the progress line's: an operation that ended with the runtime ready leaves it ready.
  if (phase === "completed" && coreReady) return PHASE_TEXT.ready;
  return PHASE_TEXT[phase] ?? phase;
}

// The tunnel program's version line ("cloudflared version 2024.8.2 (built …)") as the panel writes it.
export function tunnelText(line: string): string {
  const version = /\d+(?:\.\d+)+/.exec(line)?.[0];
  return version ? `隧道程序 ${version}` : "隧道程序（版本未知）";
}

// The progress line's word: an operation that ended leaves the runtime ready (or the old one usable); the
// attempt count belongs to one still going.
export function progressPhaseText(phase: string, coreReady: boolean): string {
  if (phase === "failed" && coreReady) return "没有完成，原来的运行环境照常可用";
  if (phase === "completed" && coreReady) return PHASE_TEXT.ready;
  return PHASE_TEXT[phase] ?? phase;
}

function serverText(error: unknown): string | null {
  return error instanceof Error ? error.message : null;
}

function megabytes(bytes: number): string {
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

function isProgress(value: unknown): value is Progress {
  return !!value && typeof value === "object" && typeof (value as Progress).phase === "string";
}

export function RuntimePanel() {
  const [status, setStatus] = useState<RuntimeStatusRecord | null>(null);
  const [info, setInfo] = useState<RuntimeInfo | null>(null);
  const [infoError, setInfoError] = useState<ShownFailure | null>(null);
  const [diagnostics, setDiagnostics] = useState<RuntimeDiagnostics | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<{ ok: true; text: string } | { ok: false; failure: ShownFailure; raw: string | null } | null>(null);
  const [keep, setKeep] = useState(2);
  const [cleanup, setCleanup] = useState<{ removedVersions: string[]; keptVersions: string[] } | null>(null);

  const refresh = useCallback(async () => {
    const [s, d] = await Promise.allSettled([
      apiRequest<RuntimeStatusRecord>("GET", "/api/v1/runtime/status"),
      apiRequest<RuntimeDiagnostics>("GET", "/api/v1/runtime/diagnostics"),
    ]);
    if (s.status === "fulfilled") setStatus(s.value);
    const found = d.status === "fulfilled" ? d.value : null;
    setDiagnostics(found);
    // Without an install there is nothing to probe: the panel says so instead of asking for a refusal.
    if (found?.activeResolver !== "installed") {
      setInfo(null);
      setInfoError(null);
      return;
    }
    try {
      setInfo(await apiRequest<RuntimeInfo>("GET", "/api/v1/runtime"));
      setInfoError(null);
    } catch (error) {
      setInfo(null);
      setInfoError(failureOf(error, "读取运行环境失败"));
    }
  }, []);

  useEffect(() => {
    void refresh();
    const stop = subscribeSocket({
      onOpen: () => undefined,
      onFrame: (_epoch, frame) => {
        if ((frame.event === "runtime:download-progress" || frame.type === "runtime:download-progress") && isProgress(frame.payload))
          setProgress(frame.payload);
      },
    });
    return stop;
  }, [refresh]);

  async function run(action: "ensure" | "reinstall") {
    setBusy(action);
    setNote(null);
    try {
      // The answer comes after the install; its steps show from the progress events meanwhile.
      await apiRequest<RuntimeInfo>("POST", `/api/v1/runtime/${action}`, undefined, UNTIL_DONE);
      setNote({ ok: true, text: action === "ensure" ? "运行环境已修复" : "运行环境已重新安装" });
    } catch (error) {
      const failure = failureOf(error, action === "ensure" ? "修复运行环境没有成功" : "重新安装没有成功");
      setNote({ ok: false, failure, raw: failure.raw ?? serverText(error) });
    } finally {
      setBusy(null);
      await refresh();
    }
  }

  async function removeOld() {
    setBusy("cleanup");
    setNote(null);
    try {
      setCleanup(await apiRequest<{ removedVersions: string[]; keptVersions: string[] }>("POST", "/api/v1/runtime/versions/cleanup", { keepVersions: keep }));
    } catch (error) {
      setCleanup(null);
      const failure = failureOf(error, "清理旧版本没有成功");
      setNote({ ok: false, failure, raw: failure.raw ?? serverText(error) });
    } finally {
      setBusy(null);
      await refresh();
    }
  }

  const percent = progress && progress.totalBytes ? Math.min(100, Math.floor((progress.downloadedBytes * 100) / progress.totalBytes)) : null;
  const finished = progress ? progress.phase === "completed" || progress.phase === "failed" : false;
  // The server's text of a failure is shown once: the note of the refused action holds it already.
  const noted = note && !note.ok ? note.raw : null;
  const statusMessage = status?.message && status.message !== noted ? status.message : null;
  const progressMessage = progress?.message && progress.message !== noted && progress.message !== status?.message ? progress.message : null;
  return (
    <section className="settings-section" aria-label="运行环境" data-testid="runtime-panel">
      <h3>运行环境</h3>
      {status ? (
        <dl className="runtime-facts">
          <dt>状态</dt>
          <dd data-testid="runtime-phase">{phaseText(status.phase, status.coreReady)}</dd>
          <dt>核心组件</dt>
          <dd data-testid="runtime-core-ready">{status.coreReady ? "可用" : "未就绪"}</dd>
          <dt>已安装版本</dt>
          {/* Before a successful check the record has no version: the pointer read by the diagnostics says it. */}
          <dd data-testid="runtime-installed" title={status.installedVersion ?? diagnostics?.installedVersion ?? undefined}>
            {(status.installedVersion ?? diagnostics?.installedVersion) ? versionText(status.installedVersion ?? diagnostics?.installedVersion) : "无"}
          </dd>
          <dt>可用版本</dt>
          <dd data-testid="runtime-available" title={status.availableVersion ?? undefined}>
            {versionText(status.availableVersion)}
          </dd>
          <dt>上次检查</dt>
          <dd data-testid="runtime-checked">{status.lastCheckedAt ? new Date(status.lastCheckedAt).toLocaleString() : "尚未检查"}</dd>
        </dl>
      ) : null}
      {statusMessage ? <FailureLine failure={shownText(statusMessage)} testId="runtime-status-message" /> : null}
      {info ? (
        <table className="runtime-table" data-testid="runtime-executables">
          <tbody>
            {EXECUTABLES.map((name) => (
              <tr key={name}>
                <th>{name}</th>
                <td title={info[name].version}>{versionText(info[name].version)}</td>
                <td className="muted">{info[name].path}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : infoError ? (
        <FailureLine failure={infoError} testId="runtime-info-error" />
      ) : null}
      {diagnostics ? (
        <p className="muted" data-testid="runtime-diagnostics">
          {diagnostics.activeResolver === "installed" ? `已安装 ${diagnostics.installedVersion ? versionText(diagnostics.installedVersion) : ""}` : "未安装"} · Node {diagnostics.node} · {diagnostics.python} · {diagnostics.uv}
          {diagnostics.cloudflared ? ` · ${tunnelText(diagnostics.cloudflared)}` : ""}
        </p>
      ) : null}
      <div className="settings-actions">
        <button type="button" className="btn" disabled={busy !== null} onClick={() => void run("ensure")}>
          修复运行环境
        </button>
        <button type="button" className="btn" disabled={busy !== null} onClick={() => void run("reinstall")}>
          重新安装
        </button>
      </div>
      {progress ? (
        <div className="runtime-progress" data-testid="runtime-progress" data-phase={progress.phase}>
          <progress max={100} value={finished ? 100 : (percent ?? undefined)} />
          <span data-testid="runtime-progress-phase">{progressPhaseText(progress.phase, status?.coreReady === true)}</span>
          {progress.downloadedBytes > 0 ? (
            <span className="muted">
              {megabytes(progress.downloadedBytes)}
              {progress.totalBytes ? ` / ${megabytes(progress.totalBytes)}` : ""}
            </span>
          ) : null}
          {finished ? null : (
            <span className="muted" data-testid="runtime-progress-attempt">
              第 {progress.attempt} / {progress.maxAttempts} 次
            </span>
          )}
          {progressMessage ? <FailureLine failure={shownText(progressMessage)} testId="runtime-progress-message" /> : null}
        </div>
      ) : null}
      <div className="settings-actions">
        <label className="field">
          <span>保留版本数</span>
          <input type="number" min={1} max={10} value={keep} data-testid="runtime-keep" onChange={(e) => setKeep(Math.max(0, Math.trunc(Number(e.target.value) || 0)))} />
        </label>
        <button type="button" className="btn" disabled={busy !== null} onClick={() => void removeOld()}>
          清理旧版本
        </button>
      </div>
      {cleanup ? (
        <p data-testid="runtime-cleanup" className="settings-ok">
          {cleanup.removedVersions.length ? `已删除：${cleanup.removedVersions.map(versionText).join("、")}` : "没有可删除的旧版本"}；保留：{cleanup.keptVersions.map(versionText).join("、") || "无"}
        </p>
      ) : null}
      {note?.ok ? (
        <p role="status" className="settings-ok" data-testid="runtime-note">
          {note.text}
        </p>
      ) : note ? (
        <FailureLine failure={note.failure} testId="runtime-note" />
      ) : null}
    </section>
  );
}
