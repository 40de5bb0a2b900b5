// What a connector's or route's error text means to a user of the Channels screen: a Chinese sentence that
// says what to do, with the raw text kept for the details toggle. Texts that are plain Chinese already pass
// through unchanged.

import { DELIVERY_FAILED_PREFIX } from "../../state/channels";

export interface ChannelErrorView {
  text: string;
  // The raw text, shown behind "详细信息" only; null when `text` is the raw text itself.
  details: string | null;
}

interface Rule {
  test: RegExp;
  text: string;
}

// First match wins: the more particular causes come before the broad ones.
const RULES: Rule[] = [
  { test: /not configured|尚未配置/i, text: "频道尚未配置，请先完成配置。" },
  { test: /invalid token|unauthori[sz]ed|\b401\b|needs ?reauth|credential/i, text: "平台拒绝了凭证，请检查 Token 或密钥后重新填写。" },
  { test: /forbidden|\b403\b/i, text: "平台拒绝了这次请求，请检查机器人的权限设置。" },
  { test: /rate limited|too many requests|\b429\b/i, text: "平台限制了请求频率，请稍等片刻再试。" },
  { test: /app registration|registration \(|register/i, text: "注册请求未能完成，请检查网络后重新开始注册。" },
  { test: /qr ?code|fetch_qrcode|qrcode/i, text: "获取登录二维码失败，请检查网络后重试。" },
  { test: /watchdog|stalled/i, text: "与平台的连接中断了，正在自动重新连接。" },
  {
    test: /error sending request|connect error|connection refused|could not resolve|dns|network error|timed? ?out|http connect:|connection reset|socket/i,
    text: "无法连接到平台服务器，请检查网络或代理设置后重试。",
  },
  { test: /server error|bad gateway|service unavailable|\b5\d\d\b/i, text: "平台服务暂时不可用，请稍后重试。" },
  { test: /parse|envelope|connected-then-broke|builder error|unexpected/i, text: "平台返回了无法识别的应答，请稍后重试。" },
];

// Plain Chinese has CJK text and no run of three Latin words ("error sending request", "connected-then-
// broke: builder"); a product name or two ("Bot Token") may stand in it.
function mostlyChinese(raw: string): boolean {
  return /[\u4e00-\u9fff]/.test(raw) && !/[A-Za-z]+[\s_:=./-]+[A-Za-z]+[\s_:=./-]+[A-Za-z]+/.test(raw);
}

const DELIVERY_FAILED = DELIVERY_FAILED_PREFIX;

export function channelErrorView(raw: string): ChannelErrorView {
  const trimmed = raw.trim();
  if (trimmed.startsWith(DELIVERY_FAILED)) {
    return { text: "最近一条回复未能送达，对方已收到失败提示；请检查网络后让对方重发。", details: trimmed };
  }
  // WhatsApp's logout names the client's own reason code ("WhatsApp 已登出: LoggedOut"): Chinese alone on
  // screen, the code behind the details.
  const loggedOut = /^(WhatsApp 已登出)\s*[:：]\s*(\S.*)$/.exec(trimmed);
  if (loggedOut) return { text: `${loggedOut[1]}，请重新扫码配对。`, details: trimmed };
  if (mostlyChinese(trimmed)) return { text: trimmed, details: null };
  // A Chinese lead-in ("token 验证失败：") keeps its place before the mapped cause.
  const lead = /^([^:：]*[\u4e00-\u9fff][^:：]*[:：])\s*/.exec(trimmed);
  const prefix = lead ? lead[1] : "";
  for (const rule of RULES) {
    if (rule.test.test(trimmed)) return { text: prefix + rule.text, details: trimmed };
  }
  return { text: `${prefix}频道出错了，请稍后重试；一直如此请查看详细信息并联系管理员。`, details: trimmed };
}
