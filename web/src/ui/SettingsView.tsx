// The settings screen: the whole settings record read with GET and written back with PUT (the API key
// field shows the server's mask, which goes back unchanged unless the user types a new key), the log
// level and the logs folder, the development environment of beta builds, and the network status with a
// retry.
import { FailureLine, failureOf, type ShownFailure } from "./FailureLine";
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { apiRequest } from "../api/client";
import { reportDiagnostic } from "../api/diagnostics";
import { ApiRequestError } from "../api/errors";
import { subscribeSocket } from "../events/bus";
import { rememberSettings } from "../state/account_cache";
import { chooseUiLanguage, readUiLanguage, type UiLanguage } from "../state/ui_language";
import { applyAppearance, CHAT_WIDTHS, chooseTheme, FONT_SCALES, isBetaVersion, readTheme, THEMES, type Theme } from "../state/appearance";

const THEME_LABELS: Record<Theme, string> = { system: "跟随系统", light: "浅色", dark: "深色" };
import { failureText } from "./ErrorBanner";
import { RuntimePanel } from "./RuntimePanel";
import { ProfileAvatarPicker } from "./ProfileAvatarPicker";
import { UpdateSection } from "./UpdateSection";
import { desktopBridge } from "../desktop/bridge";

type Settings = Record<string, unknown>;
const LOG_LEVELS = ["error", "warn", "info", "debug", "trace"] as const;
// How much the log keeps, in the user's words.
export const LOG_LEVEL_TEXT: Record<(typeof LOG_LEVELS)[number], string> = {
  error: "仅错误",
  warn: "警告及以上",
  info: "常规信息",
  debug: "调试详情",
  trace: "全部细节（最详细）",
};
const SWITCHES: [string, string][] = [
  ["autoCleanupEnabled", "自动清理临时文件"],
  ["imChannelKeepAwakeEnabled", "IM 通道运行时保持电脑唤醒"],
  ["imageCompressionEnabled", "发送前压缩聊天图片"],
  ["skillAutoSyncEnabled", "自动同步技能"],
];

interface NetworkStatus {
  status: string;
  latencyMs?: number | null;
  lastCheckAtMs?: number | null;
  errorKind?: string | null;
}
interface DevEnvironment {
  currentTenant: string;
  currentOps: string;
  isOverride: boolean;
  presets: { key: string; tenant: string; ops: string }[];
}

