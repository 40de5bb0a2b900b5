// The message box: Enter sends, Shift+Enter makes a new line, and Enter while an input method composes
// never sends. The draft lives in localStorage per conversation; attachments are local paths.
import { rememberThumb } from "./thumbs";
import { forwardRef, memo, useEffect, useImperativeHandle, useRef, useState, type KeyboardEvent } from "react";
import { ApiRequestError } from "../api/errors";
import { readDraft, writeDraft, clearDraft } from "../state/drafts";
import { noteComposer, noteUpload, takeRestoredAttachments, takeUnfinishedUploads, unfinishedUploadsNote } from "../state/tab_stash";
import { failureText } from "../ui/ErrorBanner";
import { accountModels, accountSettings, rememberSettings } from "../state/account_cache";
import { readPermissionChoice, writePermissionChoice } from "../state/preferences";
import { chatApi, type ModelChoice } from "./api";
import { useActivityFlag } from "../state/use_activity";
import { features } from "../features";
import {
  attachmentFor,
  attachmentFromPrepared,
  initialPermissionMode,
  isAbsolutePath,
  isImagePath,
  PERMISSION_MODE_LABELS,
  PERMISSION_MODES,
  REASONING_LABELS,
  REASONING_MODES,
  settingsWithModel,
  type PermissionModeName,
  type ReasoningChoice,
} from "./builders";
import type { Attachment } from "./state";
import { LocalFileChipBody } from "./LocalFileChip";
import { dropRemovedUploads, removedUploadPaths, UPLOADS_REMOVED_EVENT } from "./removed_uploads";
import { subscribeSocket } from "../events/bus";

export interface ComposerHandle {
  attach(attachment: Attachment): void;
  permissionMode(): PermissionModeName;
  reasoning(): ReasoningChoice;
}

interface Chip {
  attachment: Attachment;
  error: string | null;
  // Why a picture was not compressed, as the preparation said.
  reason?: string | null;
  // A small picture of an image the browser handed over (a data: address).
  thumb?: string | null;
}

const ATTACHMENT_REFUSALS = [/^附件/];
const DEFAULT_MODEL = { id: "", modelType: "" };

// On a touch screen Enter makes a new line, as a phone's keyboard leads one to expect; 发送 sends.
function onTouchScreen(): boolean {
  return typeof matchMedia === "function" && matchMedia("(pointer: coarse)").matches;
}
const TYPING_MS = 5000;

