// The page's own labels: Chinese unless the user chose English (state/ui_language.ts). Texts that the
// server sends are never looked up here; they are shown as they arrive.
import { isEnglish } from "./state/ui_language";

const catalogue = {
  appName: { zh: "Tarvo", en: "Tarvo" },
  loading: { zh: "正在加载…", en: "Loading…" },
  version: { zh: "版本", en: "Version" },
  username: { zh: "用户名", en: "User name" },
  password: { zh: "密码", en: "Password" },
  signIn: { zh: "登录", en: "Sign in" },
  signingIn: { zh: "正在登录…", en: "Signing in…" },
  signInTitle: { zh: "登录 Tarvo 云账号", en: "Sign in to your Tarvo cloud account" },
  signOut: { zh: "退出登录", en: "Sign out" },
  settings: { zh: "设置", en: "Settings" },
  employees: { zh: "数字员工", en: "Digital employees" },
  accountScreen: { zh: "账户", en: "Account" },
  workplaceDirectory: { zh: "工作台目录", en: "Workplace directory" },
  schedules: { zh: "定时任务", en: "Schedules" },
  cloudStorage: { zh: "云端存储", en: "Cloud storage" },
  cloudSync: { zh: "云同步", en: "Cloud sync" },
  skills: { zh: "技能", en: "Skills" },
  mcpServers: { zh: "MCP 服务", en: "MCP servers" },
  connected: { zh: "已连接", en: "Connected" },
  reconnecting: { zh: "正在重连", en: "Reconnecting" },
  disconnected: { zh: "已断开", en: "Disconnected" },
  reconnectNow: { zh: "重新连接", en: "Reconnect" },
  pageLoadFailed: {
    zh: "页面有一部分没能从服务器载入。服务恢复后页面会自动重新载入。",
    en: "Part of the page could not be loaded from the server. The page reloads once the server answers again.",
  },
  reloadPage: { zh: "重新载入", en: "Reload" },
  connectionStatus: { zh: "连接状态", en: "Connection status" },
  requestTimedOut: { zh: "服务器长时间没有响应，请稍后重试。", en: "No answer in time; try again." },
  networkDown: { zh: "无法连接到服务器，请检查服务是否在运行。", en: "Cannot reach the server; check that it is running." },
  originForbidden: { zh: "服务器拒绝了此页面的来源（origin forbidden）。请从服务器自己的地址打开页面。", en: "The server refused this page's origin. Open the page from the server's own address." },
  remotePairing: { zh: "需要远程配对后才能访问（remote pairing required）。", en: "Remote pairing is required." },
  badAnswer: { zh: "服务器返回了无法识别的应答，状态码", en: "The server sent an unreadable answer, status" },
  retryIn: { zh: "秒后可重试", en: "seconds until retry" },
  retry: { zh: "重试", en: "Retry" },
  dismiss: { zh: "关闭", en: "Dismiss" },
  requestId: { zh: "请求编号", en: "Request id" },
  conversations: { zh: "对话", en: "Conversations" },
  archive: { zh: "归档", en: "Archive" },
  archived: { zh: "已归档", en: "Archived" },
  archiveAction: { zh: "归档", en: "Archive" },
  restore: { zh: "恢复", en: "Restore" },
  newConversation: { zh: "新对话", en: "New conversation" },
  search: { zh: "搜索对话标题", en: "Search conversation titles" },
  searchPlaceholder: { zh: "搜索（Ctrl+K）", en: "Search (Ctrl+K)" },
  noConversations: { zh: "还没有对话", en: "No conversations yet" },
  noMatches: { zh: "没有匹配的对话", en: "No matching conversations" },
  pinned: { zh: "已置顶", en: "Pinned" },
  pin: { zh: "置顶", en: "Pin" },
  unpin: { zh: "取消置顶", en: "Unpin" },
  rename: { zh: "重命名", en: "Rename" },
  title: { zh: "标题", en: "Title" },
  save: { zh: "保存", en: "Save" },
  titleBlank: { zh: "标题不能为空", en: "The title must not be blank" },
  delete: { zh: "删除", en: "Delete" },
  cancel: { zh: "取消", en: "Cancel" },
  confirmDelete: { zh: "确定删除这个对话吗？此操作无法撤销。", en: "Delete this conversation? This cannot be undone." },
  deleteTitle: { zh: "删除对话", en: "Delete conversation" },
  shortcuts: { zh: "键盘快捷键", en: "Keyboard shortcuts" },
  shortcutSearch: { zh: "聚焦搜索", en: "Focus search" },
  shortcutNew: { zh: "新建对话", en: "New conversation" },
  shortcutHelp: { zh: "显示快捷键", en: "Show shortcuts" },
  shortcutClose: { zh: "关闭对话框", en: "Close the dialog" },
  help: { zh: "帮助", en: "Help" },
  close: { zh: "关闭", en: "Close" },
  openConversation: { zh: "打开的对话", en: "Open conversation" },
  noOpenConversation: { zh: "选择或新建一个对话", en: "Pick or start a conversation" },
  conversationMissing: { zh: "这个对话不在列表中", en: "This conversation is not in the list" },
  signedInWarning: { zh: "已登录，但有一步未完成：", en: "Signed in, but one step failed: " },
  sessionExpired: { zh: "请重新登录", en: "Please sign in again" },
  account: { zh: "账号", en: "Account" },
  mainNav: { zh: "对话列表", en: "Conversation list" },
  listViews: { zh: "列表视图", en: "List views" },
  imChannels: { zh: "IM 频道", en: "IM channels" },
} as const;

export type TextKey = keyof typeof catalogue;

export function t(key: TextKey): string {
  return isEnglish() ? catalogue[key].en : catalogue[key].zh;
}

export function english(key: TextKey): string {
  return catalogue[key].en;
}

export const allTextKeys = Object.keys(catalogue) as TextKey[];