function message(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

function text(settings: Settings, key: string): string {
  const value = settings[key];
  return typeof value === "string" ? value : "";
}

function Section(props: { title: string; children: ReactNode; testId?: string }) {
  return (
    <section className="settings-section" aria-label={props.title} data-testid={props.testId}>
      <h3>{props.title}</h3>
      {props.children}
    </section>
  );
}

export function SettingsView(props: { appVersion: string; onClose: () => void }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    apiRequest<Settings>("GET", "/api/v1/settings").then(
      (s) => live && setSettings(s),
      (error) => {
        if (!live) return;
        setLoadError(message(error));
        reportDiagnostic({ event: "settings.load_failed", level: "error", error: message(error) });
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const set = (key: string, value: unknown) => setSettings((s) => (s ? { ...s, [key]: value } : s));

  async function save() {
    if (settings) await saveWith(settings);
  }

  async function saveWith(next: Settings) {
    setSaving(true);
    setNote(null);
    try {
      await apiRequest<null>("PUT", "/api/v1/settings", next);
      // What the server now answers (the key shown masked again).
      const stored = await apiRequest<Settings>("GET", "/api/v1/settings");
      setSettings(stored);
      rememberSettings(stored);
      applyAppearance(stored);
      setNote({ ok: true, text: "设置已保存" });
    } catch (error) {
      setNote({ ok: false, text: message(error) });
      reportDiagnostic({ event: "settings.save_failed", level: "error", error: message(error) });
    } finally {
      setSaving(false);
    }
  }

  return (
    <main className="main settings" aria-label="设置" data-testid="settings-view">
      <div className="settings-head">
        <h2>设置</h2>
        <button type="button" className="btn" onClick={props.onClose}>
          返回对话
        </button>
      </div>
      {loadError ? (
        <p className="form-error" role="alert">
          {loadError}
        </p>
      ) : null}
      {settings ? (
        <form
          className="settings-form"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <Section title="头像" testId="settings-avatar">
            <ProfileAvatarPicker
              mode={text(settings, "profileAvatarMode")}
              imagePath={text(settings, "profileAvatarImagePath")}
              onStored={(path) => saveWith({ ...settings, profileAvatarMode: "image", profileAvatarImagePath: path })}
            />
          </Section>
          <Section title="模型">
            <label className="field">
              <span>主模型</span>
              <input value={text(settings, "primaryModel")} onChange={(e) => set("primaryModel", e.target.value)} />
            </label>
            <label className="field">
              <span>接口密钥（API Key）</span>
              <input
                data-testid="api-key"
                value={text(settings, "primaryApiKey")}
                autoComplete="off"
                spellCheck={false}
                onChange={(e) => set("primaryApiKey", e.target.value)}
                onFocus={(e) => e.target.select()}
              />
              <small className="muted">已保存的密钥只显示掩码；不修改则保持不变。</small>
            </label>
            <label className="field">
              <span>自定义模型地址</span>
              <input value={text(settings, "customModelEndpoint")} onChange={(e) => set("customModelEndpoint", e.target.value)} placeholder="https://" />
            </label>
            <label className="field">
              <span>自定义模型名称</span>
              <input value={text(settings, "customModelName")} onChange={(e) => set("customModelName", e.target.value)} />
            </label>
            <label className="field">
              <span>思考模式</span>
              <select value={text(settings, "thinkingType")} onChange={(e) => set("thinkingType", e.target.value)}>
                <option value="">未设置</option>
                <option value="disabled">关闭</option>
                <option value="enabled">开启</option>
              </select>
            </label>
            <label className="field">
              <span>思考预算（令牌数）</span>
              <input
                type="number"
                min={0}
                max={4294967295}
                step={1}
                value={typeof settings.thinkingBudgetTokens === "number" ? settings.thinkingBudgetTokens : 8000}
                onChange={(e) => {
                  const n = Number(e.target.value);
                  if (Number.isInteger(n) && n >= 0 && n <= 4294967295) set("thinkingBudgetTokens", n);
                }}
              />
            </label>
          </Section>

          <Section title="工作区">
            <label className="field">
              <span>默认工作文件夹</span>
              <input value={text(settings, "workspacePath")} onChange={(e) => set("workspacePath", e.target.value)} />
            </label>
            <label className="field">
              <span>默认权限模式</span>
              <select value={text(settings, "defaultPermissionMode")} onChange={(e) => set("defaultPermissionMode", e.target.value)}>
                <option value="fullAccess">完全访问</option>
                <option value="default">每次询问</option>
              </select>
            </label>
          </Section>

          <Section title="外观">
            <LanguageChoice />
            <ThemeChoice />
            <label className="field">
              <span>字体大小</span>
              <select data-testid="font-scale" value={text(settings, "fontScale")} onChange={(e) => set("fontScale", e.target.value)}>
                {FONT_SCALES.map((s) => (
                  <option key={s} value={s}>
                    {s === "small" ? "小" : s === "medium" ? "中" : "大"}
                  </option>
                ))}
              </select>
            </label>
            <label className="field">
              <span>强调色</span>
              <input value={text(settings, "accentColor")} onChange={(e) => set("accentColor", e.target.value)} placeholder="#1f4fb5" />
            </label>
            <label className="field">
              <span>对话宽度</span>
              <select value={text(settings, "chatWidthMode")} onChange={(e) => set("chatWidthMode", e.target.value)}>
                {CHAT_WIDTHS.map((w) => (
                  <option key={w} value={w}>
                    {w === "full" ? "铺满" : "居中"}
                  </option>
                ))}
              </select>
            </label>
          </Section>

          <Section title="后台">
            {SWITCHES.map(([key, label]) => (
              <label className="switch" key={key}>
                <input type="checkbox" data-testid={`switch-${key}`} checked={settings[key] === true} onChange={(e) => set(key, e.target.checked)} />
                <span>{label}</span>
              </label>
            ))}
          </Section>

          <div className="settings-actions">
            <button type="submit" className="btn btn-primary" disabled={saving}>
              {saving ? "正在保存…" : "保存设置"}
            </button>
            {note ? (
              <span role="status" className={note.ok ? "settings-ok" : "form-error"} data-testid="settings-note">
                {note.text}
              </span>
            ) : null}
          </div>
        </form>
      ) : loadError ? null : (
        <p className="muted">正在加载…</p>
      )}
      <Diagnostics />
      <NetworkLine />
      <RuntimePanel />
      {desktopBridge() ? <UpdateSection bridge={desktopBridge()!} /> : null}
      {isBetaVersion(props.appVersion) ? <DevelopmentEnvironment /> : null}
    </main>
  );
}

interface LogUpload {
  session_id: string;
  chunks_uploaded: number;
  chunks_total: number;
}

function Diagnostics() {
  const [level, setLevel] = useState<string | null>(null);
  const [uploading, setUploading] = useState(false);
  const [uploaded, setUploaded] = useState<LogUpload | null>(null);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [failure, setFailure] = useState<ShownFailure | null>(null);
  useEffect(() => {
    let live = true;
    apiRequest<string>("GET", "/api/v1/diagnostics/log-level").then(
      (l) => live && setLevel(l),
      (error) => live && setNote({ ok: false, text: message(error) }),
    );
    return () => {
      live = false;
    };
  }, []);
  async function change(next: string) {
    setNote(null);
    try {
      await apiRequest<null>("PUT", "/api/v1/diagnostics/log-level", { level: next });
      setLevel(next);
      setNote({ ok: true, text: "日志等级已更新" });
    } catch (error) {
      setNote({ ok: false, text: message(error) });
    }
  }
  async function upload() {
    setNote(null);
    setFailure(null);
    setUploaded(null);
    setUploading(true);
    try {
      setUploaded(await apiRequest<LogUpload>("POST", "/api/v1/diagnostics/logs"));
    } catch (error) {
      setFailure(failureOf(error, "上传日志失败"));
    } finally {
      setUploading(false);
    }
  }
  async function openFolder() {
    setNote(null);
    try {
      await apiRequest<null>("POST", "/api/v1/diagnostics/logs/folder");
      setNote({ ok: true, text: "已打开日志文件夹" });
    } catch (error) {
      setNote({ ok: false, text: message(error) });
      reportDiagnostic({ event: "diagnostics.open_logs_failed", level: "warn", error: message(error) });
    }
  }
  return (
    <Section title="诊断" testId="diagnostics">
      <label className="field">
        <span>日志等级</span>
        <select data-testid="log-level" value={level ?? ""} disabled={level === null} onChange={(e) => void change(e.target.value)}>
          {level === null ? <option value="">…</option> : null}
          {LOG_LEVELS.map((l) => (
            <option key={l} value={l}>
              {LOG_LEVEL_TEXT[l]}
            </option>
          ))}
        </select>
      </label>
      <div className="settings-actions">
        <button type="button" className="btn" onClick={() => void openFolder()}>
          打开日志文件夹
        </button>
        <button type="button" className="btn" disabled={uploading} onClick={() => void upload()}>
          {uploading ? <span className="spinner" aria-hidden="true" /> : null}
          上传日志
        </button>
        {uploaded ? (
          <span className="settings-ok" data-testid="diagnostics-upload">
            已上传 {uploaded.chunks_uploaded}/{uploaded.chunks_total} · 会话 {uploaded.session_id}
          </span>
        ) : null}
        {note ? (
          <span role="status" className={note.ok ? "settings-ok" : "form-error"} data-testid="diagnostics-note">
            {note.text}
          </span>
        ) : null}
        {failure ? <FailureLine failure={failure} testId="diagnostics-failure" /> : null}
      </div>
    </Section>
  );
}

const NETWORK_TEXT: Record<string, string> = {
  online: "网络正常",
  offline: "网络不可用",
  "server-degraded": "服务响应异常",
};

function NetworkLine() {
  const [status, setStatus] = useState<NetworkStatus | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const show = useCallback((value: unknown) => {
    if (value && typeof value === "object" && typeof (value as NetworkStatus).status === "string") setStatus(value as NetworkStatus);
  }, []);
  useEffect(() => {
    let live = true;
    apiRequest<NetworkStatus | null>("GET", "/api/v1/network/status").then(
      (s) => live && show(s),
      () => undefined,
    );
    const stop = subscribeSocket({
      onOpen: () => undefined,
      onFrame: (_epoch, frame) => {
        if (frame.event === "network:status" || frame.type === "network:status") show(frame.payload);
      },
    });
    return () => {
      live = false;
      stop();
    };
  }, [show]);
  async function retry() {
    try {
      const answer = await apiRequest<{ triggered: boolean }>("POST", "/api/v1/network/probe");
      setNote(answer.triggered ? "已开始重新检测" : "检测太频繁，请稍后再试");
    } catch (error) {
      setNote(message(error));
    }
  }
  const label = status ? (NETWORK_TEXT[status.status] ?? status.status) : "尚未检测";
  return (
    <Section title="网络" testId="network">
      <p className="settings-actions">
        <span data-testid="network-status">{label}</span>
        {status && typeof status.latencyMs === "number" ? <span className="muted">{status.latencyMs < 1 ? "不到 1 ms" : `${Math.round(status.latencyMs)} ms`}</span> : null}
        <button type="button" className="btn" onClick={() => void retry()}>
          重新检测
        </button>
        {note ? (
          <span role="status" data-testid="network-note">
            {note}
          </span>
        ) : null}
      </p>
    </Section>
  );
}

function DevelopmentEnvironment() {
  const [view, setView] = useState<DevEnvironment | null>(null);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    apiRequest<DevEnvironment>("GET", "/api/v1/development/environment").then(
      (v) => live && setView(v),
      (error) => live && setNote(message(error)),
    );
    return () => {
      live = false;
    };
  }, []);
  async function choose(tenant: string, ops: string) {
    try {
      setView(await apiRequest<DevEnvironment>("PUT", "/api/v1/development/environment", { tenant, ops }));
      setNote(null);
    } catch (error) {
      setNote(message(error));
    }
  }
  return (
    <Section title="开发环境（测试版）" testId="dev-environment">
      {view ? (
        <>
          <p className="muted">
            {view.currentTenant} · {view.currentOps}
            {view.isOverride ? "（已覆盖）" : ""}
          </p>
          <div className="settings-actions">
            {view.presets.map((p) => (
              <button type="button" className="btn" key={p.key} aria-pressed={p.tenant === view.currentTenant && p.ops === view.currentOps} onClick={() => void choose(p.tenant, p.ops)}>
                {p.key}
              </button>
            ))}
          </div>
        </>
      ) : null}
      {note ? <p className="form-error">{note}</p> : null}
    </Section>
  );
}

const LANGUAGE_LABELS: Record<UiLanguage, string> = { "zh-CN": "中文", "en-US": "English" };

// A choice applied at once and kept in this browser, not in the account's settings record.
function PageChoice<T extends string>(props: { label: string; testId: string; initial: () => T; labels: Record<T, string>; choose: (value: T) => void }) {
  const [value, setValue] = useState<T>(props.initial);
  return (
    <label className="field">
      <span>{props.label}</span>
      <select
        data-testid={props.testId}
        value={value}
        onChange={(e) => {
          const next = e.target.value as T;
          setValue(next);
          props.choose(next);
        }}
      >
        {(Object.keys(props.labels) as T[]).map((k) => (
          <option key={k} value={k}>
            {props.labels[k]}
          </option>
        ))}
      </select>
    </label>
  );
}

// The desktop window's menu follows the language at once.
function LanguageChoice() {
  return <PageChoice label="界面语言" testId="ui-language" initial={readUiLanguage} labels={LANGUAGE_LABELS} choose={(l) => void chooseUiLanguage(l).catch(() => undefined)} />;
}

function ThemeChoice() {
  const labels = Object.fromEntries(THEMES.map((k) => [k, THEME_LABELS[k]])) as Record<Theme, string>;
  return <PageChoice label="主题" testId="theme" initial={readTheme} labels={labels} choose={chooseTheme} />;
}