export const Composer = memo(forwardRef<
  ComposerHandle,
  {
    conversationId: string;
    running: boolean;
    stopping: boolean;
    // 停止 cannot reach the server (the event socket is away).
    stopDisabled?: boolean;
    modelPickerWanted: number;
    onSend: (content: string, attachments: Attachment[], mode: PermissionModeName | null, reasoning: ReasoningChoice) => Promise<boolean | string>;
    onStop: () => void;
    // Opens the workspace tree to pick a file from; absent where the page has none.
    onPickWorkspace?: () => void;
  }
>(function Composer(props, ref) {
  const { conversationId } = props;
  const [text, setText] = useState(() => readDraft("composer", conversationId) ?? "");
  const [chips, setChips] = useState<Chip[]>([]);
  const [pathInput, setPathInput] = useState("");
  const [pathOpen, setPathOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [settings, setSettings] = useState<Record<string, unknown> | null>(null);
  const [mode, setModeState] = useState<PermissionModeName>(() => initialPermissionMode(null, readPermissionChoice(conversationId)));
  const chosenMode = useRef(readPermissionChoice(conversationId) !== null);
  const setMode = (next: PermissionModeName) => {
    chosenMode.current = true;
    writePermissionChoice(conversationId, next);
    setModeState(next);
  };
  const [reasoning, setReasoning] = useState<ReasoningChoice>("off");
  const [models, setModels] = useState<ModelChoice[] | null>(null);
  const [modelNote, setModelNote] = useState<string | null>(null);
  const [attachNote, setAttachNote] = useState<string | null>(null);
  const [uploading, setUploading] = useState(0);
  const fileInput = useRef<HTMLInputElement>(null);
  // The draft rewrite: busy while the model answers; one undo step back to what was typed, kept while the
  // box still holds the rewrite.
  const [optimizing, setOptimizing] = useState(false);
  const [optimizeNote, setOptimizeNote] = useState<string | null>(null);
  const [beforeRewrite, setBeforeRewrite] = useState<{ original: string; rewritten: string } | null>(null);
  const currentConversation = useRef(conversationId);
  currentConversation.current = conversationId;
  const box = useRef<HTMLTextAreaElement>(null);
  const modelSelect = useRef<HTMLSelectElement>(null);
  // Typing counts until a few seconds after the last key; a draft counts while it holds anything.
  const [typing, setTyping] = useState(false);
  const typingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const noteTyping = () => {
    setTyping(true);
    if (typingTimer.current !== null) clearTimeout(typingTimer.current);
    typingTimer.current = setTimeout(() => {
      typingTimer.current = null;
      setTyping(false);
    }, TYPING_MS);
  };
  useEffect(() => () => {
    if (typingTimer.current !== null) clearTimeout(typingTimer.current);
  }, []);
  useActivityFlag("isComposing", typing);
  useActivityFlag("draftPresent", text.trim() !== "" || chips.length > 0);
  useActivityFlag("sharingRestoringOrChoosingFile", pathOpen);
  // The tab's own copy of what is typed and attached, for a reload forced by its account leaving.
  useEffect(() => {
    noteComposer(
      conversationId,
      text,
      chips.filter((c) => c.error === null).map((c) => c.attachment),
    );
  }, [conversationId, text, chips]);

  useEffect(() => {
    setText(readDraft("composer", conversationId) ?? "");
    // What a reload after this tab's account came back handed to this conversation.
    setChips(takeRestoredAttachments(conversationId).map((attachment) => ({ attachment, error: null })));
    // An upload that was on its way then could not be kept: the composer names it.
    setAttachNote(unfinishedUploadsNote(takeUnfinishedUploads(conversationId)));
    setBeforeRewrite(null);
    setOptimizeNote(null);
    setOptimizing(false);
    const chosen = readPermissionChoice(conversationId);
    chosenMode.current = chosen !== null;
    setModeState(initialPermissionMode(null, chosen));
  }, [conversationId]);

  useEffect(() => {
    let live = true;
    void accountSettings().then((s) => {
      if (!live || !s) return;
      setSettings(s);
      if (!chosenMode.current) setModeState(initialPermissionMode(s));
    });
    void accountModels().then((m) => live && setModels(m));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (props.modelPickerWanted > 0) modelSelect.current?.focus();
  }, [props.modelPickerWanted]);

  // The start's clean-up removed uploads this page may still show: their chips go, and the page says so.
  useEffect(
    () =>
      subscribeSocket({
        onOpen: () => {},
        onFrame: (_epoch, frame) => {
          if ((frame.event || frame.type) !== UPLOADS_REMOVED_EVENT) return;
          const removed = removedUploadPaths(frame.payload);
          setChips((all) => {
            const { kept, note } = dropRemovedUploads(all, removed);
            if (note) queueMicrotask(() => setAttachNote(note));
            return kept;
          });
        },
      }),
    [],
  );

  const addAttachment = (attachment: Attachment, error: string | null = null, reason: string | null = null, thumb: string | null = null) => {
    // The sent message shows the same picture.
    rememberThumb(attachment.filePath, thumb);
    setChips((c) => (c.some((x) => x.attachment.filePath === attachment.filePath) ? c : [...c, { attachment, error, reason, thumb }]));
  };

  async function attachPath(path: string, options: { size?: number | null; directory?: boolean; thumb?: string | null } = {}) {
    const thumb = options.thumb ?? null;
    if (!path.trim()) return;
    if (!isAbsolutePath(path)) {
      addAttachment(attachmentFor(path, options), "附件必须使用本机绝对路径");
      return;
    }
    if (!options.directory && isImagePath(path)) {
      const compress = settings?.imageCompressionEnabled !== false;
      try {
        const prepared = await chatApi.prepareImage(path, compress);
        const reason = typeof prepared.compressionSkipReason === "string" ? prepared.compressionSkipReason : null;
        addAttachment(attachmentFromPrepared(prepared, path), null, reason, thumb);
      } catch (error) {
        addAttachment(attachmentFor(path, options), error instanceof ApiRequestError ? failureText(error.failure) : String(error), null, thumb);
      }
      return;
    }
    addAttachment(attachmentFor(path, options), null, null, thumb);
  }

  useImperativeHandle(ref, () => ({
    attach: (a) => {
      if (isImagePath(a.filePath)) void attachPath(a.filePath, { size: a.fileSize });
      else addAttachment(a);
    },
    permissionMode: () => mode,
    reasoning: () => reasoning,
  }));

  // Files from the picker, a drop or a paste: stored on the server's disk, then attached by their paths.
  // The upload's code loads with the first file handed over: most sessions never send one.
  const handFiles = (files: File[], pasted = false) => {
    if (files.length === 0) return;
    setAttachNote(null);
    // The uploads are this composer's conversation's as they start: a reload meanwhile names them there.
    const conversation = conversationId;
    void import("./upload").then((m) =>
      m.attachFiles(files, pasted, {
        note: setAttachNote,
        busy: setUploading,
        attach: attachPath,
        inFlight: (name, on) => noteUpload(conversation, name, on),
      }),
    );
  };

  async function fromClipboard() {
    setAttachNote(null);
    try {
      const answer = await chatApi.clipboard();
      if (answer.kind === "files" && Array.isArray(answer.filePaths)) {
        for (const p of answer.filePaths) if (typeof p === "string") await attachPath(p);
      } else if (answer.kind === "image" && typeof answer.filePath === "string") {
        await attachPath(answer.filePath, { size: typeof answer.fileSize === "number" ? answer.fileSize : 0 });
      } else setAttachNote("剪贴板中没有文件或图片");
    } catch (error) {
      setAttachNote(error instanceof ApiRequestError ? failureText(error.failure) : String(error));
    }
  }

  async function chooseModel(id: string) {
    // "" is the account's default: no model of the list has that id.
    const model = id === "" ? DEFAULT_MODEL : models?.find((m) => m.id === id);
    if (!model) return;
    setModelNote(null);
    try {
      const current = await chatApi.settings();
      const next = settingsWithModel(current, model);
      await chatApi.putSettings(next);
      rememberSettings(next);
      setSettings(next);
    } catch (error) {
      setModelNote(error instanceof ApiRequestError ? failureText(error.failure) : String(error));
    }
  }

  const replaceDraft = (next: string) => {
    setText(next);
    writeDraft("composer", conversationId, next);
  };

  async function optimize() {
    const draft = text;
    if (draft.trim() === "" || optimizing) return;
    const asked = conversationId;
    setOptimizing(true);
    setOptimizeNote(null);
    try {
      const { markdown } = await chatApi.optimizePrompt(asked, draft);
      if (currentConversation.current !== asked) return;
      replaceDraft(markdown);
      setBeforeRewrite({ original: draft, rewritten: markdown });
    } catch (error) {
      if (currentConversation.current !== asked) return;
      setOptimizeNote(error instanceof ApiRequestError ? failureText(error.failure) : String(error));
    } finally {
      if (currentConversation.current === asked) setOptimizing(false);
    }
  }

  const canUndoRewrite = beforeRewrite !== null && beforeRewrite.rewritten === text;
  function undoRewrite() {
    if (!beforeRewrite) return;
    replaceDraft(beforeRewrite.original);
    setBeforeRewrite(null);
    box.current?.focus();
  }

  async function submit() {
    const content = text;
    if (content.trim() === "" || optimizing || uploading > 0) return;
    const ready = chips.filter((c) => c.error === null).map((c) => c.attachment);
    if (chips.some((c) => c.error !== null)) return;
    setText("");
    setChips([]);
    setBeforeRewrite(null);
    setOptimizeNote(null);
    const result = await props.onSend(content, ready, mode, reasoning);
    if (result === true) {
      clearDraft("composer", conversationId);
      return;
    }
    // Refused: the draft comes back, and an attachment's refusal shows on its chip.
    setText(content);
    const message = typeof result === "string" ? result : "";
    setChips(ready.map((attachment, i) => ({ attachment, error: ATTACHMENT_REFUSALS.some((r) => r.test(message)) && refusedIndex(ready, message) === i ? message : null })));
  }

  function onKeyDown(event: KeyboardEvent<HTMLTextAreaElement>) {
    // The box's own undo cannot step over a replaced value: Ctrl+Z right after a rewrite brings the draft back.
    if (canUndoRewrite && (event.ctrlKey || event.metaKey) && !event.shiftKey && event.key.toLowerCase() === "z") {
      event.preventDefault();
      undoRewrite();
      return;
    }
    if (event.key !== "Enter" || event.shiftKey || onTouchScreen()) return;
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    void submit();
  }

  const modelId = typeof settings?.cloudModel === "string" ? settings.cloudModel : "";

  const chooseFromMenu = (what: "workspace" | "path" | "clipboard") => {
    setMenuOpen(false);
    if (what === "workspace") props.onPickWorkspace?.();
    else if (what === "path") setPathOpen(true);
    else void fromClipboard();
  };

  return (
    <div className="composer">
      <div
        className="composer-box"
       
        onDragOver={(e) => e.dataTransfer.types.includes("Files") && e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          handFiles(Array.from(e.dataTransfer.files));
        }}
      >
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          onChange={(e) => {
            handFiles(Array.from(e.target.files ?? []));
            e.target.value = "";
          }}
        />
        {chips.length > 0 ? (
          <ul className="chips" aria-label="附件" data-testid="attachment-chips">
            {chips.map((c) => (
              <li key={c.attachment.id} className={`chip${c.error ? " chip-error" : ""}`} title={c.attachment.filePath} data-testid="attachment-chip">
                {c.thumb ? <img className="chip-thumb" src={c.thumb} alt="" /> : null}
                <LocalFileChipBody
                  path={c.attachment.filePath}
                  fileName={c.attachment.fileName}
                  fileSize={c.attachment.fileSize}
                  compressionState={c.attachment.compressionState}
                  compressionReason={c.reason ?? null}
                />
                {c.error ? <span className="chip-error-text" role="alert">{c.error}</span> : null}
                <button type="button" className="chip-remove" aria-label={`移除 ${c.attachment.fileName}`} onClick={() => setChips((all) => all.filter((x) => x !== c))}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        ) : null}
        {pathOpen ? (
          <form
            className="attach-form"
            onSubmit={(e) => {
              e.preventDefault();
              void attachPath(pathInput.trim());
              setPathInput("");
              setPathOpen(false);
            }}
          >
            <label htmlFor="attach-path" className="sr-only">
              本机文件路径
            </label>
            <input
              id="attach-path"
              type="text"
              placeholder="粘贴本机文件的绝对路径"
              value={pathInput}
              autoFocus
              onChange={(e) => setPathInput(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Escape") {
                  e.stopPropagation();
                  setPathOpen(false);
                }
              }}
            />
            <button type="submit" className="btn btn-small">
              添加
            </button>
            <button type="button" className="btn btn-small" onClick={() => setPathOpen(false)}>
              取消
            </button>
          </form>
        ) : null}
        <label htmlFor="composer-input" className="sr-only">
          消息
        </label>
        <textarea
          id="composer-input"
          ref={box}
          className="composer-input"
          rows={2}
          placeholder={onTouchScreen() ? "输入消息" : "输入消息，Enter 发送，Shift+Enter 换行"}
          value={text}
          readOnly={optimizing}
          aria-busy={optimizing}
          onChange={(e) => {
            setText(e.target.value);
            writeDraft("composer", conversationId, e.target.value);
            noteTyping();
          }}
          onBlur={() => setTyping(false)}
          onKeyDown={onKeyDown}
          onPaste={(e) => {
            // Copied files or a screenshot attach; copied text pastes as text.
            if (e.clipboardData.files.length === 0) return;
            e.preventDefault();
            handFiles(Array.from(e.clipboardData.files), true);
          }}
          data-testid="composer"
        />
        <div className="composer-bar">
          <div className="attach-menu">
            <button
              type="button"
              className="btn btn-icon"
              aria-haspopup="menu"
              aria-expanded={menuOpen}
              aria-label="添加附件"
              title="添加附件"
              onClick={() => setMenuOpen((o) => !o)}
              data-testid="attach-button"
            >
              <span aria-hidden="true">＋</span>
            </button>
            {menuOpen ? (
              <div
                className="menu"
                role="menu"
                aria-label="添加附件"
                onKeyDown={(e) => {
                  if (e.key === "Escape") {
                    e.stopPropagation();
                    setMenuOpen(false);
                  }
                }}
              >
                {props.onPickWorkspace ? (
                  <button type="button" role="menuitem" className="menu-item" onClick={() => chooseFromMenu("workspace")} autoFocus>
                    工作区文件
                  </button>
                ) : null}
                <button type="button" role="menuitem" className="menu-item" onClick={() => chooseFromMenu("path")} autoFocus={!props.onPickWorkspace}>
                  本机路径
                </button>
                {features.clipboardRoute ? (
                  <button type="button" role="menuitem" className="menu-item" onClick={() => chooseFromMenu("clipboard")}>
                    从剪贴板
                  </button>
                ) : null}
              </div>
            ) : null}
          </div>
          <button
            type="button"
            className="btn"
            aria-label="上传文件"
            title="也可拖入或粘贴文件"
            onClick={() => fileInput.current?.click()}
          >
            上传
          </button>
          <label className="mode-chip">
            <span className="sr-only">权限</span>
            <select value={mode} onChange={(e) => setMode(e.target.value as PermissionModeName)} data-testid="permission-mode" aria-label="权限" title="权限">
              {PERMISSION_MODES.map((m) => (
                <option key={m} value={m}>
                  {PERMISSION_MODE_LABELS[m]}
                </option>
              ))}
            </select>
          </label>
          <label className="mode-chip">
            <span className="sr-only">推理</span>
            <select value={reasoning} onChange={(e) => setReasoning(e.target.value as ReasoningChoice)} aria-label="推理" title="推理">
              {REASONING_MODES.map((m) => (
                <option key={m} value={m}>
                  {REASONING_LABELS[m]}
                </option>
              ))}
            </select>
          </label>
          {models && models.length > 0 ? (
            <label className="mode-chip">
              <span className="sr-only">模型</span>
              <select ref={modelSelect} value={modelId} onChange={(e) => void chooseModel(e.target.value)} data-testid="model-picker" aria-label="模型">
                <option value="">默认模型</option>
                {models.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name}
                  </option>
                ))}
              </select>
            </label>
          ) : null}
          <span className="spacer" />
          <span className="composer-actions">
            {canUndoRewrite ? (
              <button type="button" className="btn btn-small" onClick={undoRewrite} data-testid="undo-optimize">
                撤销优化
              </button>
            ) : null}
            <button
              type="button"
              className="btn"
              onClick={() => void optimize()}
              disabled={text.trim() === "" || optimizing}
              aria-busy={optimizing}
              title="把草稿改写成更清晰、完整的请求"
              data-testid="optimize-input"
            >
              {optimizing ? "正在优化…" : "优化输入"}
            </button>
            {props.running ? (
              <button type="button" className="btn btn-danger" onClick={props.onStop} disabled={props.stopping || props.stopDisabled === true} data-testid="stop">
                {props.stopping ? "正在停止" : "停止"}
              </button>
            ) : null}
            <button type="button" className="btn btn-primary" onClick={() => void submit()} disabled={text.trim() === "" || optimizing}>
              发送
            </button>
          </span>
        </div>
      </div>
      {uploading > 0 ? <p role="status">正在上传…</p> : null}
      {attachNote ? <p className="form-error" role="alert">{attachNote}</p> : null}
      {optimizeNote ? <p className="form-error" role="alert" data-testid="optimize-note">{optimizeNote}</p> : null}
      {modelNote ? <p className="form-error" role="alert">{modelNote}</p> : null}
    </div>
  );
}));

// The attachment a refusal names: a path the page itself sees is not absolute, else the first one.
function refusedIndex(list: Attachment[], message: string): number {
  // "附件「x.png」已不存在…" names the one that is gone.
  const named = /^附件「(.+?)」/.exec(message);
  if (named) {
    const i = list.findIndex((a) => a.fileName === named[1]);
    if (i >= 0) return i;
  }
  if (message === "附件必须使用本机绝对路径") {
    const i = list.findIndex((a) => !isAbsolutePath(a.filePath));
    if (i >= 0) return i;
  }
  return list.length === 1 ? 0 : 0;
}
