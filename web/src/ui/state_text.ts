// The states and kinds the cloud names in English, in the user's words. A value not listed reads as a
// plain "unknown", never as the raw word.
const ORDER_STATUS: Record<string, string> = {
  pending: "待支付",
  created: "待支付",
  unpaid: "待支付",
  paying: "支付中",
  paid: "已支付",
  success: "已支付",
  succeeded: "已支付",
  completed: "已完成",
  closed: "已关闭",
  expired: "已过期",
  timeout: "已过期",
  cancelled: "已取消",
  canceled: "已取消",
  refunded: "已退款",
  failed: "支付失败",
};

export function orderStatusText(status: string | null | undefined): string {
  if (!status) return "未知状态";
  return ORDER_STATUS[status.trim().toLowerCase()] ?? "未知状态";
}

const RESOURCE_KIND: Record<string, string> = {
  skill_pack: "技能包",
  skill: "技能",
  plugin: "插件",
  mcp_server: "MCP 服务",
  workflow: "工作流",
  prompt: "提示词",
  document: "文档",
};

export function resourceKindText(kind: string | null | undefined): string {
  if (!kind) return "其他";
  return RESOURCE_KIND[kind.trim().toLowerCase()] ?? "其他资源";
}
